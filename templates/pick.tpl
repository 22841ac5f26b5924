<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ondral - Addresses</title>
%%include%%style.inc%%
<style>textarea{width:100%;box-sizing:border-box;font:inherit;padding:.4rem;border:1px solid #aab;border-radius:.3rem}h2{font-size:1.1rem;margin:1.2rem 0 .4rem}.check label{display:inline;font-weight:400}.check input{width:auto}</style>
</head>
<body>
%%include%%nav.inc%%
<main>
<h1>Addresses</h1>
%%include%%msgs.inc%%
<form method="post" action="%%action%%" class="tools">
<input type="hidden" name="utoken" value="%%form_token%%">
<label for="abook_pick">Address book</label>
<select id="abook_pick" name="abook_edit">%%addr_books%%</option></select>
<button type="submit" name="edit_abook" value="1" class="plain">Open</button>
<button type="submit" name="del_abook" value="1" class="plain">Delete</button>
</form>
<form method="post" action="%%action%%" class="tools">
<input type="hidden" name="utoken" value="%%form_token%%">
<label for="abook_new">New book</label>
<input type="text" id="abook_new" name="abook_edit" maxlength="100">
<button type="submit" name="edit_abook" value="1" class="plain">Create</button>
</form>
<form method="post" action="%%action%%">
<input type="hidden" name="utoken" value="%%form_token%%">
<input type="hidden" name="cmd" value="pick_set">
<input type="hidden" name="page" value="pick">
<h2>Address book "%%abook_edit%%"</h2>
<div class="field"><label for="abook">Entries</label>
<textarea id="abook" name="abook" rows="12">%%abook%%</textarea></div>
<p class="muted">One entry a line: an address such as Ann Smith &lt;ann@example.com&gt;, or a short name, "=" and one or more addresses separated by commas (team = ann@example.com, bob@example.com). Write the short name as the recipient to send to them all.</p>
<div class="field"><label for="abook_name">Book name</label>
<input type="text" id="abook_name" name="abook_edit" value="%%abook_edit%%" maxlength="100">
<span class="muted">Letters and digits; a blank becomes _. No full stops or commas. A new name saves the entries as another book.</span></div>
<h2><label for="toedit">Recent addresses</label></h2>
<textarea id="toedit" name="toedit" rows="8">%%toedit%%</textarea>
<p class="muted">One address a line, oldest first. The 30 newest are kept.</p>
<div class="field check"><input type="checkbox" id="autoadd" name="autoadd" %%autoadd%%> <label for="autoadd">Add the senders of new mail and the people I write to</label></div>
<div class="field check"><input type="checkbox" id="autoadda" name="autoadda" %%autoadda%%> <label for="autoadda">Also add the people I write to this book:</label>
<select id="add_book" name="add_book" aria-label="Book for new addresses">%%addr_booksa%%</option></select></div>
<div class="field"><label for="gaddr_books">Shared books of other people</label>
<input type="text" id="gaddr_books" name="gaddr_books" value="%%gaddr_books%%">
<span class="muted">Their name and the book's name, with a comma between books: ann/friends, bob/club</span></div>
<button type="submit">Save</button>
</form>
</main>
%%include%%foot.inc%%
</body>
</html>
