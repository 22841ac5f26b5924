<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ondral - error</title>
%%include%%style.inc%%
</head>
<body>
%%ifdef%%form_token%%%%ifndef%%isframes%%%%include%%nav.inc%%%%endif%%%%endif%%
<main>
<h1>Something went wrong</h1>
<p class="error" role="alert">%%error_plain%%</p>
%%ifdef%%form_token%%<p><a href="%%b_list%%">Back to your messages</a></p>%%else%%<p><a href="%%action%%?cmd=flogin" target="%%top%%">Back to the sign-in page</a></p>%%endif%%
</main>
</body>
</html>
