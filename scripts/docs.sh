#!/usr/bin/env bash
# Builds the SDK's site into build/docs: the user guide (docs/*.md), the C reference from
# include/halvik_daq.h (Doxygen, rendered by Breathe), the Python reference from the package's
# docstrings (autodoc) and the command-line reference from the tools' own --help. Any warning of
# Doxygen or Sphinx fails it. The tools are taken from build/default or build/release when built
# there (HALVIK_DOCS_BUILD names another build folder), else built with the release preset.
# Usage: scripts/docs.sh            then open build/docs/index.html
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh" docs

programs=(tools/halvik-daq/halvik-daq tools/vx3600-emu/vx3600-emu tools/vx3600-maint/vx3600-maint)
has_tools() { local p; for p in "${programs[@]}"; do [ -x "$1/$p" ] || return 1; done; }
tools_dir=${HALVIK_DOCS_BUILD:-}
if [ -z "$tools_dir" ]; then
  for candidate in build/default build/release; do
    if has_tools "$candidate"; then tools_dir=$candidate; break; fi
  done
fi
if [ -z "$tools_dir" ]; then
  "$root/scripts/install-deps.sh" build
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" --target halvik-daq vx3600-emu vx3600-maint >/dev/null
  tools_dir=build/release
fi
has_tools "$tools_dir" || { echo "docs: $tools_dir lacks the tools (${programs[*]})" >&2; exit 1; }

rm -rf build/doxygen build/docs build/docs-doctrees
mkdir -p build/doxygen
(cd docs && HALVIK_DOXYGEN_OUT="$root/build/doxygen" doxygen Doxyfile)

HALVIK_DOXYGEN_XML="$root/build/doxygen/xml" HALVIK_TOOLS_DIR="$root/$tools_dir" \
  /usr/bin/python3 -m sphinx -W --keep-going -q -b html -d build/docs-doctrees docs build/docs
echo "docs: build/docs/index.html"
