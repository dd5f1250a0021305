#!/bin/sh
# Lays out the web reader under lighttpd in DIR: the program (a link to the
# built torvaweb) and its ini file in DIR/cgi-bin, the only directory that
# runs programs; the profiles and the logs beside it, never under a served
# path, for this user alone; a lighttpd.conf that listens on
# 127.0.0.1:PORT, runs the reader as /cgi-bin/torvaweb and refuses every
# ini, log, template, include and profile file. The ini file is kept once made (its newshost follows
# NEWSHOST); lighttpd.conf is made again each time.
#
# usage: web_conf.sh DIR PORT NEWSHOST TORVAWEB TEMPLATES
set -e
dir="${1:?usage: web_conf.sh DIR PORT NEWSHOST TORVAWEB TEMPLATES}"
port="${2:?port}"
newshost="${3:?newshost}"
torvaweb="${4:?torvaweb program}"
templates="${5:?templates directory}"
mkdir -p "$dir/cgi-bin" "$dir/htdocs" "$dir/log" "$dir/profiles"
dir="$(cd "$dir" && pwd)"
# The profiles and the reader's log say who read what.
chmod 700 "$dir/profiles" "$dir/log"
torvaweb="$(cd "$(dirname "$torvaweb")" && pwd)/$(basename "$torvaweb")"
templates="$(cd "$templates" && pwd)"
ln -sf "$torvaweb" "$dir/cgi-bin/torvaweb"

ini="$dir/cgi-bin/torvaweb.ini"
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
  # It may hold the news server's manager password (kestrick_pass).
  chmod 600 "$ini"
else
  sed "s|^newshost .*|newshost $newshost|" "$ini" > "$ini.new" && mv "$ini.new" "$ini"
fi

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
# Never served: the ini file (it may hold the manager password), the logs,
# templates, includes and profiles.
url.access-deny = ("~", ".ini", ".log", ".tpl", ".inc", ".dat")
alias.url = ("/cgi-bin/" => "$dir/cgi-bin/")
\$HTTP["url"] =~ "^/cgi-bin/" {
  cgi.assign = ("" => "")
}
CONF
