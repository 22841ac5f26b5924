<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Spelling - Ondral</title>
%%include%%style.inc%%
<style>.spell{white-space:pre-wrap;overflow-wrap:anywhere;font:.95rem/1.5 ui-monospace,monospace;border:1px solid #e1e4ea;border-radius:.3rem;padding:.6rem}.spell a{color:#a3141c;text-decoration:underline wavy #a3141c}</style>
</head>
<body>
%%ifndef%%isframes%%%%include%%nav.inc%%%%endif%%
<main>
<h1>Spelling</h1>
%%include%%msgs.inc%%
%%ifequal%%nwrong%%0%%<p class="info" role="status" id="spell_none">Every word of your message is in the dictionary.</p>%%else%%<p id="spell_count">Words not in the dictionary: %%nwrong%%. Choose one to correct it or to add it to your word list.</p>%%endif%%
<pre class="spell" id="spell_list">%%spell_list%%</pre>
<form method="post" action="%%action%%" class="tools">
<input type="hidden" name="utoken" value="%%form_token%%">
<button type="submit" name="spell_done" value="1" id="spell_done">Back to the message</button>
<button type="submit" name="spell_edit" value="1" id="spell_edit" class="plain">My word list</button>
</form>
</main>
</body>
</html>
