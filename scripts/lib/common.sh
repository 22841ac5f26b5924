# common.sh - shared by the project's scripts: package installation and builds.
# Sourced, not run.

ONDRAL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Packages that building needs.
ONDRAL_BUILD_PKGS="cmake g++ ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev libgumbo-dev libssl-dev libcrypt-dev libsqlite3-dev"
# Packages that the tests add: the fuzzers (clang with libFuzzer), the
# real servers the end-to-end tests talk to, the browser the browser tests
# drive (with curl and xmllint for the WML pages), the word list the spell
# checker's site list is made from, and clang-format and clang-tidy for
# scripts/lint.
ONDRAL_TEST_PKGS="clang libclang-rt-14-dev lighttpd curl dovecot-core dovecot-pop3d poppassd python3-aiosmtpd openssl chromium libxml2-utils wamerican clang-format clang-tidy"
# Packages that running the demo adds (scripts/lib/servers.sh).
ONDRAL_DEMO_PKGS="lighttpd curl dovecot-core dovecot-pop3d python3-aiosmtpd openssl wamerican"

# spell_words DEST - the spell checker's site list made from Debian's
# wamerican: lower-cased, one word a line, in byte order, each word once
# (the order the program looks words up in; it sorts a list that is not).
spell_words() {
  LC_ALL=C tr 'A-Z' 'a-z' < /usr/share/dict/american-english | LC_ALL=C sort -u > "$1"
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# install_pkgs PKG... - installs the Debian packages that are missing (quick
# when they are all there already).
install_pkgs() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# install_node - node and npm from Debian's packages, only when there is no
# node at all (a newer one installed otherwise is kept).
install_node() {
  command -v node > /dev/null && command -v npm > /dev/null && return 0
  install_pkgs nodejs npm
}

# browser_test_deps - the browser tests' npm packages (tests/browser,
# pinned by its package-lock.json): npm ci when what is installed is not
# the locked version.
browser_test_deps() {
  local dir="$ONDRAL_ROOT/tests/browser" want have
  install_node
  want=$(cd "$dir" && node -p "require('./package-lock.json').packages['node_modules/playwright-core'].version")
  have=$(cd "$dir" && node -p "require('./node_modules/playwright-core/package.json').version" 2>/dev/null || true)
  [ "$want" = "$have" ] && return 0
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
}

# build DIR [cmake options...] - configures (once) and builds with Ninja:
# everything, or only the targets ONDRAL_BUILD_TARGETS names.
build() {
  local dir=$1; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ONDRAL_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  fi
  # shellcheck disable=SC2086 # the names are separate words
  cmake --build "$dir" -j "$(nproc)" ${ONDRAL_BUILD_TARGETS:+--target $ONDRAL_BUILD_TARGETS}
}

# free_port - a TCP port on 127.0.0.1 that nothing listens on.
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$(( (RANDOM % 20000) + 20000 ))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return 0; }
  done
  return 1
}

# wait_port PORT [PID] [SECONDS] - until 127.0.0.1:PORT accepts connections.
wait_port() {
  local port=$1 pid=${2:-} t=${3:-15}
  local end=$((SECONDS + t))
  until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then echo "process $pid died" >&2; return 1; fi
    if [ $SECONDS -ge $end ]; then echo "port $port not up after ${t}s" >&2; return 1; fi
    sleep 0.05
  done
}
