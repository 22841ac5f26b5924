<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Write a message - Ondral</title>
%%include%%style.inc%%
</head>
<body>
%%ifndef%%isframes%%%%include%%nav.inc%%%%endif%%
<main>
<h1>Write a message</h1>
%%include%%msgs.inc%%
<form method="post" action="%%action%%" enctype="multipart/form-data" accept-charset="utf-8">
<input type="hidden" name="utoken" value="%%form_token%%">
<input type="hidden" name="cmd" value="dosend">
<p class="muted">From: %%reply%%</p>
<div class="field"><label for="to">To</label><input type="text" id="to" name="to" value="%%h_from%%" autocomplete="email" placeholder="name@example.org, another@example.org"></div>
%%ifdef%%tolist%%<div class="field"><label for="tolist">or pick from your addresses</label><select id="tolist" name="tolist">%%tolist%%</option></select></div>%%endif%%
<div class="field"><label for="cc">Copy to (Cc)</label><input type="text" id="cc" name="cc" value="%%h_cc%%"></div>
<div class="field"><label for="bcc">Hidden copy to (Bcc)</label><input type="text" id="bcc" name="bcc" value="%%h_bcc%%"></div>
<div class="field"><label for="subject">Subject</label><input type="text" id="subject" name="subject" value="%%h_subject%%"></div>
<div class="field"><label for="message">Message</label><textarea id="message" name="message" rows="14">%%h_message%%</textarea></div>
<div class="field"><label for="attach">Attach a file</label><input type="file" id="attach" name="attach"></div>
<div class="field"><label for="attach2">Attach another file</label><input type="file" id="attach2" name="attach2"></div>
<details class="field"><summary>More files</summary>
<div class="field"><label for="attach3">Third file</label><input type="file" id="attach3" name="attach3"></div>
<div class="field"><label for="attach4">Fourth file</label><input type="file" id="attach4" name="attach4"></div>
</details>
<div class="field check"><input type="checkbox" id="copyself" name="copyself" value="1" %%copyself%%> <label for="copyself">Keep a copy in my folder of sent mail</label></div>
<div class="field check"><input type="checkbox" id="addsig" name="addsig" value="1" %%addsig%%> <label for="addsig">Add my signature</label></div>
<div class="field check"><input type="checkbox" id="send_autocc" name="send_autocc" value="1" %%send_autocc%%> <label for="send_autocc">Send a copy to me</label></div>
<div class="tools"><button type="submit">Send</button> <button type="submit" name="spell_check" value="1" id="spell_check" class="plain">Check spelling</button> <a href="%%b_list%%">Cancel</a></div>
</form>
</main>
</body>
</html>
