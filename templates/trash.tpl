<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ondral - Empty the trash</title>
%%include%%style.inc%%
</head>
<body>
%%ifndef%%isframes%%%%include%%nav.inc%%%%endif%%
<main>
<h1>Empty the trash?</h1>
%%include%%msgs.inc%%
<p>The trash holds %%nitems%% message(s), %%kbytes%% KB. Emptying it deletes them for good.</p>
<form method="post" action="%%action%%" class="tools">
<input type="hidden" name="utoken" value="%%form_token%%">
<input type="hidden" name="must_lock" value="1">
<button type="submit" name="empty" value="1">Empty the trash</button>
<a href="%%action%%?cmd=list_waste&amp;utoken=%%utoken%%">Keep them</a>
</form>
</main>
</body>
</html>
