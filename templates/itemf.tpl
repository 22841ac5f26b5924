<!DOCTYPE html>
<html lang="en">
<head>
%%ifdef%%charset%%<meta charset="%%charset%%">%%else%%<meta charset="utf-8">%%endif%%
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>%%ifdef%%h_subject_raw%%%%h_subject_raw%%%%else%%Message%%endif%% - Ondral</title>
%%include%%style.inc%%
</head>
<body>
%%include%%itembody.inc%%
</body>
</html>
