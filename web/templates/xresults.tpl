<!DOCTYPE html>
<html><head><title>News: %%group%% holding %%keywords%%</title>
%%include%%style.inc%%
</head><body>
<div class="bar"><a href="%%b_topgroups%%">My groups</a><a href="%%b_allgroups%%">All groups</a></div>
<div class="main">
%%notice%%
<h1>Articles of %%group%% holding %%keywords%%</h1>
<table class="items">
<thead><tr><th class="n">No.</th><th class="subject">Subject</th><th class="from">From</th><th class="date">Date</th></tr></thead>
<tbody>
%%begin_item%%
<tr><td>%%item_n%%</td><td class="subject">%%spaces%%<a href="%%b_item%%">%%h_subject%%</a></td>
<td class="from">%%h_from_trim%%</td><td class="date">%%h_date_trim%%</td></tr>
%%end_item%%
</tbody>
</table>
</div>
%%copyright%%
</body></html>
