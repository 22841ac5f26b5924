<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ondral - menu</title>
<base target="main">
%%include%%style.inc%%
<style>body{background:#2456a6}.bar{flex-wrap:nowrap;overflow-x:auto;white-space:nowrap}</style>
</head>
<body>
%%include%%nav.inc%%
</body>
</html>
