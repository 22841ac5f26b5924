<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Change password - Ondral</title>
%%include%%style.inc%%
</head>
<body>
%%ifndef%%isframes%%%%include%%nav.inc%%%%endif%%
<main>
<h1>Change password</h1>
%%include%%msgs.inc%%
<form method="post" action="%%action%%" autocomplete="off">
<input type="hidden" name="utoken" value="%%form_token%%">
<div class="field"><label for="pop_name">Mail server</label>
<input id="pop_name" name="pop_name" value="%%pop_name%%" readonly></div>
<div class="field"><label for="pop_user">User name</label>
<input id="pop_user" name="pop_user" value="%%pop_user%%" readonly></div>
<div class="field"><label for="old_pass">Current password</label>
<input id="old_pass" name="old_pass" type="password" autocomplete="current-password" required></div>
<div class="field"><label for="new_pass1">New password</label>
<input id="new_pass1" name="new_pass1" type="password" autocomplete="new-password" required></div>
<div class="field"><label for="new_pass2">New password again</label>
<input id="new_pass2" name="new_pass2" type="password" autocomplete="new-password" required></div>
<div class="tools">
<button type="submit" name="do_ch_pass" value="1" id="do_ch_pass">Change the password</button>
</div>
</form>
</main>
</body>
</html>
