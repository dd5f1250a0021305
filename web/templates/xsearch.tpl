<!DOCTYPE html>
<html><head><title>News: search %%group%%</title>
%%include%%style.inc%%
</head><body>
<div class="bar"><a href="%%b_topgroups%%">My groups</a><a href="%%b_allgroups%%">All groups</a></div>
<div class="main">
%%notice%%
<h1>Search the headers of %%group%%</h1>
<form action="%%action%%" method="get">
<input type="hidden" name="cmd" value="r_find">
<input type="hidden" name="utag" value="%%utag%%">
<input type="hidden" name="group" value="%%group%%">
<p>Text <input type="text" name="key" size="40"> <input type="submit" value="Search"></p>
</form>
</div>
%%copyright%%
</body></html>
