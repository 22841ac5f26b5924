<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ondral - Search</title>
%%ifdef%%s_building%%<meta http-equiv="refresh" content="1; url=%%b_search_again%%">%%endif%%
%%include%%style.inc%%
<style>mark{background:#fff1a8;color:inherit;padding:0 .1em}.excerpt{font-size:.9em}.fld{font-size:.8em;border:1px solid #d5d9e2;border-radius:.3rem;padding:0 .3em}</style>
</head>
<body>
%%include%%nav.inc%%
<main>
<h1>Search</h1>
%%include%%msgs.inc%%
<form method="get" action="%%action%%" class="tools" role="search">
<input type="hidden" name="cmd" value="search">
<input type="hidden" name="utoken" value="%%utoken%%">
<label for="q" class="vh">Search for</label>
<input type="search" id="q" name="q" value="%%q%%" size="40" maxlength="500">
<label for="sfld">in</label>
<select id="sfld" name="fld">%%s_fldlist%%</select>
<button type="submit">Search</button>
</form>
<p class="muted">Words and "phrases"; from:, to:, subject:, folder:NAME, after:2024-01-31 and before:2024-02.</p>
%%ifdef%%s_building%%<p class="info" role="status">Building the search index: %%s_building%% messages so far. This page goes on by itself.</p>%%endif%%
%%ifndef%%s_building%%%%ifdef%%q%%
<p class="muted">%%s_total%% found%%ifnequal%%s_total%%0%%, %%s_first%% to %%s_last%% shown, newest first%%endif%%.</p>
%%endif%%%%endif%%
<table class="msgs">
<tbody>
%%begin_list%%
<tr>
<td><a href="%%b_item%%">%%h_subject%%</a> <span class="fld">%%s_folder%%</span><br><span class="muted">%%h_from_trim%%</span><br><span class="excerpt muted">%%s_excerpt%%</span></td>
<td class="n muted">%%h_date_trim%%</td>
</tr>
%%end_list%%
</tbody>
</table>
<p class="tools">
%%ifdef%%b_search_prev%%<a href="%%b_search_prev%%">Newer</a>%%endif%%
%%ifdef%%b_search_next%%<a href="%%b_search_next%%">Older</a>%%endif%%
</p>
</main>
%%include%%foot.inc%%
</body>
</html>
