#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, when missing.
# Usage: scripts/install-deps.sh [group...]   groups: build (default), test, fuzz, python, windows,
#   valgrind, tools-test, docs, dotnet, browser. build is what the library and the tools need; test
#   adds GoogleTest and Google Benchmark for the test suites and benchmarks; tools-test what the
#   tool's end-to-end tests run with; browser what the live view's tests in Chromium run with
#   (Debian's Chromium, Node.js with npm, and the test folder's npm packages from its lock file).
set -euo pipefail

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(build)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
browser_npm=0

packages=()
for g in "${groups[@]}"; do
  case "$g" in
    # libhdf5-dev: HDF5's C library, for `halvik-daq record`; libcivetweb-dev: the web server of
    # `halvik-daq serve`.
    build)   packages+=(cmake g++ make pkg-config binutils libhdf5-dev libcivetweb-dev) ;;
    test)    packages+=(libgtest-dev libgmock-dev libbenchmark-dev) ;;
    fuzz)    packages+=(clang libclang-rt-14-dev) ;;
    # matplotlib for examples/live_plot.py, pandas for to_dataframe() and the CSV examples, h5py
    # for load() of the files of `halvik-daq record`; pytest-asyncio runs the tests of
    # Device.stream(), mypy checks the package's type hints.
    python)  packages+=(python3 python3-pytest python3-numpy python3-venv python3-pip python3-matplotlib python3-pandas python3-h5py
                        python3-pytest-asyncio python3-mypy) ;;
    windows) packages+=(g++-mingw-w64-x86-64-posix wine64) ;;
    valgrind) packages+=(valgrind) ;;
    # What the halvik-daq tests run with: h5py reads the recordings, tmux drives `monitor`.
    tools-test) packages+=(python3 python3-pytest python3-numpy python3-h5py tmux) ;;
    # The site (scripts/docs.sh): Doxygen for the C reference, Sphinx with Markdown pages, the C
    # reference's bridge and the theme; NumPy, which the Python package imports for its reference.
    docs)    packages+=(doxygen python3-sphinx python3-myst-parser python3-breathe furo python3-numpy) ;;
    # Mono's C# compiler and runtime (mono-mcs pulls mono-runtime and the core class libraries),
    # for the .NET binding and its tests.
    dotnet) packages+=(mono-mcs mono-runtime) ;;
    # Chromium drives the live page; a CJK font shows the library's Chinese texts in screenshots.
    # npm only where no Node.js with its own npm is installed (NodeSource's nodejs bundles it).
    browser)
      packages+=(chromium fonts-wqy-microhei python3 python3-numpy python3-h5py)
      command -v node >/dev/null 2>&1 || packages+=(nodejs)
      command -v npm >/dev/null 2>&1 || packages+=(npm)
      browser_npm=1 ;;
    *) echo "install-deps: unknown group '$g'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -ne 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]} (run as root, or install them)" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The browser tests' npm packages, exactly as locked (playwright-core drives the installed
# Chromium; it downloads no browser).
if [ "$browser_npm" -eq 1 ]; then
  tests="$root/tools/halvik-daq/tests/browser"
  if [ ! -d "$tests/node_modules/playwright-core" ] || [ "$tests/package-lock.json" -nt "$tests/node_modules" ]; then
    echo "install-deps: npm ci in tools/halvik-daq/tests/browser"
    (cd "$tests" && npm ci --no-audit --no-fund >/dev/null)
  fi
fi
