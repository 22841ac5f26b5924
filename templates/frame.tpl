<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ondral - %%user%%</title>
<style>
html,body{height:100%;margin:0}
body{display:flex;flex-direction:column;background:#f4f5f7}
iframe{border:0;width:100%;display:block}
#menu{height:2.6rem;flex:none}
#main{flex:1}
</style>
</head>
<body>
<iframe id="menu" name="menu" title="Menu" src="%%action%%?cmd=menubar&amp;utoken=%%utoken%%&amp;t=%%t%%"></iframe>
<iframe id="main" name="main" title="Mail" src="%%action%%?%%ifdef%%docmd%%%%docmd%%%%else%%cmd=list&amp;utoken=%%utoken%%%%endif%%"></iframe>
</body>
</html>
