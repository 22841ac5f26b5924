<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ondral - done</title>
%%include%%style.inc%%
</head>
<body>
%%ifndef%%isframes%%%%include%%nav.inc%%%%endif%%
<main>
%%ifdef%%msg%%<p class="info" role="status">%%msg%%</p>%%endif%%
%%ifdef%%info_msg%%<p class="info" role="status">%%info_msg%%</p>%%endif%%
%%ifdef%%error_plain%%<p class="error" role="alert">%%error_plain%%</p>%%endif%%
<p><a href="%%b_list%%">Back to your messages</a></p>
</main>
</body>
</html>
