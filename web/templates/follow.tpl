<!DOCTYPE html>
<html><head><title>News: follow-up in %%group%%</title>
%%include%%style.inc%%
</head><body>
<div class="bar"><a href="%%b_topgroups%%">My groups</a><a href="%%b_allgroups%%">All groups</a></div>
<div class="main">
%%notice%%
<h1>Follow-up to %%h_from%%</h1>
<form action="%%action%%" method="post" enctype="multipart/form-data">
<input type="hidden" name="cmd" value="post">
<input type="hidden" name="utag" value="%%utag%%">
<input type="hidden" name="csrf" value="%%csrf%%">
<input type="hidden" name="group" value="%%group%%">
<input type="hidden" name="newsgroups" value="%%h_newsgroups%%">
<input type="hidden" name="ref" value="%%h_references%%">
<p>Your name <input type="text" name="from_name" size="40" value="%%from_name%%"></p>
<p>Your address <input type="text" name="from" size="40" value="%%from%%"></p>
<p>Subject <input type="text" name="subject" size="60" value="%%h_subject%%"></p>
<p><textarea name="message" rows="20" cols="76">
%%quote_body%%
</textarea></p>
<p>Attach a file <input type="file" name="attach"></p>
<p><input type="submit" value="Post"></p>
</form>
</div>
%%copyright%%
</body></html>
