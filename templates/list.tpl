<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ondral - %%folder%%</title>
%%ifdef%%refresh%%<meta http-equiv="refresh" content="%%refresh%%; url=%%action%%?cmd=list_new&amp;utoken=%%utoken%%&amp;t=%%t%%">%%endif%%
%%include%%style.inc%%
</head>
<body>
%%include%%nav.inc%%
%%include%%listbody.inc%%
%%include%%foot.inc%%
</body>
</html>
