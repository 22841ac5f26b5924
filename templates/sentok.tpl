<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Message sent - Ondral</title>
%%include%%style.inc%%
</head>
<body>
%%ifndef%%isframes%%%%include%%nav.inc%%%%endif%%
<main>
<h1>Message sent</h1>
%%include%%msgs.inc%%
<dl class="hdr">
<dt>To</dt><dd>%%h_to%%</dd>
%%ifdef%%h_cc%%<dt>Cc</dt><dd>%%h_cc%%</dd>%%endif%%
%%ifdef%%h_bcc%%<dt>Bcc</dt><dd>%%h_bcc%%</dd>%%endif%%
<dt>Date</dt><dd>%%h_date%%</dd>
</dl>
<p class="tools"><a href="%%b_list%%">Back to your messages</a> <a href="%%b_send%%">Write another</a></p>
</main>
</body>
</html>
