<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Correct a word - Ondral</title>
%%include%%style.inc%%
</head>
<body>
%%ifndef%%isframes%%%%include%%nav.inc%%%%endif%%
<main>
<h1>Correct a word</h1>
%%include%%msgs.inc%%
<p>Not in the dictionary: <strong id="word">%%word%%</strong></p>
%%ifdef%%list_alt%%
<form method="post" action="%%action%%">
<input type="hidden" name="utoken" value="%%form_token%%">
<input type="hidden" name="wordi" value="%%wordi%%">
<div class="field"><label for="altword">Suggestions</label><select id="altword" name="altword">%%list_alt%%</option></select></div>
<div class="tools"><button type="submit" name="spell_alt" value="1" id="spell_alt">Use this word</button></div>
</form>
%%else%%
<p class="muted" id="no_alt">The dictionary has no similar word.</p>
%%endif%%
<form method="post" action="%%action%%">
<input type="hidden" name="utoken" value="%%form_token%%">
<input type="hidden" name="wordi" value="%%wordi%%">
<div class="field"><label for="spell_value">Or type it yourself</label><input type="text" id="spell_value" name="spell_value" value="%%word%%"></div>
<div class="tools">
<button type="submit" name="spell_set" value="1" id="spell_set">Replace the word</button>
<button type="submit" name="spell_add" value="1" id="spell_add" class="plain">Add it to my word list</button>
</div>
</form>
<form method="post" action="%%action%%" class="tools">
<input type="hidden" name="utoken" value="%%form_token%%">
<input type="hidden" name="wordi" value="%%wordi%%">
<input type="hidden" name="altword" value="%%word%%">
<button type="submit" name="spell_alt" value="1" id="spell_keep" class="plain">Leave it as it is</button>
<button type="submit" name="spell_edit" value="1" id="spell_edit" class="plain">My word list</button>
<button type="submit" name="spell_done" value="1" id="spell_done" class="plain">Back to the message</button>
</form>
</main>
</body>
</html>
