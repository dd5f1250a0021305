<!DOCTYPE html>
<html><head><title>News</title>
%%include%%style.inc%%
</head><body>
<div class="bar"><a href="%%b_topgroups%%">My groups</a><a href="%%b_allgroups%%">All groups</a>
%%ifdef%%b_search%%
<a href="%%b_search%%">Search</a>
%%endif%%
%%ifdef%%loggedin%%
<form action="%%action%%" method="post" style="display:inline">
<input type="hidden" name="cmd" value="logout">
<input type="hidden" name="utag" value="%%utag%%">
<input type="hidden" name="csrf" value="%%csrf%%">
<input type="submit" value="Log out"></form>
%%else%%
<a href="%%action%%?cmd=login">Log in</a>
%%endif%%
</div>
<div class="main">
%%notice%%
<h1>News</h1>
<form action="%%action%%" method="get">
<input type="hidden" name="utag" value="%%utag%%">
<p>Read the group <input type="text" name="group" size="40" value="%%group%%">
<input type="submit" name="cmd_read" value="Read"></p>
</form>
<form action="%%action%%" method="get">
<input type="hidden" name="utag" value="%%utag%%">
<p>Find groups whose names hold <input type="text" name="wild" size="20">
<input type="submit" name="cmd_grpsearch" value="Find groups"></p>
</form>
<p><a href="%%b_allgroups%%">Browse every group by hierarchy</a></p>
</div>
%%copyright%%
</body></html>
