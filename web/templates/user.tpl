<!DOCTYPE html>
<html><head><title>News: %%user%%</title>
%%include%%style.inc%%
</head><body>
<div class="bar"><a href="%%b_topgroups%%">My groups</a><a href="%%b_allgroups%%">All groups</a>
<form action="%%action%%" method="get" style="display:inline">
<input type="hidden" name="utag" value="%%utag%%">
<input type="submit" name="cmd_config" value="Preferences"></form>
<form action="%%action%%" method="post" style="display:inline">
<input type="hidden" name="cmd" value="logout">
<input type="hidden" name="utag" value="%%utag%%">
<input type="hidden" name="csrf" value="%%csrf%%">
<input type="submit" value="Log out"></form></div>
<div class="main">
%%notice%%
<h1>Groups of %%user%%</h1>
<table class="groups">
<thead><tr><th>Group</th><th class="count">New</th><th class="count">Items</th></tr></thead>
<tbody>
%%begin_groups%%
<tr><td><a href="%%b_group%%&amp;group=%%name_ref%%&amp;from=%%from%%">%%name%%</a></td>
<td>%%new%%</td><td>%%total%%</td></tr>
%%end_groups%%
</tbody>
</table>
<form action="%%action%%" method="get">
<input type="hidden" name="utag" value="%%utag%%">
<input type="hidden" name="csrf" value="%%csrf%%">
<p><select name="unsub">
%%unsub_list%%
</select> <input type="submit" name="cmd_unsub" value="Unsubscribe">
<input type="submit" name="cmd_catchup" value="Mark all read"></p>
</form>
</div>
%%copyright%%
</body></html>
