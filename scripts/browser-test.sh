#!/usr/bin/env bash
# The live view of `halvik-daq serve` in Debian's Chromium, headless, driven by playwright-core
# (tools/halvik-daq/tests/browser/serve.test.mjs), against the simulator and vx3600-emu: the value
# updates, the plot draws, tare, a recording checked with h5py, an unplug, the token. Builds the
# two programs in the default preset when needed. The screenshots of the run go into
# build/default/browser-tests/ (serve-live-view.png, serve-unplugged.png).
# Environment: HALVIK_BROWSER_BUILD  build folder (default build/default)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${HALVIK_BROWSER_BUILD:-$root/build/default}
cd "$root"
"$root/scripts/install-deps.sh" build browser

[ -f "$build/CMakeCache.txt" ] || cmake --preset default -B "$build" >/dev/null
cmake --build "$build" --target halvik-daq vx3600-emu -j"$(nproc 2>/dev/null || echo 2)" >/dev/null
tool="$build/tools/halvik-daq/halvik-daq"
if "$tool" serve --help | grep -q "not in this build"; then
  echo "browser-test: this halvik-daq was built without serve (civetweb or HDF5 missing)" >&2
  exit 1
fi

export HALVIK_DAQ_TOOL="$tool"
export HALVIK_VX3600_EMU="$build/tools/vx3600-emu/vx3600-emu"
export HALVIK_BROWSER_ARTIFACTS="$build/browser-tests"
export HALVIK_CHROMIUM=${HALVIK_CHROMIUM:-/usr/bin/chromium}
export HALVIK_SYSTEM_PYTHON=/usr/bin/python3
cd "$root/tools/halvik-daq/tests/browser"
node --test
