<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ondral - signed out</title>
%%include%%style.inc%%
</head>
<body>
<main class="narrow">
<h1>You are signed out</h1>
%%ifdef%%pre_error%%<p class="error" role="alert">%%pre_error%%</p>%%else%%<p class="info" role="status">Your session has ended. Close the browser window if you share this device.</p>%%endif%%
%%ifdef%%error_plain%%<p class="error" role="alert">%%error_plain%%</p>%%endif%%
<p><a href="%%action%%?cmd=flogin" target="%%top%%">Sign in again</a></p>
</main>
</body>
</html>
