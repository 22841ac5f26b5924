<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ondral - Children's accounts</title>
%%include%%style.inc%%
<style>h2{font-size:1.1rem;margin:1.2rem 0 .4rem}.two{display:flex;flex-wrap:wrap;gap:0 1rem}.two .field{flex:1 1 12rem}</style>
</head>
<body>
%%include%%nav.inc%%
<main>
<h1>Children's accounts</h1>
%%include%%msgs.inc%%
%%ifdef%%is_child%%<p>This account is looked after by a parent account, so it cannot look after other accounts.</p>%%else%%
<p class="muted">A child's account receives mail only from the senders on its accept list. Mail from a sender on its refuse list is deleted, and mail from anyone else comes to you first: open it in your new mail and accept or refuse it.</p>
%%ifdef%%child_edit%%
<h2>%%child_edit%%</h2>
%%ifdef%%child_linked%%
<form method="post" action="%%action%%">
<input type="hidden" name="utoken" value="%%form_token%%">
<input type="hidden" name="must_lock" value="1">
<input type="hidden" name="child_edit" value="%%child_edit%%">
<div class="two">
<div class="field"><label for="caf">Accept mail from (one a line)</label><textarea id="caf" name="ch_accept_from" rows="6">%%ch_accept_from%%</textarea></div>
<div class="field"><label for="crf">Refuse mail from (one a line)</label><textarea id="crf" name="ch_reject_from" rows="6">%%ch_reject_from%%</textarea></div>
</div>
<div class="tools"><button type="submit" name="child_save" value="1">Save lists</button> <button type="submit" name="child_release" value="1" class="plain">Stop looking after this account</button></div>
</form>
%%endif%%
%%endif%%
%%ifdef%%children%%
<form method="post" action="%%action%%" class="tools">
<input type="hidden" name="utoken" value="%%form_token%%">
<label for="child_pick">Show another account</label>
<select id="child_pick" name="child_pick">%%child_pick%%</option></select>
<button type="submit" name="child_show" value="1" class="plain">Show</button>
</form>
%%endif%%
<h2>Add a child's account</h2>
<form method="post" action="%%action%%">
<input type="hidden" name="utoken" value="%%form_token%%">
<input type="hidden" name="must_lock" value="1">
<div class="two">
<div class="field"><label for="ce">The child's user name or address</label><input type="text" id="ce" name="child_edit" autocomplete="off" maxlength="500"></div>
<div class="field"><label for="cp">The child's password</label><input type="password" id="cp" name="child_pass" autocomplete="off"></div>
</div>
<div class="tools"><button type="submit" name="child_load" value="1">Add</button></div>
</form>
%%endif%%
</main>
%%include%%foot.inc%%
</body>
</html>
