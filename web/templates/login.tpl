<!DOCTYPE html>
<html><head><title>News: log in</title>
%%include%%style.inc%%
</head><body>
<div class="bar"><a href="%%b_topgroups%%">Groups</a></div>
<div class="main">
%%notice%%
<h1>Log in</h1>
%%ifdef%%login_error%%
<p class="error">%%login_error%%</p>
%%endif%%
<form action="%%action%%" method="post">
<input type="hidden" name="cmd" value="login">
<input type="hidden" name="loginid" value="%%loginid%%">
<p>User <input type="text" name="user" size="30"></p>
<p>Password <input type="password" name="pass" size="30"></p>
%%ifdef%%pop_authent%%
<p>Mail server <input type="text" name="pop" size="30" value="%%pop_host%%"></p>
%%endif%%
<p><input type="submit" value="Log in"></p>
</form>
</div>
%%copyright%%
</body></html>
