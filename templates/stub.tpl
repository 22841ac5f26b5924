<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ondral - new mail</title>
%%include%%style.inc%%
</head>
<body>
<main>
<h1>New mail</h1>
%%include%%msgs.inc%%
<p>%%nnew%% new, %%tunread%% unread, %%nitems%% in %%folder%%.</p>
<ul class="stub">
%%begin_list%%
<li><a href="%%b_item%%">%%h_subject_40%%</a> <span class="muted">%%h_from_trim%%, %%h_date_trim%%</span></li>
%%end_list%%
</ul>
<form method="post" action="%%action%%" class="tools"><input type="hidden" name="utoken" value="%%form_token%%"><a href="%%action%%?cmd=list&amp;fld=0&amp;utoken=%%utoken%%">Open the inbox</a> <button type="submit" name="stub" value="1" class="plain">Check again</button></form>
</main>
</body>
</html>
