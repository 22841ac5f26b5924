<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ondral - Mail accounts</title>
%%include%%style.inc%%
<style>h2{font-size:1.1rem;margin:1.2rem 0 .4rem}.two{display:flex;flex-wrap:wrap;gap:0 1rem}.two .field{flex:1 1 11rem}ul.accts{padding-left:1.2rem}</style>
</head>
<body>
%%include%%nav.inc%%
<main>
<h1>Mail accounts</h1>
%%include%%msgs.inc%%
<p>Main account: %%pop_user0%% at %%pop_name0%%. Up to five more POP3 accounts:</p>
<ul class="accts">
<li><a href="%%action%%?cmd=config&amp;page=accounts&amp;slot=1&amp;utoken=%%utoken%%">Account 1</a> %%ifdef%%pop_name1%%%%pop_user1%% at %%pop_name1%%%%else%%(not set)%%endif%%</li>
<li><a href="%%action%%?cmd=config&amp;page=accounts&amp;slot=2&amp;utoken=%%utoken%%">Account 2</a> %%ifdef%%pop_name2%%%%pop_user2%% at %%pop_name2%%%%else%%(not set)%%endif%%</li>
<li><a href="%%action%%?cmd=config&amp;page=accounts&amp;slot=3&amp;utoken=%%utoken%%">Account 3</a> %%ifdef%%pop_name3%%%%pop_user3%% at %%pop_name3%%%%else%%(not set)%%endif%%</li>
<li><a href="%%action%%?cmd=config&amp;page=accounts&amp;slot=4&amp;utoken=%%utoken%%">Account 4</a> %%ifdef%%pop_name4%%%%pop_user4%% at %%pop_name4%%%%else%%(not set)%%endif%%</li>
<li><a href="%%action%%?cmd=config&amp;page=accounts&amp;slot=5&amp;utoken=%%utoken%%">Account 5</a> %%ifdef%%pop_name5%%%%pop_user5%% at %%pop_name5%%%%else%%(not set)%%endif%%</li>
</ul>
<form method="post" action="%%action%%">
<input type="hidden" name="utoken" value="%%form_token%%">
<input type="hidden" name="cmd" value="saveconfig">
<input type="hidden" name="page" value="accounts">
<input type="hidden" name="slot" value="%%a_n%%">
<input type="hidden" name="pop_name0" value="%%pop_name0%%">
<div class="field check"><input type="checkbox" id="pa" name="popall" %%popall%%><input type="hidden" name="popall" value="no"> <label for="pa">Check mail fetches the new mail of every account</label></div>
<div class="field check"><input type="checkbox" id="d0" name="pop_del0" %%pop_del0%%><input type="hidden" name="pop_del0" value="no"> <label for="d0">Main account: delete mail from the server once fetched</label></div>
<h2>Account %%a_n%%</h2>
<div class="two">
<div class="field"><label for="an">POP3 server</label><input type="text" id="an" name="pop_name%%a_n%%" value="%%a_name%%" maxlength="255"></div>
<div class="field"><label for="ao">Port</label><input type="text" id="ao" name="pop_port%%a_n%%" value="%%a_port%%" inputmode="numeric" maxlength="5"></div>
<div class="field"><label for="as">Security</label><select id="as" name="pop_tls%%a_n%%">%%a_tls_opts%%</select></div>
</div>
<div class="two">
<div class="field"><label for="au">User name</label><input type="text" id="au" name="pop_user%%a_n%%" value="%%a_user%%" maxlength="500" autocomplete="off"></div>
<div class="field"><label for="ap">Password</label><input type="password" id="ap" name="pop_pass%%a_n%%" value="%%a_pass%%" maxlength="500" autocomplete="new-password"></div>
<div class="field"><label for="ar">Reply address</label><input type="text" id="ar" name="pop_reply%%a_n%%" value="%%a_reply%%" maxlength="500"></div>
</div>
<div class="field check"><input type="checkbox" id="ad" name="pop_del%%a_n%%" %%a_del%%><input type="hidden" name="pop_del%%a_n%%" value="no"> <label for="ad">Delete mail from this server once fetched</label></div>
<p class="muted">To remove the account, empty its user name. A password shown as stars stays as it is.</p>
<div class="tools"><button type="submit">Save</button> <a href="%%action%%?cmd=config&amp;utoken=%%utoken%%">Other settings</a></div>
</form>
</main>
%%include%%foot.inc%%
</body>
</html>
