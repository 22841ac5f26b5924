<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ondral - help</title>
%%include%%style.inc%%
</head>
<body>
%%ifndef%%isframes%%%%ifdef%%utoken%%%%include%%nav.inc%%%%endif%%%%endif%%
<main>
<h1>Help</h1>
<h2>Reading mail</h2>
<p>"Check mail" fetches new messages from the mail server into your inbox. Choose a subject to read the message. Unread messages are shown in bold.</p>
<h2>Filing and deleting</h2>
<p>Tick the messages in the list, choose a folder and press "Move" or "Copy". "Delete" puts the ticked messages in the trash. Use "Folders" to create, rename and remove folders.</p>
<h2>Writing</h2>
<p>"Write" opens a new message. "Reply", "Reply all" and "Forward" are on every message page.</p>
<h2>Signing out</h2>
<p>Always press "Sign out" when you have finished, above all on a shared computer. A session also ends after a period without activity.</p>
<h2>Phones</h2>
<p>Every page works on a small screen and without JavaScript. A WAP version of these pages is available where the site offers it.</p>
<p class="muted">%%product%%</p>
</main>
</body>
</html>
