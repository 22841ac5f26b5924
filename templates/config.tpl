<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ondral - Settings</title>
%%include%%style.inc%%
<style>h2{font-size:1.1rem;margin:1.2rem 0 .4rem}.two{display:flex;flex-wrap:wrap;gap:0 1rem}.two .field{flex:1 1 12rem}</style>
</head>
<body>
%%include%%nav.inc%%
<main>
<h1>Settings</h1>
%%include%%msgs.inc%%
<p class="tools"><a href="%%action%%?cmd=config&amp;page=accounts&amp;utoken=%%utoken%%">Mail accounts</a> <a href="%%action%%?cmd=rules&amp;utoken=%%utoken%%">Rules for new mail</a>%%ifndef%%child%% <a href="%%action%%?cmd=child_show&amp;utoken=%%utoken%%">Children's accounts</a>%%endif%%%%ifdef%%ch_pass_on%% <a href="%%action%%?cmd=ch_pass&amp;utoken=%%utoken%%">Change password</a>%%endif%%%%ifdef%%warden_on%% <a href="%%action%%?cmd=wardenconf&amp;utoken=%%utoken%%">Warden settings</a>%%endif%%</p>
<form method="post" action="%%action%%">
<input type="hidden" name="utoken" value="%%form_token%%">
<input type="hidden" name="cmd" value="saveconfig">
<input type="hidden" name="page" value="config">
<h2>You</h2>
<div class="two">
%%ifndef%%noedit_real_name%%<div class="field"><label for="real_name">Your name</label><input type="text" id="real_name" name="real_name" value="%%real_name%%" maxlength="500"></div>%%endif%%
%%ifndef%%noedit_reply_to%%<div class="field"><label for="dflt_reply">Reply address</label><input type="text" id="dflt_reply" name="dflt_reply" value="%%dflt_reply%%" maxlength="500"></div>%%endif%%
</div>
<div class="field"><label for="sig">Signature</label><textarea id="sig" name="sig" rows="4">%%sig%%</textarea></div>
<h2>Message list</h2>
<div class="two">
<div class="field"><label for="sort_on">Sort by</label><select id="sort_on" name="sort_on">
<option value="-datetime"%%ifequal%%sort_on%%-datetime%% selected%%endif%%>Date, newest first</option>
<option value="datetime"%%ifequal%%sort_on%%datetime%% selected%%endif%%>Date, oldest first</option>
<option value="arrival"%%ifequal%%sort_on%%arrival%% selected%%endif%%>Order of arrival</option>
</select></div>
<div class="field"><label for="page_size">Messages a page (0: all)</label><input type="text" id="page_size" name="page_size" value="%%page_size%%" inputmode="numeric"></div>
<div class="field"><label for="refresh">Reload the list every (seconds, 0: never)</label><input type="text" id="refresh" name="refresh" value="%%refresh%%" inputmode="numeric"></div>
</div>
<div class="two">
<div class="field"><label for="kb">Fetch at most (KB a check)</label><input type="text" id="kb" name="max_download_kbytes" value="%%max_download_kbytes%%" inputmode="numeric"></div>
<div class="field"><label for="msgs">Fetch at most (messages a check)</label><input type="text" id="msgs" name="max_download_msgs" value="%%max_download_msgs%%" inputmode="numeric"></div>
</div>
<h2>Addresses</h2>
<div class="field check"><input type="checkbox" id="nsp" name="nosortpick" %%nosortpick%%><input type="hidden" name="nosortpick" value="no"> <label for="nsp">Recent addresses in the order used, not sorted</label></div>
<div class="field check"><input type="checkbox" id="nsa" name="nosortaddr" %%nosortaddr%%><input type="hidden" name="nosortaddr" value="no"> <label for="nsa">Address books in the order written, not sorted</label></div>
%%ifndef%%child%%
<div class="two">
<div class="field"><label for="af">Always accept mail from (one a line)</label><textarea id="af" name="accept_from" rows="4">%%accept_from%%</textarea></div>
<div class="field"><label for="rf">Refuse mail from (one a line)</label><textarea id="rf" name="reject_from" rows="4">%%reject_from%%</textarea></div>
</div>
%%endif%%
<h2>Signing in</h2>
<div class="two">
<div class="field"><label for="setcookie">Keep me signed in on this browser</label><select id="setcookie" name="setcookie"><option value="false">No</option><option value="true" %%cookie_selected%%>Yes, for a year</option></select></div>
%%ifdef%%tpl_sets%%<div class="field"><label for="tpl_set">Page style</label><select id="tpl_set" name="tpl_set">%%tpl_sets%%</select></div>%%endif%%
</div>
<div class="tools"><button type="submit">Save settings</button></div>
</form>
</main>
%%include%%foot.inc%%
</body>
</html>
