<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ondral - sign in</title>
<style>
body{font-family:system-ui,sans-serif;background:#f4f5f7;margin:0;color:#1d2330}
main{max-width:24rem;margin:8vh auto;background:#fff;padding:2rem;border-radius:.5rem;box-shadow:0 1px 4px #0002}
h1{font-size:1.4rem;margin:0 0 1rem}
label{display:block;margin:.8rem 0 .2rem;font-weight:600}
input[type=text],input[type=password]{width:100%;box-sizing:border-box;padding:.5rem;font-size:1rem;border:1px solid #aab;border-radius:.3rem}
button{margin-top:1.2rem;width:100%;padding:.6rem;font-size:1rem;background:#2456a6;color:#fff;border:0;border-radius:.3rem}
.error{background:#fde8e8;color:#8a1c1c;padding:.6rem;border-radius:.3rem}
</style>
</head>
<body>
<main>
<h1>Sign in to your mail</h1>
%%ifdef%%error%%<p class="error" role="alert">%%error%%</p>%%endif%%
<form method="post" action="%%action%%">
<input type="hidden" name="cmd" value="login">
<label for="user">User name</label>
<input type="text" id="user" name="user" autocomplete="username" autofocus required>
<label for="password">Password</label>
<input type="password" id="password" name="password" autocomplete="current-password">
<button type="submit" name="login" value="1">Sign in</button>
</form>
</main>
</body>
</html>
