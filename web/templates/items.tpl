<!DOCTYPE html>
<html><head><title>News: %%group%%</title>
%%include%%style.inc%%
</head><body>
<div class="bar"><a href="%%b_topgroups%%">My groups</a><a href="%%b_allgroups%%">All groups</a>
<a href="%%b_post%%">New article</a><a href="%%b_search%%">Search this group</a>
<a href="%%b_subscribe%%">Subscribe</a></div>
<div class="main">
%%notice%%
<h1>%%group%%</h1>
<p>
%%ifdef%%b_prev%%
<a href="%%b_prev%%">Older</a>
%%endif%%
%%ifdef%%b_next%%
<a href="%%b_next%%">Newer</a>
%%endif%%
%%ifdef%%b_recent%%
<a href="%%b_recent%%">Newest</a>
%%endif%%
</p>
<table class="items">
<thead><tr><th class="n">No.</th><th class="subject">Subject</th><th class="from">From</th><th class="date">Date</th><th class="wide">Lines</th></tr></thead>
<tbody>
%%begin_item%%
<tr><td>%%item_n%%</td><td class="subject">%%spaces%%<a href="%%b_item%%">%%h_subject%%</a></td>
<td class="from">%%h_from_trim%%</td><td class="date">%%h_date_trim%%</td><td class="wide">%%h_lines%%</td></tr>
%%end_item%%
</tbody>
</table>
</div>
%%copyright%%
</body></html>
