<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ondral - Folders</title>
%%include%%style.inc%%
<style>form.inline{display:inline;margin:0}.msgs input[type=text]{width:9rem}</style>
</head>
<body>
%%include%%nav.inc%%
<main>
<h1>Folders</h1>
%%include%%msgs.inc%%
<table class="msgs">
<thead><tr><th>Folder</th><th class="n">Messages</th><th class="n">Unread</th><th class="n wide">Size</th><th>Rename</th><th><span class="vh">Delete</span></th></tr></thead>
<tbody>
%%begin_flist%%
<tr><td><a href="%%f_href%%">%%f_name%%</a></td><td class="n">%%f_msgs%%</td><td class="n">%%f_unread%%</td><td class="n wide">%%f_size%% KB</td><td><form method="post" action="%%action%%" class="inline"><input type="hidden" name="utoken" value="%%form_token%%"><input type="hidden" name="must_lock" value="1">%%f_newname%% %%f_rename%%</form></td><td>%%f_delete%%</td></tr>
%%end_flist%%
</tbody>
<tfoot><tr><th>All folders</th><th class="n">%%f_tmsgs%%</th><th class="n">%%f_tunread%%</th><th class="n wide">%%f_tsize%% KB</th><td></td><td></td></tr></tfoot>
</table>
<p class="muted">A folder can be deleted once it is empty. The new mail folder, the trash and the folder for copies of sent mail keep their names.</p>
<form method="post" action="%%action%%" class="tools">
<input type="hidden" name="utoken" value="%%form_token%%">
<input type="hidden" name="must_lock" value="1">
<label for="newname">New folder</label>
<input type="text" id="newname" name="newname" maxlength="200">
<button type="submit" name="fld_create" value="1">Create</button>
</form>
<form method="post" action="%%action%%" class="tools">
<input type="hidden" name="utoken" value="%%form_token%%">
<input type="hidden" name="must_lock" value="1">
<button type="submit" name="cmd" value="empty_trash" class="plain">Empty the trash</button>
<button type="submit" name="rebuild_indexes" value="1" class="plain">Rebuild the folder indexes</button>
<span class="muted">Rebuilding reads every folder again from its message files; use it when a folder looks wrong.</span>
</form>
</main>
%%include%%foot.inc%%
</body>
</html>
