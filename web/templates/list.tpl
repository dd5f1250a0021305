<!DOCTYPE html>
<html><head><title>News: groups %%group%%</title>
%%include%%style.inc%%
</head><body>
<div class="bar"><a href="%%b_topgroups%%">My groups</a><a href="%%b_allgroups%%">All groups</a></div>
<div class="main">
%%notice%%
<h1>Groups %%group%%</h1>
<ul>
%%begin_dir%%
%%end_dir%%
</ul>
</div>
%%copyright%%
</body></html>
