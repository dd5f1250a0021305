<!DOCTYPE html>
<html><head><title>News: posted</title>
%%include%%style.inc%%
</head><body>
<div class="bar"><a href="%%b_topgroups%%">My groups</a><a href="%%b_allgroups%%">All groups</a></div>
<div class="main">
%%notice%%
%%ifdef%%ok%%
<h1>Your article was posted</h1>
%%else%%
<h1>The news server did not take your article</h1>
<p class="error">%%post_status%%</p>
%%endif%%
</div>
%%copyright%%
</body></html>
