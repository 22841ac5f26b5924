<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ondral - welcome</title>
%%include%%style.inc%%
</head>
<body>
<main class="narrow">
<h1>Welcome, %%user%%</h1>
%%include%%msgs.inc%%
<p>Your mailbox is ready.</p>
<dl class="hdr">
<dt>Address</dt><dd>%%from%%</dd>
%%ifdef%%dflt_reply%%<dt>Replies</dt><dd>%%dflt_reply%%</dd>%%endif%%
</dl>
<p>%%ifequal%%pop_del0%%checked%%Messages are removed from the mail server once they are in your web mailbox.%%else%%Messages stay on the mail server after they are fetched.%%endif%% You can change this under "Settings".</p>
<form method="post" action="%%action%%" class="tools"><input type="hidden" name="utoken" value="%%form_token%%"><button type="submit" name="cmd" value="checknew">Go to your inbox</button>
<a href="%%action%%?cmd=config&amp;utoken=%%utoken%%">Settings</a></form>
</main>
</body>
</html>
