# servers.sh - the private servers behind scripts/demo and the browser
# tests: one setup for both. Sourced after common.sh; needs root.
#
#   servers_start DIR ONDRAL_BINARY
#       starts, on free loopback ports and with everything inside DIR:
#       - a certificate for 127.0.0.1 and localhost signed by a CA made
#         here for this setup (DIR/tls/ca.pem, the one CA the ini trusts:
#         tls_ca_file), for both mail servers;
#       - Dovecot (POP3) requiring TLS (ssl = required): STLS on its port,
#         which the ini uses (pop_tls stls), and TLS from the first byte on
#         a second port; one passwd-file user, demo / demo, whose Maildir
#         holds the demo mailbox: every demo/mailbox/*.eml and the output
#         of every demo/mailbox/*.sh, in name order;
#       - an SMTP server (scripts/lib/smtp_peer.py, on aiosmtpd) that
#         offers STARTTLS with the same certificate, requires AUTH with the
#         same accounts as Dovecot, delivers what is sent to the demo user
#         into the demo Maildir (it arrives at the next check) and keeps a
#         copy of every message in DIR/sent (NNNNNN.eml, with the envelope
#         in NNNNNN.json);
#       - lighttpd running a copy of the CGI (DIR/cgi/ondral.cgi, with
#         ondral.ini beside it) as www-data at /ondral, with the shipped
#         templates (with the spell checker's words.dat made from
#         wamerican) and a new, empty work area; the server name
#         wap.localhost gets the WML pages. DIR/htdocs/remote/ serves the
#         pictures that the demo's HTML mail links to from outside.
#       Sets ONDRAL_URL, HTTP_PORT, POP_PORT, POP3S_PORT, SMTP_PORT and
#       writes them to DIR/servers.env. A watchdog stops the servers should the calling
#       shell die without calling servers_stop.
#   servers_stop DIR
#       stops them and waits until each has exited.
#   servers_fill_mailbox DIR
#       puts the demo mailbox back as it was (works while Dovecot runs).
#   servers_sanitizer_reports DIR
#       prints what AddressSanitizer / UBSan reported from the CGI (its
#       standard error goes to lighttpd's error log); prints nothing and
#       fails when there is nothing.
#
# Optional settings (environment):
#   SERVERS_HTTP_PORT    the web server's port (default: a free one)
#   SERVERS_REMOTE_BASE  where the mailbox's outside pictures point
#                        (default: http://127.0.0.1:<web port>/remote)
#   SERVERS_CGI_ENV      extra NAME=value words for the CGI's environment
#   SERVERS_INI_EXTRA    extra lines for the ini file (the tests' settings)
#   SERVERS_USER_DEFAULTS  lines of the work area's default.dat, the settings
#                        every new user starts with (default: five rows a WML card)

SERVERS_DEMO_USER=demo
SERVERS_DEMO_PASS=demo
# The host name that the demo mailbox's HTML mail loads pictures from;
# servers_fill_mailbox points it at SERVERS_REMOTE_BASE.
SERVERS_REMOTE_PLACEHOLDER=http://images.example.invalid

# (Every function here also works under "set -e".)

# servers_stop_pids DIR - SIGTERM to every recorded server, then waits
# for each (Dovecot keeps its port for a second after SIGTERM: a new
# instance started before it is gone would fail).
servers_stop_pids() {
  local d=$1 f p i
  for f in "$d"/pids/*.pid; do
    [ -f "$f" ] || continue
    p=$(cat "$f" 2>/dev/null) || continue
    [ -n "$p" ] && kill "$p" 2>/dev/null || true
  done
  for f in "$d"/pids/*.pid; do
    [ -f "$f" ] || continue
    p=$(cat "$f" 2>/dev/null) || continue
    for i in $(seq 1 300); do
      servers_alive "$p" || break
      sleep 0.05
    done
    if servers_alive "$p"; then kill -9 "$p" 2>/dev/null || true; fi
    # Reaps it when it is a child of this shell.
    wait "$p" 2>/dev/null || true
    rm -f "$f"
  done
  return 0
}

# servers_alive PID - the process runs (a zombie does not count).
servers_alive() {
  local st
  st=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1) || return 1
  [ -n "$st" ] && [ "$st" != Z ]
}

servers_stop() {
  local d=$1
  [ -d "$d/pids" ] || return 0
  if [ -f "$d/pids/watchdog" ]; then
    kill "$(cat "$d/pids/watchdog")" 2>/dev/null || true
    rm -f "$d/pids/watchdog"
  fi
  servers_stop_pids "$d"
}

servers_fill_mailbox() {
  local d=$1 m="$1/pop/mail/$SERVERS_DEMO_USER" n=0 f base
  local remote=${SERVERS_REMOTE_BASE:-http://127.0.0.1:$HTTP_PORT/remote}
  rm -rf "$m"
  mkdir -p "$m/new" "$m/cur" "$m/tmp"
  for f in "$ONDRAL_ROOT"/demo/mailbox/*; do
    # Dovecot numbers the messages in the order of their file names.
    n=$((n + 1))
    base="$((1700000000 + n)).M${n}P1.demo"
    case "$f" in
      *.eml) LC_ALL=C sed "s#$SERVERS_REMOTE_PLACEHOLDER#$remote#g" "$f" > "$m/tmp/$base" ;;
      *.sh) bash "$f" > "$m/tmp/$base" ;;
      *) continue ;;
    esac
    mv "$m/tmp/$base" "$m/new/$base"
  done
  chown -R mail:mail "$d/pop/mail"
}

# servers_make_tls DIR - the setup's CA (DIR/tls/ca.pem) and the servers'
# key and certificate (DIR/tls/key.pem, DIR/tls/cert.pem) for 127.0.0.1 and
# localhost, signed by it.
servers_make_tls() {
  local t=$1/tls log=$1/log/openssl.log
  mkdir -p "$t"
  chmod 755 "$t"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 365 \
    -subj "/CN=Ondral demo CA" -keyout "$t/ca.key" -out "$t/ca.pem" > "$log" 2>&1 &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost \
      -keyout "$t/key.pem" -out "$t/server.csr" >> "$log" 2>&1 &&
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
      > "$t/server.ext" &&
    openssl x509 -req -in "$t/server.csr" -CA "$t/ca.pem" -CAkey "$t/ca.key" -set_serial "$RANDOM$RANDOM" \
      -days 365 -extfile "$t/server.ext" -out "$t/cert.pem" >> "$log" 2>&1 ||
    { cat "$log" >&2; return 1; }
  chmod 644 "$t/ca.pem" "$t/cert.pem"
  chmod 600 "$t/ca.key" "$t/key.pem"
}

servers_write_dovecot_conf() {
  local p=$1 t=$2
  cat > "$p/dovecot.conf" <<EOT
instance_name = ondral-servers-$$-$POP_PORT
base_dir = $p/run
state_dir = $p/state
log_path = $p/log/dovecot.log
protocols = pop3
listen = 127.0.0.1
# TLS for every login: STLS on the POP3 port, TLS from the first byte on
# the POP3S port. (Loopback counts as secure to Dovecot, so it would still
# take a password in the clear here; the program never sends one.)
ssl = required
ssl_cert = <$t/cert.pem
ssl_key = <$t/key.pem
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = no
auth_mechanisms = plain login
auth_failure_delay = 0
# Dovecot never reads mail as root: the mail processes run as 'mail'.
first_valid_uid = 1
first_valid_gid = 1
mail_uid = mail
mail_gid = mail
mail_location = maildir:$p/mail/%u
pop3_uidl_format = %08Xu%08Xv
passdb {
  driver = passwd-file
  args = scheme=PLAIN $p/users
}
userdb {
  driver = static
  args = home=$p/mail/%u
}
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = $POP_PORT
  }
  inet_listener pop3s {
    address = 127.0.0.1
    port = $POP3S_PORT
    ssl = yes
  }
}
service imap-login {
  inet_listener imap {
    port = 0
  }
  inet_listener imaps {
    port = 0
  }
}
# No growing delay after failed logins.
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
EOT
}

servers_write_ini() {
  local d=$1
  cat > "$d/cgi/ondral.ini" <<EOT
# Ondral installation made by scripts/lib/servers.sh (demo and browser tests)
templates $d/templates
workarea $d/work
log_file $d/log/ondral.log
pophost 127.0.0.1
port $POP_PORT
# The only POP3 server that accounts on the preferences page may name.
valid_pop 127.0.0.1,localhost
# The POP3 login only over TLS (STLS); the server's certificate comes from
# the CA made for this setup, the one CA trusted here.
pop_tls stls
tls_ca_file $d/tls/ca.pem
smtphost 127.0.0.1
smtp_port $SMTP_PORT
# The SMTP server takes mail only after AUTH with the POP3 login; it
# offers STARTTLS (used: smtp_tls is auto) with a certificate from the
# same CA.
smtp_auth true
domain localhost
# No password-change server runs here: the page is not offered.
poppass_port 0
# Lists a page at a time, 50 rows for a new user (a screenful or two; the
# preferences page changes it), long messages in parts of about 9 KB (the
# 22 KB minutes make three).
use_page_size true
pagesize 50
body_limit 9000
# Mail stays on the POP3 server unless the user chooses otherwise on the
# preferences page: the server's copy is the one other devices and backups
# see.
pop_delete_default false
# Bodies up to 4 MB are cached as they arrive (the 4.4 MB export stays on
# the server until it is opened), and a check fetches at most 1,000
# messages: a day's mail in one check, a large mailbox's first one in a
# few, each over within seconds.
mcache_kbytes 4000
default_max_dkbytes 4000
default_max_dmsgs 1000
# The headers of new messages are asked for 20 at a time (TOP commands
# pipelined): one round trip for many messages instead of one each.
stream_max 20
waste_name Trash Can
debug true
# The session token lives in a cookie only, never in an address.
utok_cookie true
require_cookies true
${SERVERS_INI_EXTRA:-}
# Phones: the server name wap.localhost gets the WML pages.
vhost wap.localhost
wml true
vend
EOT
  chmod 644 "$d/cgi/ondral.ini"
}

servers_write_lighttpd_conf() {
  local d=$1 env="" kv
  for kv in ${SERVERS_CGI_ENV:-}; do
    env+="${env:+, }\"${kv%%=*}\" => \"${kv#*=}\""
  done
  cat > "$d/lighttpd.conf" <<EOT
server.modules        = ("mod_access", "mod_alias", "mod_setenv", "mod_cgi", "mod_accesslog")
server.bind           = "127.0.0.1"
server.port           = $HTTP_PORT
server.document-root  = "$d/htdocs"
server.pid-file       = "$d/lighttpd.pid"
server.errorlog       = "$d/log/error.log"
accesslog.filename    = "$d/log/access.log"
server.username       = "www-data"
server.groupname      = "www-data"
# POST bodies over 64 KiB are buffered here.
server.upload-dirs    = ("$d/upload")
index-file.names      = ("index.html")
mimetype.assign       = (".html" => "text/html; charset=utf-8", ".png" => "image/png", ".gif" => "image/gif")
alias.url             = ("/ondral" => "$d/cgi/ondral.cgi")
cgi.assign            = (".cgi" => "")
setenv.set-environment = ($env)
EOT
}

servers_start() {
  local d bin=$2 p
  mkdir -p "$1"
  d=$(cd "$1" && pwd)
  [ -x "$bin" ] || { echo "servers_start: no program $bin" >&2; return 1; }
  # Only the parts made here are removed: DIR itself may be anything.
  rm -rf "$d"/{pop,smtp,tls,cgi,htdocs,log,upload,work,sent,templates,pids} "$d/servers.env"
  mkdir -p "$d"/{pop,smtp,cgi,htdocs/remote,log,upload,work,pids}
  chmod 755 "$d"
  HTTP_PORT=${SERVERS_HTTP_PORT:-$(free_port)}
  POP_PORT=$(free_port)
  POP3S_PORT=$(free_port)
  SMTP_PORT=$(free_port)
  while [ "$SMTP_PORT" = "$POP_PORT" ] || [ "$SMTP_PORT" = "$HTTP_PORT" ]; do SMTP_PORT=$(free_port); done
  while [ "$POP_PORT" = "$HTTP_PORT" ]; do POP_PORT=$(free_port); done
  while [ "$POP3S_PORT" = "$POP_PORT" ] || [ "$POP3S_PORT" = "$HTTP_PORT" ] || [ "$POP3S_PORT" = "$SMTP_PORT" ]; do
    POP3S_PORT=$(free_port)
  done
  ONDRAL_URL="http://127.0.0.1:$HTTP_PORT/ondral"

  # ---- TLS: the setup's CA and the servers' certificate
  servers_make_tls "$d"

  # ---- POP3: Dovecot with the demo mailbox
  p="$d/pop"
  mkdir -p "$p"/{run,state,log,mail}
  chmod 755 "$p"
  printf '%s:{PLAIN}%s::::::\n' "$SERVERS_DEMO_USER" "$SERVERS_DEMO_PASS" > "$p/users"
  chmod 644 "$p/users"
  servers_write_dovecot_conf "$p" "$d/tls"
  servers_fill_mailbox "$d"
  dovecot -F -c "$p/dovecot.conf" < /dev/null > "$d/log/dovecot.out" 2>&1 &
  echo $! > "$d/pids/dovecot.pid"

  # ---- SMTP: STARTTLS, AUTH against the POP3 accounts, mail for the
  # demo user delivered into its Maildir, a copy of everything in sent/
  chmod 755 "$d/smtp"
  /usr/bin/python3 "$ONDRAL_ROOT/scripts/lib/smtp_peer.py" --port "$SMTP_PORT" --spool "$d/sent" \
    --users "$p/users" --require-auth --cert "$d/tls/cert.pem" --key "$d/tls/key.pem" \
    --maildir-user "$SERVERS_DEMO_USER" --maildir "$p/mail/$SERVERS_DEMO_USER" \
    < /dev/null > "$d/log/smtp.log" 2>&1 &
  echo $! > "$d/pids/smtp.pid"

  # ---- the CGI, its ini, templates and work area; lighttpd
  install -m 755 "$bin" "$d/cgi/ondral.cgi"
  servers_write_ini "$d"
  cp -r "$ONDRAL_ROOT/templates" "$d/templates"
  spell_words "$d/templates/words.dat"
  chmod -R a+rX "$d/templates" "$d/cgi"
  cp -r "$ONDRAL_ROOT/demo/remote/." "$d/htdocs/remote/"
  chmod -R a+rX "$d/htdocs"
  printf '<!DOCTYPE html><meta http-equiv="refresh" content="0; url=/ondral">\n' > "$d/htdocs/index.html"
  # Settings every new user starts with: five rows a card on a phone (a
  # card stays small), or what the caller gives.
  printf '%s\n' "${SERVERS_USER_DEFAULTS:-wml_page_size 5}" > "$d/work/default.dat"
  # The CGI runs as www-data: it owns the work area and its log.
  chown -R www-data:www-data "$d/work" "$d/log" "$d/upload"
  chmod 700 "$d/work"
  servers_write_lighttpd_conf "$d"
  lighttpd -tt -f "$d/lighttpd.conf"
  lighttpd -D -f "$d/lighttpd.conf" < /dev/null > "$d/log/lighttpd.out" 2>&1 &
  echo $! > "$d/pids/lighttpd.pid"

  # ---- the watchdog: stops the servers if this shell goes without
  # stopping them (killed by a time-out, say).
  (
    trap '' INT
    while kill -0 $$ 2>/dev/null; do sleep 1; done
    servers_stop_pids "$d"
  ) < /dev/null > /dev/null 2>&1 &
  echo $! > "$d/pids/watchdog"

  wait_port "$POP_PORT" "$(cat "$d/pids/dovecot.pid")" || { cat "$p/log/dovecot.log" "$d/log/dovecot.out" >&2; return 1; }
  wait_port "$POP3S_PORT" "$(cat "$d/pids/dovecot.pid")" || { cat "$p/log/dovecot.log" >&2; return 1; }
  wait_port "$SMTP_PORT" "$(cat "$d/pids/smtp.pid")" || { cat "$d/log/smtp.log" >&2; return 1; }
  wait_port "$HTTP_PORT" "$(cat "$d/pids/lighttpd.pid")" || { cat "$d/log/error.log" "$d/log/lighttpd.out" >&2; return 1; }
  cat > "$d/servers.env" <<EOT
ONDRAL_URL=$ONDRAL_URL
HTTP_PORT=$HTTP_PORT
POP_PORT=$POP_PORT
POP3S_PORT=$POP3S_PORT
SMTP_PORT=$SMTP_PORT
EOT
}

servers_sanitizer_reports() {
  grep -E -A40 'ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:' "$1/log/error.log" 2>/dev/null
}
