#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, when missing.
# Usage: scripts/install-deps.sh [group...]   groups: build (default), test, fuzz, python, windows,
#   valgrind, tools-test, docs, dotnet. build is what the library and the tools need; test adds GoogleTest and
#   Google Benchmark for the test suites and benchmarks; tools-test what the tool's end-to-end
#   tests run with.
set -euo pipefail

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(build)

packages=()
for g in "${groups[@]}"; do
  case "$g" in
    # libhdf5-dev: HDF5's C library, for `halvik-daq record`.
    build)   packages+=(cmake g++ make pkg-config binutils libhdf5-dev) ;;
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
    *) echo "install-deps: unknown group '$g'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root, or install them)" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
