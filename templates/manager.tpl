<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ondral - administration</title>
%%include%%style.inc%%
</head>
<body>
<main>
<h1>Administration</h1>
%%ifdef%%error_plain%%<p class="error" role="alert">%%error_plain%%</p>%%endif%%
%%ifdef%%info_msg%%<p class="info" role="status">%%info_msg%%</p>%%endif%%
<p class="muted">User directories counted: %%nusers%%. Last purge: %%ifdef%%last_purge%%%%last_purge%%%%else%%never%%endif%%.</p>
<p class="muted">This run: %%nmatches%% users matched, %%nmodified%% lines changed, %%nadded%% lines added; %%msgs_served%% messages and %%msgs_diskuse%% bytes seen while purging.</p>
<form method="post" action="%%action%%">
<input type="hidden" name="cmd" value="domanager">
<input type="hidden" name="tcode" value="%%tcode%%">
<div class="field">
<label for="m_user">Your name (for the log)</label>
<input type="text" id="m_user" name="user" autocomplete="username" autocapitalize="none" spellcheck="false">
</div>
<div class="field">
<label for="m_pass">Manager password</label>
<input type="password" id="m_pass" name="pass" autocomplete="current-password" required>
</div>
<h2>Users</h2>
<div class="field">
<label for="m_uwild">Users to work on (a wildcard: * any text, ? one character)</label>
<input type="text" id="m_uwild" name="uwild" value="%%uwild%%" spellcheck="false">
</div>
<h2>Change one setting in bulk</h2>
<div class="field">
<label for="m_uset">Setting (the key of a user.dat line; empty: no change)</label>
<input type="text" id="m_uset" name="uset" value="%%uset%%" spellcheck="false">
</div>
<div class="field">
<label for="m_uval">New value (empty: remove the setting)</label>
<input type="text" id="m_uval" name="uval" value="%%uval%%" spellcheck="false">
</div>
<div class="field check"><input type="checkbox" id="m_uadd" name="uadd" value="1" %%uadd%%> <label for="m_uadd">Add the setting where a user has none</label></div>
<div class="field check"><input type="checkbox" id="m_ub_only" name="ub_only" value="1" %%ub_only%%> <label for="m_ub_only">Only where the setting is empty</label></div>
<h2>Purge</h2>
<div class="field check"><input type="checkbox" id="m_upurge" name="upurge" value="1" %%upurge%%> <label for="m_upurge">Purge: drop the cached copies of timed-out sessions</label></div>
<div class="field">
<label for="m_ukill">Also delete accounts unused for more than this many days (0: never)</label>
<input type="text" id="m_ukill" name="ukill_days" value="%%ukill_days%%" inputmode="numeric">
</div>
<p><button type="submit" name="mcmd" value="run">Run</button></p>
<h2>Delete accounts</h2>
<div class="field">
<label for="m_dwild">Users to delete (a wildcard, or @ and a list file of the templates directory)</label>
<input type="text" id="m_dwild" name="dwild" spellcheck="false">
</div>
<p><button type="submit" name="mcmd" value="delete accounts">Delete accounts</button></p>
</form>
</main>
</body>
</html>
