<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ondral - sign in</title>
%%include%%style.inc%%
</head>
<body>
<main class="narrow">
<h1>Sign in to your mail</h1>
%%ifdef%%pre_error%%<p class="error" role="alert">%%pre_error%%</p>%%endif%%
%%ifdef%%error_plain%%<p class="error" role="alert">%%error_plain%%</p>%%endif%%
<form method="post" action="%%action%%">
<input type="hidden" name="cmd" value="login">
<input type="hidden" name="tcode" value="%%tcode%%">
<input type="hidden" name="checknew" value="true">
<div class="field">
<label for="user">User name</label>
<input type="text" id="user" name="user" value="%%user%%" autocomplete="username" autocapitalize="none" spellcheck="false" autofocus required>
</div>
<div class="field">
<label for="pass">Password</label>
<input type="password" id="pass" name="pass" autocomplete="current-password">
</div>
<p><input type="checkbox" id="set_cookie" name="set_cookie" value="true"> <label for="set_cookie">Keep me signed in on this device</label></p>
<p><input type="checkbox" id="frame" name="frame" value="1"> <label for="frame">Use the two-pane layout</label></p>
<p><button type="submit">Sign in</button></p>
</form>
%%ifdef%%pophost%%<p class="muted">Mail server: %%pophost%%</p>%%endif%%
</main>
</body>
</html>
