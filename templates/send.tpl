<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>%%ifdef%%is_reply%%Reply%%else%%Write a message%%endif%% - Ondral</title>
%%include%%style.inc%%
</head>
<body>
%%ifndef%%isframes%%%%include%%nav.inc%%%%endif%%
<main>
<h1>%%ifdef%%is_reply%%Reply%%else%%Write a message%%endif%%</h1>
%%include%%msgs.inc%%
<form method="post" action="%%action%%" enctype="multipart/form-data" accept-charset="utf-8">
<input type="hidden" name="utoken" value="%%form_token%%">
<input type="hidden" name="cmd" value="dosend">
%%ifdef%%reply_item%%<input type="hidden" name="item" value="%%reply_item%%"><input type="hidden" name="fld" value="%%reply_fld%%"><input type="hidden" name="must_lock" value="1">%%endif%%
<p class="muted">From: %%reply%%</p>
<div class="field"><label for="to">To</label><input type="text" id="to" name="to" value="%%ifdef%%is_reply%%%%ifdef%%a_reply%%%%a_reply%%%%else%%%%a_from%%%%endif%%%%else%%%%h_from%%%%endif%%" autocomplete="email" placeholder="name@example.org, another@example.org"></div>
%%ifdef%%tolist%%<div class="field"><label for="tolist">or pick from your addresses</label><select id="tolist" name="tolist">%%tolist%%</option></select></div>%%endif%%
<div class="field"><label for="cc">Copy to (Cc)</label><input type="text" id="cc" name="cc" value="%%h_cc%%"></div>
<div class="field"><label for="bcc">Hidden copy to (Bcc)</label><input type="text" id="bcc" name="bcc" value="%%h_bcc%%"></div>
<div class="field"><label for="subject">Subject</label><input type="text" id="subject" name="subject" value="%%h_subject%%"></div>
%%ifdef%%is_reply%%
<div class="field"><label for="message">Message</label><textarea id="message" name="message" rows="14">

%%ifdef%%h_date%%On %%h_date%%, %%endif%%%%h_from_trim%% wrote:
%%quote_body%%</textarea></div>
%%else%%
<div class="field"><label for="message">Message</label><textarea id="message" name="message" rows="14">%%h_message%%</textarea></div>
%%endif%%
<div class="field"><label for="attach">Attach a file</label><input type="file" id="attach" name="attach"></div>
<div class="field"><label for="attach2">Attach another file</label><input type="file" id="attach2" name="attach2"></div>
<details class="field"><summary>More files</summary>
<div class="field"><label for="attach3">Third file</label><input type="file" id="attach3" name="attach3"></div>
<div class="field"><label for="attach4">Fourth file</label><input type="file" id="attach4" name="attach4"></div>
</details>
<div class="field check"><input type="checkbox" id="copyself" name="copyself" value="1" %%copyself%%> <label for="copyself">Keep a copy in my folder of sent mail</label></div>
<div class="field check"><input type="checkbox" id="addsig" name="addsig" value="1" %%addsig%%> <label for="addsig">Add my signature</label></div>
<div class="field check"><input type="checkbox" id="send_autocc" name="send_autocc" value="1" %%send_autocc%%> <label for="send_autocc">Send a copy to me</label></div>
%%ifdef%%reply_item%%<div class="field check"><input type="checkbox" id="rmove" name="rmove" value="1" %%rmove%%> <label for="rmove">Once sent, move the message I answer to</label> <select id="dstfld" name="dstfld" aria-label="Folder for the answered message">%%rfldlist%%</option></select></div>%%endif%%
<div class="tools"><button type="submit">Send</button> <button type="submit" name="spell_check" value="1" id="spell_check" class="plain">Check spelling</button> <a href="%%b_list%%">Cancel</a></div>
</form>
</main>
</body>
</html>
