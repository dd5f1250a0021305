<!DOCTYPE html>
<html><head><title>News: error</title>
%%include%%style.inc%%
</head><body>
<div class="bar"><a href="%%b_topgroups%%">Groups</a></div>
<div class="main">
<h1>Something went wrong</h1>
<pre class="error">%%error%%</pre>
%%ifdef%%session_ended%%
<p><a href="%%action%%?cmd=login">Log in</a></p>
%%endif%%
</div>
%%copyright%%
</body></html>
