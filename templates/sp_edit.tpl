<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>My word list - Ondral</title>
%%include%%style.inc%%
</head>
<body>
%%ifndef%%isframes%%%%include%%nav.inc%%%%endif%%
<main>
<h1>My word list</h1>
%%include%%msgs.inc%%
<form method="post" action="%%action%%">
<input type="hidden" name="utoken" value="%%form_token%%">
<div class="field"><label for="spelledit">Words the spelling check takes as right</label>
<textarea id="spelledit" name="spelledit" rows="14">%%spelledit%%</textarea>
<span class="muted">Separate the words with blanks, commas or new lines. Capitals make no difference.</span></div>
<div class="tools">
<button type="submit" name="spell_save" value="1" id="spell_save">Save the list</button>
<button type="submit" name="spell_done" value="1" id="spell_done" class="plain">Back to the message</button>
</div>
</form>
</main>
</body>
</html>
