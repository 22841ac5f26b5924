<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ondral - help</title>
%%include%%style.inc%%
</head>
<body>
%%ifndef%%isframes%%%%ifdef%%form_token%%%%include%%nav.inc%%%%endif%%%%endif%%
<main>
<h1>Help</h1>
<h2>Reading mail</h2>
<p>New mail is fetched when you sign in and whenever you press "Check mail". Choose a subject to read the message; unread messages are shown in bold. Choose a column heading to sort by it, and again to reverse the order; "Sort by" offers the same orders and "Arrival order" brings back the order the mail came in.</p>
<p>A long message comes in parts: "Previous part" and "Next part" are below it. HTML mail is shown without its scripts, and pictures from outside load only when you ask. A message's files are listed with their sizes; "Message source" under "View options" shows the message as it arrived. A very large message waits on the mail server until you open it.</p>
<h2>Searching</h2>
<p>Type words into the search box above the list, in this folder or in all folders.</p>
<h2>Filing and deleting</h2>
<p>Tick messages in the list, choose a folder and press "Move" or "Copy". "Delete" puts them in the trash; "Empty the trash" is in the trash. "Delete and block sender" also keeps that sender's mail out in future. "Folders" creates, renames and removes folders.</p>
<h2>Writing</h2>
<p>"Write" opens a new message, with files attached if you like and a spelling check. "Reply", "Reply all", "Forward" (with your changes) and "Forward as it is" are on every message page. "Addresses" keeps your pick list and address books.</p>
<h2>Rules and settings</h2>
<p>"Rules" moves, copies, forwards or deletes new mail that contains words you choose. "Settings" holds your name, reply address, signature, list sizes and other mail accounts to read here.</p>
<h2>Signing out</h2>
<p>Press "Sign out" when you have finished, above all on a shared computer: it also ends "Keep me signed in" on that device. A session ends by itself after a time without activity.</p>
<h2>Layouts and phones</h2>
<p>Every page works on a small screen and without JavaScript. "Use the two-pane layout" on the sign-in page keeps the menu above your mail. A WAP version of these pages is available where the site offers it.</p>
<p class="muted">%%product%%</p>
</main>
</body>
</html>
