<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Forward - Ondral</title>
%%include%%style.inc%%
</head>
<body>
%%ifndef%%isframes%%%%include%%nav.inc%%%%endif%%
<main>
<h1>%%ifequal%%nfwd%%1%%Forward a message as it is%%else%%Forward %%nfwd%% messages as they are%%endif%%</h1>
%%include%%msgs.inc%%
<form method="post" action="%%action%%" accept-charset="utf-8">
<input type="hidden" name="utoken" value="%%form_token%%">
<input type="hidden" name="cmd" value="doforward">
<input type="hidden" name="fld" value="%%fld%%">
<input type="hidden" name="fwd_list" value="%%fwd_list%%">
<p class="muted">From: %%reply%%</p>
<div class="field"><label for="to">To</label><input type="text" id="to" name="to" value="" autocomplete="email" placeholder="name@example.org, another@example.org"></div>
%%ifdef%%tolist%%<div class="field"><label for="tolist">or pick from your addresses</label><select id="tolist" name="tolist">%%tolist%%</option></select></div>%%endif%%
<div class="field"><label for="cc">Copy to (Cc)</label><input type="text" id="cc" name="cc" value=""></div>
<div class="field"><label for="bcc">Hidden copy to (Bcc)</label><input type="text" id="bcc" name="bcc" value=""></div>
%%ifequal%%nfwd%%1%%<div class="field"><label for="subject">Subject</label><input type="text" id="subject" name="subject" value="Fwd: %%h_subject_raw%%"></div>%%else%%<input type="hidden" name="subject" value="(Fwd: From message)"><p class="muted">Each message keeps its own subject, with "Fwd:" in front.</p>%%endif%%
<div class="field"><label for="fwd_note">A note to go first (optional)</label><textarea id="fwd_note" name="fwd_note" rows="5"></textarea></div>
<div class="field check"><input type="checkbox" id="v_myfrom" name="v_myfrom" value="1" %%v_myfrom%%> <label for="v_myfrom">Send as coming from me (my address, date and recipients in place of the original ones)</label></div>
<div class="field check"><input type="checkbox" id="send_autocc" name="send_autocc" value="1" %%send_autocc%%> <label for="send_autocc">Send a copy to me</label></div>
<div class="field check"><input type="checkbox" id="action_senddel" name="action_senddel" value="1"> <label for="action_senddel">Delete after forwarding (it goes to the trash)</label></div>
<div class="tools"><button type="submit">Forward</button> <a href="%%b_list%%">Cancel</a></div>
</form>
</main>
</body>
</html>
