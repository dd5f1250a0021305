<!DOCTYPE html>
<html><head><title>News: found %%key%%</title>
%%include%%style.inc%%
</head><body>
<div class="bar"><a href="%%b_topgroups%%">My groups</a><a href="%%b_allgroups%%">All groups</a></div>
<div class="main">
%%notice%%
<h1>%%total_matches%% articles hold %%key%%</h1>
<p>%%summary%%</p>
<p>
%%ifdef%%b_prev%%
<a href="%%b_prev%%">Previous hits</a>
%%endif%%
%%ifdef%%b_next%%
<a href="%%b_next%%">More hits</a>
%%endif%%
</p>
<table class="items hits">
<thead><tr><th class="group">Group</th><th class="subject">Subject</th><th class="from">From</th><th class="date">Date</th><th class="wide">Score</th></tr></thead>
<tbody>
%%begin_item%%
<tr><td class="group">%%h_group%%</td><td class="subject"><a href="%%b_item%%">%%h_subject%%</a></td>
<td class="from">%%h_from_trim%%</td><td class="date">%%h_date_trim%%</td><td class="wide">%%h_score%%</td></tr>
%%end_item%%
</tbody>
</table>
</div>
%%copyright%%
</body></html>
