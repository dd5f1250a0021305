<!DOCTYPE html>
<html><head><title>News: article not found</title>
%%include%%style.inc%%
</head><body>
<div class="bar"><a href="%%b_topgroups%%">Groups</a></div>
<div class="main">
<h1>That article is not on the server</h1>
<p>It may have expired or been cancelled.</p>
<pre class="error">%%error%%</pre>
%%ifdef%%session_ended%%
<p><a href="%%action%%?cmd=login">Log in</a></p>
%%endif%%
</div>
%%copyright%%
</body></html>
