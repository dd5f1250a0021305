<!DOCTYPE html>
<html><head><title>News: a field is missing</title>
%%include%%style.inc%%
</head><body>
<div class="bar"><a href="%%b_topgroups%%">My groups</a></div>
<div class="main">
%%notice%%
<h1>A field is missing</h1>
<p class="error">Please fill in the field "%%missing%%" and send the form again.</p>
</div>
%%copyright%%
</body></html>
