<!DOCTYPE html>
<html><head><title>News: groups holding %%wild%%</title>
%%include%%style.inc%%
</head><body>
<div class="bar"><a href="%%b_topgroups%%">My groups</a><a href="%%b_allgroups%%">All groups</a></div>
<div class="main">
%%notice%%
<h1>Groups whose names hold "%%wild%%"</h1>
<ul>
%%begin_gsearch%%
<li><a href="%%b_group%%&amp;group=%%name_ref%%">%%name%%</a>, %%total%% items</li>
%%end_gsearch%%
</ul>
</div>
%%copyright%%
</body></html>
