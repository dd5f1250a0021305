<!DOCTYPE html>
<html><head><title>News: %%h_subject%%</title>
%%include%%style.inc%%
</head><body>
<div class="bar"><a href="%%b_topgroups%%">My groups</a><a href="%%b_recent%%">%%group%%</a>
<a href="%%b_follow%%">Follow up</a><a href="%%b_related%%">Related</a>
%%ifdef%%item_last%%
<a href="%%item_last%%">Previous</a>
%%endif%%
%%ifdef%%item_next%%
<a href="%%item_next%%">Next</a>
%%endif%%
</div>
<div class="main">
%%notice%%
<div class="head">
<b>Subject:</b> %%h_subject%%<br>
<b>From:</b> %%h_from%%<br>
<b>Date:</b> %%h_date%%<br>
<b>Newsgroups:</b> %%h_newsgroups%%<br>
<b>Message-ID:</b> %%h_message-id%%
<details><summary>Show headers</summary>
<pre class="headers">%%h_headers%%</pre>
</details>
</div>
%%show_item%%
</div>
%%copyright%%
</body></html>
