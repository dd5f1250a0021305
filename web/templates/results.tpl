<!DOCTYPE html>
<html><head><title>News: found %%key%%</title>
%%include%%style.inc%%
</head><body>
<div class="bar"><a href="%%b_topgroups%%">My groups</a><a href="%%b_allgroups%%">All groups</a></div>
<div class="main">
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
<table class="items">
%%begin_item%%
<tr><td>%%h_group%%</td><td><a href="%%b_item%%">%%h_subject_60%%</a></td>
<td>%%h_from_trim%%</td><td>%%h_date_trim%%</td><td>%%h_score%%</td></tr>
%%end_item%%
</table>
</div>
%%copyright%%
</body></html>
