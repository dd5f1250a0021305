<!DOCTYPE html>
<html><head><title>News: %%group%% holding %%keywords%%</title>
%%include%%style.inc%%
</head><body>
<div class="bar"><a href="%%b_topgroups%%">My groups</a><a href="%%b_allgroups%%">All groups</a></div>
<div class="main">
<h1>Articles of %%group%% holding %%keywords%%</h1>
<table class="items">
%%begin_item%%
<tr><td>%%item_n%%</td><td>%%spaces%%<a href="%%b_item%%">%%h_subject_60%%</a></td>
<td>%%h_from_trim%%</td><td>%%h_date_trim%%</td></tr>
%%end_item%%
</table>
</div>
%%copyright%%
</body></html>
