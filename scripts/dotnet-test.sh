#!/usr/bin/env bash
# Builds the .NET binding (bindings/dotnet -> Halvik.Daq.dll) with Mono's C# compiler and runs
# its tests against the shared library of a build: the simulator and the vx3600-emu program,
# the record layout against the header (as a C compiler sees it), and the example of
# docs/csharp.md compiled from the page. Ends with the runner's line "N passed, N failed".
# Usage: scripts/dotnet-test.sh [BUILD_DIR] [test name filters...]
#   BUILD_DIR defaults to build/default (configured with `cmake --preset default` when missing).
#   HALVIK_WRAPPER_STREAM_SECONDS sets the 38400 Hz streaming tests' length (3 s).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
[ $# -gt 0 ] && shift
case "$build" in /*) ;; *) build=$PWD/$build ;; esac
for tool in mcs mono cc; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "dotnet-test.sh: $tool not found; run: scripts/install-deps.sh build dotnet" >&2
    exit 1
  fi
done

[ -f "$build/CMakeCache.txt" ] || cmake --preset default >/dev/null
cmake --build "$build" --target halvik_daq vx3600-emu -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

out=$build/dotnet
rm -rf "$out"
mkdir -p "$out"
src=$root/bindings/dotnet
# -define:HALVIK_DAQ_SPAN: Mono has Span<T>; the .NET Framework builds leave it out.
mcs -nologo -warnaserror -target:library -define:HALVIK_DAQ_SPAN -out:"$out/Halvik.Daq.dll" \
  -resource:"$root/docs/messages.md,Halvik.Daq.messages.md" "$src"/src/*.cs
cp "$src/Halvik.Daq.dll.config" "$out/"
mcs -nologo -warnaserror -define:HALVIK_DAQ_SPAN -out:"$out/Halvik.Daq.Tests.exe" -r:"$out/Halvik.Daq.dll" "$src"/tests/*.cs
cc -std=c99 -Wall -Wextra -Werror -I "$root/include" "$src/tests/layout_probe.c" -o "$out/layout_probe"
"$out/layout_probe" >"$out/layout.txt"
cmake -DPAGE="$root/docs/csharp.md" -DLANGUAGE=csharp -DOUTPUT="$out/docs_example.cs" -P "$root/cmake/extract_example.cmake"
mcs -nologo -warnaserror -out:"$out/docs_example.exe" -r:"$out/Halvik.Daq.dll" "$out/docs_example.cs"

# Mono finds the library through the dllmap of Halvik.Daq.dll.config (libhalvik_daq.so.1) on
# the library path, as an installed application would.
export LD_LIBRARY_PATH=$build/src${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
export HALVIK_VX3600_EMU=$build/tools/vx3600-emu/vx3600-emu
export HALVIK_LAYOUT_FILE=$out/layout.txt
export HALVIK_DOC_EXAMPLE=$out/docs_example.exe
cd "$out"
exec mono --debug Halvik.Daq.Tests.exe "$@"
