# Shared by scripts/test and scripts/tarvelin: install what is missing, then build into build/.
# Sourced, not run. scripts/test builds everything (tests, benchmarks, their helper programs and
# npm tools); scripts/tarvelin builds only what running a graph needs: the console and the library.

TARVELIN_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TARVELIN_BUILD="${TARVELIN_BUILD:-$TARVELIN_ROOT/build}"

# Debian packages that building and running the console need (scripts/tarvelin).
TARVELIN_CONSOLE_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qtbase5-dev qtscript5-dev
  zlib1g-dev libminizip-dev libsnappy-dev libarchive-dev libcurl4-openssl-dev libcurl4
  unixodbc unixodbc-dev
)

# Debian packages the build and the tests need: the console's, then the tests' own.
TARVELIN_PACKAGES=(
  "${TARVELIN_CONSOLE_PACKAGES[@]}"
  libsqliteodbc
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 zip unzip gzip ncompress openssl nodejs npm util-linux strace
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# install_missing_packages [LIST]: the packages of the array named LIST (TARVELIN_PACKAGES by
# default) that are not installed yet.
install_missing_packages() {
  local -n wanted="${1:-TARVELIN_PACKAGES}"
  local missing=() p
  for p in "${wanted[@]}"; do
    # npm ships with some Node.js builds: a working command is enough.
    if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
    if [ "$p" = nodejs ] && command -v node >/dev/null 2>&1; then continue; fi
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing: ${missing[*]}"
    as_root apt-get update -q
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
  fi
}

# npm packages of the test tools (tests/tools/package.json, pinned by its lock file), installed
# into the build folder. Skipped when the installed set matches both files.
install_npm_tools() {
  local tools="$TARVELIN_ROOT/tests/tools" dir="$TARVELIN_BUILD/npm" want
  [ -f "$tools/package.json" ] || return 0
  want=$(cat "$tools/package.json" "$tools/package-lock.json" 2>/dev/null | sha256sum | cut -d' ' -f1)
  if [ -f "$dir/.installed" ] && [ "$(cat "$dir/.installed")" = "$want" ] && [ -d "$dir/node_modules" ]; then
    return 0
  fi
  echo "== installing npm test tools"
  mkdir -p "$dir"
  rm -f "$dir/.installed" "$dir/package-lock.json"
  cp "$tools/package.json" "$dir/"
  if [ -f "$tools/package-lock.json" ]; then
    cp "$tools/package-lock.json" "$dir/"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  else
    (cd "$dir" && npm install --no-audit --no-fund --loglevel=error)
  fi
  echo "$want" > "$dir/.installed"
}

# configure_tarvelin ON|OFF: creates build/ with the tests and benchmarks on or off. A build/
# that exists keeps its choice, except that ON turns them on in a build/ made without them.
configure_tarvelin() {
  local tests="$1"
  if [ ! -f "$TARVELIN_BUILD/build.ninja" ]; then
    echo "== configuring build/"
    cmake -S "$TARVELIN_ROOT" -B "$TARVELIN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTARVELIN_TESTS="$tests"
  elif [ "$tests" = ON ] && grep -q '^TARVELIN_TESTS:BOOL=OFF$' "$TARVELIN_BUILD/CMakeCache.txt" 2>/dev/null; then
    echo "== configuring build/ with the tests"
    cmake -S "$TARVELIN_ROOT" -B "$TARVELIN_BUILD" -DTARVELIN_TESTS=ON
  fi
}

# Everything: the library, the console, the tests, the benchmarks and their helpers.
build_tarvelin() {
  configure_tarvelin ON
  echo "== building"
  cmake --build "$TARVELIN_BUILD" -- -j "$(nproc)"
}

# The console and the library beside it, which is all a graph needs at run time.
build_console() {
  configure_tarvelin OFF
  echo "== building the console"
  cmake --build "$TARVELIN_BUILD" --target TarvelinConsole -- -j "$(nproc)"
}

tarvelin_setup() {
  install_missing_packages
  build_tarvelin
  install_npm_tools
}

tarvelin_console_setup() {
  install_missing_packages TARVELIN_CONSOLE_PACKAGES
  build_console
}
