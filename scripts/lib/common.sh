# common.sh - shared by the project's scripts: package installation and builds.
# Sourced, not run.

ONDRAL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Packages that building needs.
ONDRAL_BUILD_PKGS="cmake g++ ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev libgumbo-dev"
# Packages that the tests add: the fuzzers (clang with libFuzzer) and the
# real servers the end-to-end tests talk to.
ONDRAL_TEST_PKGS="clang libclang-rt-14-dev lighttpd curl dovecot-core dovecot-pop3d openssl"
# Packages that running the demo adds.
ONDRAL_DEMO_PKGS="lighttpd curl"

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

# build DIR [cmake options...] - configures (once) and builds with Ninja.
build() {
  local dir=$1; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ONDRAL_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  fi
  cmake --build "$dir" -j "$(nproc)"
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
