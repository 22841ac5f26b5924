<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ondral - error</title>
<style>
body{font-family:system-ui,sans-serif;background:#f4f5f7;margin:0;color:#1d2330}
main{max-width:32rem;margin:8vh auto;background:#fff;padding:2rem;border-radius:.5rem;box-shadow:0 1px 4px #0002}
.error{background:#fde8e8;color:#8a1c1c;padding:.6rem;border-radius:.3rem}
</style>
</head>
<body>
<main>
<h1>Something went wrong</h1>
<p class="error" role="alert">%%error%%</p>
<p><a href="%%action%%?cmd=flogin">Back to the sign-in page</a></p>
</main>
</body>
</html>
