#!/usr/bin/env bash
# run.sh ONDRAL_BINARY SHOTS_DIR - the browser tests.
#
# Starts the demo's servers (scripts/lib/servers.sh: Dovecot with the demo
# mailbox, aiosmtpd, lighttpd running a copy of ONDRAL_BINARY) on free
# ports in a temporary directory, runs browser.test.js in headless
# Chromium, then checks the WML pages at HTTP level (curl, and xmllint for
# well-formedness: every page from sign-in through the list and every
# message to sign-out). Screenshots go to SHOTS_DIR. Fails as well when
# the CGI reported an AddressSanitizer or UBSan error.
#
# Needs root, node with tests/browser/node_modules (npm ci), chromium,
# dovecot, lighttpd, aiosmtpd, openssl, wamerican, curl and xmllint. Without them it exits 77
# (skipped) - unless ONDRAL_BROWSER_REQUIRED is set (scripts/test sets it),
# then that is a failure. ONDRAL_KEEP_SERVERS=1 keeps the temporary
# directory (logs, work area) for a look afterwards.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../../scripts/lib/common.sh"
. "$ONDRAL_ROOT/scripts/lib/servers.sh"

[ $# -eq 2 ] || { echo "usage: $0 ONDRAL_BINARY SHOTS_DIR" >&2; exit 2; }
BIN=$(realpath "$1")
SHOTS=$(realpath -m "$2")

unavailable() {
  if [ -n "${ONDRAL_BROWSER_REQUIRED:-}" ]; then
    echo "browser tests cannot run: $*" >&2
    exit 1
  fi
  echo "browser tests skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || unavailable "they need root (Dovecot reads mail as 'mail', lighttpd runs the CGI as www-data)"
CHROMIUM=${CHROMIUM:-/usr/bin/chromium}
[ -x "$CHROMIUM" ] || unavailable "no $CHROMIUM (apt-get install chromium)"
for tool in node dovecot lighttpd curl xmllint; do
  command -v "$tool" > /dev/null || unavailable "no $tool"
done
/usr/bin/python3 -c 'import aiosmtpd' 2> /dev/null || unavailable "no aiosmtpd (apt-get install python3-aiosmtpd)"
command -v openssl > /dev/null || unavailable "no openssl (apt-get install openssl)"
[ -f /usr/share/dict/american-english ] || unavailable "no word list for the spell checker (apt-get install wamerican)"
[ -f "$HERE/node_modules/playwright-core/package.json" ] || unavailable "no playwright-core (cd tests/browser && npm ci)"

D=$(mktemp -d "${TMPDIR:-/tmp}/ondral-browser-XXXXXX")
cleanup() {
  servers_stop "$D"
  if [ -n "${ONDRAL_KEEP_SERVERS:-}" ]; then echo "kept: $D"; else rm -rf "$D"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The CGI is the build under test (with the sanitizers in CI): a report
# ends the request, and this script looks for reports at the end.
export SERVERS_CGI_ENV="ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# The HTML mail's outside pictures point at the test's own server.
WATCH_PORT=$(free_port)
export SERVERS_REMOTE_BASE="http://127.0.0.1:$WATCH_PORT"
# New mail may be checked for again at once (the demo waits 200 s).
export SERVERS_INI_EXTRA="fetch_min 0"
# Eight rows a page (the demo has 50): the mailbox makes three pages to
# walk through; five a WML card, as in the demo.
export SERVERS_USER_DEFAULTS=$'page_size 8\nwml_page_size 5'
servers_start "$D" "$BIN"
mkdir -p "$SHOTS"
rm -f "$SHOTS"/failed-*.png
echo "servers up: $ONDRAL_URL (POP3 $POP_PORT, SMTP $SMTP_PORT)"

# ------------------------------------------------------------ WML pages
WAP="http://wap.localhost:$HTTP_PORT/ondral"
JAR="$D/wap-cookies"
wml_fail=0
wml_get() {  # wml_get WHAT URL [curl args...] - fetches a WML page into $D/wml.out
  local what=$1 url=$2 type
  shift 2
  type=$(curl -sS --resolve "wap.localhost:$HTTP_PORT:127.0.0.1" -b "$JAR" -c "$JAR" \
    -o "$D/wml.out" -w '%{content_type}' "$@" "$url") || { echo "FAIL wml $what: no answer"; wml_fail=1; return 1; }
  if [[ "$type" != text/vnd.wap.wml* ]]; then
    echo "FAIL wml $what: content type '$type'"
    wml_fail=1
  fi
  if ! xmllint --noout --nonet "$D/wml.out" 2> "$D/wml.err"; then
    echo "FAIL wml $what: not well-formed XML ($url)"
    sed 's/^/     /' "$D/wml.err" | head -20
    wml_fail=1
    return 1
  fi
  # An old phone takes a deck of up to 1,400 bytes.
  local size
  size=$(wc -c < "$D/wml.out")
  if [ "$size" -ge 1400 ]; then
    echo "FAIL wml $what: $size bytes, a phone takes less than 1400 ($url)"
    wml_fail=1
  fi
  # An error or notice line reads as a line: no stray "#".
  if grep -q '#<br/>' "$D/wml.out"; then
    echo "FAIL wml $what: a stray '#' ($url)"
    wml_fail=1
  fi
}
wml_links() {  # the addresses of the links on the last page that match $1
  grep -o 'href="[^"]*"' "$D/wml.out" | sed 's/^href="//; s/"$//; s/&amp;/\&/g' | grep -E "$1" || true
}
wml_checks() {
  local tcode tok url n=0 guard next more part parts=0 page
  wml_get "sign-in page" "$WAP" || return
  grep -q '<card' "$D/wml.out" || { echo "FAIL wml sign-in page: no card"; wml_fail=1; }
  tcode=$(grep -o 'name="tcode" value="[^"]*"' "$D/wml.out" | sed 's/.*value="//; s/"$//' || true)
  wml_get "after sign-in" "$WAP" --data-urlencode cmd=login --data-urlencode "tcode=$tcode" \
    --data-urlencode "user=$SERVERS_DEMO_USER" --data-urlencode "pass=$SERVERS_DEMO_PASS" || return
  # The session lives in the cookie: no address carries the token; the
  # forms carry it in their posted body.
  if grep -q 'utoken=[^&"]' "$D/wml.out"; then echo "FAIL wml: a session token in an address"; wml_fail=1; fi
  grep -q '>Menu</a>' "$D/wml.out" || { echo "FAIL wml: no menu after sign-in"; wml_fail=1; }
  wml_get "menu" "$WAP?cmd=menubar" || return
  tok=$(grep -o 'name="utoken" value="[^"]*"' "$D/wml.out" | head -1 | sed 's/.*value="//; s/"$//' || true)
  [ -n "$tok" ] || { echo "FAIL wml: no session token in the menu's forms after sign-in"; wml_fail=1; return; }
  # The list, page after page, and every message on it.
  url="http://wap.localhost:$HTTP_PORT/ondral?cmd=list&fld=0"
  for guard in $(seq 1 10); do
    wml_get "list page $guard" "$url" || return
    cp "$D/wml.out" "$D/wml.list"
    next=$(wml_links 'cmd=list&.*upto=' | tail -1)
    for item in $(wml_links 'cmd=item&'); do
      n=$((n + 1))
      for page in itemact itemmove; do
        wml_get "message $item, $page" "http://wap.localhost:$HTTP_PORT$item&page=$page" || true
      done
      wml_get "message $item" "http://wap.localhost:$HTTP_PORT$item" || continue
      # A long message: every card of it, by Next part.
      for part in $(seq 2 40); do
        grep -q '>Next part</a>' "$D/wml.out" || break
        more=$(grep -o '<a href="[^"]*">Next part</a>' "$D/wml.out" | sed 's/^<a href="//; s/">Next part<\/a>$//; s/&amp;/\&/g')
        wml_get "message $item, part $part" "http://wap.localhost:$HTTP_PORT$more" || break
        parts=$((parts + 1))
      done
    done
    # The "Older" link is the last list link on the page.
    grep -q '>Older</a>' "$D/wml.list" || break
    url="http://wap.localhost:$HTTP_PORT$next"
  done
  [ "$n" -ge 21 ] || { echo "FAIL wml: only $n messages linked from the list pages"; wml_fail=1; }
  # The search form's results, and a result opened.
  for guard in 1 2 3 4 5; do
    wml_get "search" "http://wap.localhost:$HTTP_PORT/ondral?cmd=search&q=server&fld=all" || return
    grep -q 'Building the index' "$D/wml.out" || break
  done
  grep -q 'name="q"' "$D/wml.out" || { echo "FAIL wml: no search field on the search page"; wml_fail=1; }
  hit=$(wml_links 'cmd=item&' | head -1)
  if [ -n "$hit" ]; then
    wml_get "search result" "http://wap.localhost:$HTTP_PORT$hit" || true
  else
    echo "FAIL wml: the search found nothing"; wml_fail=1
  fi
  wml_get "sign-out" "$WAP" --data-urlencode cmd=logout --data-urlencode "utoken=$tok" || return
  grep -qi 'signed out' "$D/wml.out" || { echo "FAIL wml: sign-out did not end the session"; wml_fail=1; }
  [ "$parts" -ge 2 ] || { echo "FAIL wml: no message came in more than one card"; wml_fail=1; }
  [ "$wml_fail" -ne 0 ] || echo "ok   WML pages: sign-in, list pages, $n messages ($parts further cards), search and sign-out are well-formed and under 1400 bytes"
}

# ------------------------------------------------------------ run
status=0
SECONDS=0
ONDRAL_URL=$ONDRAL_URL WATCH_PORT=$WATCH_PORT SHOTS_DIR=$SHOTS CHROMIUM=$CHROMIUM \
  MAILBOX_DIR="$ONDRAL_ROOT/demo/mailbox" REMOTE_DIR="$ONDRAL_ROOT/demo/remote" \
  MAILDIR="$D/pop/mail/$SERVERS_DEMO_USER" \
  DEMO_USER=$SERVERS_DEMO_USER DEMO_PASS=$SERVERS_DEMO_PASS \
  node "$HERE/browser.test.js" || status=1
echo "browser steps took ${SECONDS}s"
wml_checks || wml_fail=1
[ "$wml_fail" -eq 0 ] || status=1

if reports=$(servers_sanitizer_reports "$D"); then
  echo "FAIL the CGI reported sanitizer errors:"
  echo "$reports"
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "--- ondral.log (last lines)"
  tail -40 "$D/log/ondral.log" 2> /dev/null || true
  echo "--- lighttpd error.log (last lines)"
  tail -20 "$D/log/error.log" 2> /dev/null || true
fi
exit "$status"
