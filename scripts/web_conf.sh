#!/bin/sh
# Lays out the web reader under lighttpd in DIR: the program (a link to the
# built torvaweb) and its ini file in DIR/cgi-bin, the only directory that
# runs programs; the profiles and the logs beside it, never under a served
# path, for this user alone; a lighttpd.conf that listens on
# 127.0.0.1:PORT, runs the reader as /cgi-bin/torvaweb and refuses every
# ini, log, template, include and profile file. The ini file is kept once made (its newshost follows
# NEWSHOST, its manager_key KEYFILE, the news server's WORKAREA/manager.key,
# with which the reader proves itself to the server; no KEYFILE, no
# manager_key line); it is readable by this user alone, always.
# lighttpd.conf is made again each time.
#
# usage: web_conf.sh DIR PORT NEWSHOST TORVAWEB TEMPLATES [KEYFILE]
set -e
dir="${1:?usage: web_conf.sh DIR PORT NEWSHOST TORVAWEB TEMPLATES [KEYFILE]}"
port="${2:?port}"
newshost="${3:?newshost}"
torvaweb="${4:?torvaweb program}"
templates="${5:?templates directory}"
keyfile="${6:-}"
mkdir -p "$dir/cgi-bin" "$dir/htdocs" "$dir/log" "$dir/profiles"
dir="$(cd "$dir" && pwd)"
# The profiles and the reader's log say who read what.
chmod 700 "$dir/profiles" "$dir/log"
torvaweb="$(cd "$(dirname "$torvaweb")" && pwd)/$(basename "$torvaweb")"
templates="$(cd "$templates" && pwd)"
ln -sf "$torvaweb" "$dir/cgi-bin/torvaweb"

ini="$dir/cgi-bin/torvaweb.ini"
# Every file made here from now on is this user's alone: the ini names the
# manager key, and a copy edited in place must not open up either.
umask 077
if [ ! -f "$ini" ]; then
  cat > "$ini" <<INI
# torvaweb reads this file beside it at every request.
newshost $newshost
templates $templates
workarea $dir/profiles
log_file $dir/log/torvaweb.log
# The groups that may be read through the reader.
allow *
INI
  if [ -n "$keyfile" ]; then
    cat >> "$ini" <<INI
# The news server's manager key: the reader proves itself with it, and the
# server then counts each browser's logins and posts against its address.
manager_key $keyfile
INI
  fi
else
  sed "s|^newshost .*|newshost $newshost|" "$ini" > "$ini.new"
  if [ -n "$keyfile" ]; then
    sed "s|^manager_key .*|manager_key $keyfile|" "$ini.new" > "$ini.key"
    grep -q '^manager_key ' "$ini.key" || echo "manager_key $keyfile" >> "$ini.key"
    mv "$ini.key" "$ini.new"
  fi
  mv "$ini.new" "$ini"
fi
chmod 600 "$ini"
umask 022

cat > "$dir/htdocs/index.html" <<HTML
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>News</title>
<meta http-equiv="refresh" content="0; url=/cgi-bin/torvaweb"></head>
<body><a href="/cgi-bin/torvaweb">Read news</a></body></html>
HTML

cat > "$dir/lighttpd.conf" <<CONF
server.modules = ("mod_access", "mod_alias", "mod_cgi")
server.bind = "127.0.0.1"
server.port = $port
server.document-root = "$dir/htdocs"
server.errorlog = "$dir/log/lighttpd.log"
# The reader takes at most 9 MB a request (an 8 MB upload and the form);
# larger bodies are refused here before they reach it (in kilobytes).
server.max-request-size = 9216
index-file.names = ("index.html")
mimetype.assign = (".html" => "text/html")
# Never served: the ini file (it names the manager key), the logs,
# templates, includes and profiles.
url.access-deny = ("~", ".ini", ".log", ".tpl", ".inc", ".dat")
alias.url = ("/cgi-bin/" => "$dir/cgi-bin/")
\$HTTP["url"] =~ "^/cgi-bin/" {
  cgi.assign = ("" => "")
}
CONF
