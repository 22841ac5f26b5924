<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ondral - Rules</title>
%%include%%style.inc%%
<style>fieldset.rule{border:1px solid #d5d9e2;border-radius:.4rem;margin:.8rem 0;padding:.3rem .8rem .7rem;min-width:0}fieldset.rule legend{font-weight:600;padding:0 .3rem}.rule .row{display:flex;flex-wrap:wrap;gap:.4rem 1rem;align-items:center;margin:.4rem 0}.rule .pair{display:flex;gap:.3rem;align-items:center;min-width:0}.rule .grow{flex:1 1 14rem}.rule .grow input{flex:1;min-width:0}</style>
</head>
<body>
%%include%%nav.inc%%
<main>
<h1>Rules for new mail</h1>
%%include%%msgs.inc%%
<p class="muted">Each message that arrives is checked against the rules from the first to the last. A rule applies when the part of the message it names contains its text. Move files the message in a folder and ends the checks; Copy and Forward go on to the next rule; Delete sends the message to the trash. Mail is never forwarded to your own address, and a message that was forwarded here once is not forwarded again.</p>
<form method="post" action="%%action%%">
<input type="hidden" name="utoken" value="%%form_token%%">
<input type="hidden" name="cmd" value="rules_save">
<div class="tools"><button type="submit">Save rules</button></div>
%%begin_rules%%
<fieldset class="rule"><legend>%%r_title%%</legend>
<div class="row"><span class="pair"><label for="h%%n%%">If</label> <select id="h%%n%%" name="r_header%%n%%">%%r_headers%%</option></select></span>
<span class="pair grow"><label for="c%%n%%">contains</label> <input type="text" id="c%%n%%" name="r_contains%%n%%" value="%%r_contains%%" maxlength="500"></span>
<span class="pair"><input type="checkbox" id="k%%n%%" name="r_iscase%%n%%" %%r_iscase%%> <label for="k%%n%%">same capitals</label></span></div>
<div class="row"><span class="pair"><label for="a%%n%%">then</label> <select id="a%%n%%" name="r_action%%n%%">%%r_actions%%</option></select></span>
<span class="pair"><label for="f%%n%%">folder</label> <select id="f%%n%%" name="r_dstfld%%n%%">%%r_folders%%</option></select></span>
<span class="pair grow"><label for="d%%n%%">or address</label> <input type="text" id="d%%n%%" name="r_addr%%n%%" value="%%r_addr%%" maxlength="500"></span>
%%r_del%%</div>
</fieldset>
%%end_rules%%
<p class="muted">Move and Copy use the folder, Forward the address. Fill in an empty row to add a rule; choose (No Rule) or press Delete to remove one.</p>
<button type="submit">Save rules</button>
</form>
</main>
%%include%%foot.inc%%
</body>
</html>
