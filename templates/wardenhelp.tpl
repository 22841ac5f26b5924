<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Warden help - Ondral</title>
%%include%%style.inc%%
</head>
<body>
%%ifndef%%isframes%%%%include%%nav.inc%%%%endif%%
<main>
<h1>Warden sender screening</h1>
<p>The mail server holds mail from senders it does not know and sends them the introduction offer. Mail from
friends arrives at once; mail from hostile senders is removed. A pattern such as <code>*@example.org</code> covers
every sender of that domain. Held mail is kept for the number of days you choose, and a report comes as often as
you ask.</p>
<p><a href="%%action%%?cmd=wardenconf&amp;utoken=%%utoken%%">Back to the Warden settings</a></p>
</main>
</body>
</html>
