<!DOCTYPE html>
<html><head><title>News: preferences</title>
%%include%%style.inc%%
</head><body>
<div class="bar"><a href="%%b_topgroups%%">My groups</a></div>
<div class="main">
%%notice%%
<h1>Preferences of %%user%%</h1>
<form action="%%action%%" method="post">
<input type="hidden" name="cmd" value="config">
<input type="hidden" name="utag" value="%%utag%%">
<input type="hidden" name="csrf" value="%%csrf%%">
<p>Your name <input type="text" name="conf_name" size="40" value="%%conf_name%%"></p>
<p>Reply address <input type="text" name="conf_reply" size="40" value="%%conf_reply%%"></p>
<p>List order <select name="conf_sort">
<option value="Thread" %%conf_sort_thread%%>by thread</option>
<option value="Subject" %%conf_sort_subject%%>by subject</option>
<option value="Date" %%conf_sort_date%%>by date</option>
</select></p>
<p>Signature<br><textarea name="conf_sig" rows="4" cols="76">%%conf_sig%%</textarea></p>
<p><input type="submit" value="Save"></p>
</form>
</div>
%%copyright%%
</body></html>
