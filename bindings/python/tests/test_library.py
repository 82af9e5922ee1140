"""Finding and loading the shared library, and the session-free calls."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import halvik_daq
from halvik_daq import _library

SHOW = "import halvik_daq as h; print(h.library_path()); print(h.library_origin())"


def run_python(code, **env_changes):
    env = dict(os.environ)
    env.pop("HALVIK_DAQ_LIBRARY", None)
    env.update(env_changes)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)


def test_tests_run_against_the_installed_package():
    site = os.environ.get("HALVIK_DAQ_TEST_SITE")
    if not site:
        pytest.skip("not run by scripts/python-test.sh (HALVIK_DAQ_TEST_SITE unset)")
    assert Path(halvik_daq.__file__).resolve().is_relative_to(Path(site).resolve())


def test_the_library_shipped_in_the_package_is_used_by_default():
    out = run_python(SHOW)
    assert out.returncode == 0, out.stderr
    path, origin = out.stdout.split()
    assert origin == "package"
    assert Path(path).parent == Path(halvik_daq.__file__).resolve().parent


def test_the_environment_variable_chooses_the_library(tmp_path):
    chosen = tmp_path / "libchosen.so"
    shutil.copy(halvik_daq.library_path(), chosen)
    out = run_python(SHOW, HALVIK_DAQ_LIBRARY=str(chosen))
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [str(chosen.resolve()), "environment"]


@pytest.mark.parametrize(
    "make_path, reason",
    [
        (lambda tmp: tmp / "missing.so", "cannot be loaded"),
        (lambda tmp: Path(_some_other_library()), "not a halvik_daq library"),
    ],
    ids=["missing file", "another library"],
)
def test_a_bad_environment_variable_is_an_error_not_a_fallback(tmp_path, make_path, reason):
    path = make_path(tmp_path)
    code = (
        "import halvik_daq as h\n"
        "try:\n    h.library_path()\n"
        "except h.LibraryError as e:\n    print('ERR', e)\n"
        "else:\n    print('LOADED', h.library_path())\n"
    )
    out = run_python(code, HALVIK_DAQ_LIBRARY=str(path))
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("ERR"), out.stdout
    assert "HALVIK_DAQ_LIBRARY" in out.stdout and str(path) in out.stdout and reason in out.stdout


def _some_other_library():
    import ctypes.util

    name = ctypes.util.find_library("m") or "libm.so.6"
    return name


def test_versions(header):
    written = re.search(r'^#define HALVIK_DAQ_SDK_VERSION "([^"]+)"$', header.read_text(encoding="utf-8"), re.M)
    assert written, "the header defines no HALVIK_DAQ_SDK_VERSION"
    assert halvik_daq.sdk_version() == written[1] == halvik_daq.__version__
    assert halvik_daq.abi_version() == 1


def test_converter_rate_table():
    assert halvik_daq.supported_rates() == (
        2.5, 5, 10, 20, 50, 60, 100, 400, 1200, 2400, 4800, 7200, 14400, 19200, 38400,
    )


def test_unit_symbols_and_codes():
    assert halvik_daq.unit_symbol(4) == "N"
    assert halvik_daq.unit_symbol(255) == ""
    assert halvik_daq.unit_code("N") == 4
    symbols = {c: halvik_daq.unit_symbol(c) for c in range(256)}
    named = {c: s for c, s in symbols.items() if s}
    assert len(named) > 10
    for code, symbol in named.items():
        assert symbols[halvik_daq.unit_code(symbol)] == symbol
    with pytest.raises(halvik_daq.InvalidArgumentError):
        halvik_daq.unit_symbol(256)
    with pytest.raises(halvik_daq.InvalidArgumentError):
        halvik_daq.unit_code("no such unit")


def _header_functions(header):
    """name -> parameter count of every function the header exports."""
    text = re.sub(r"/\*.*?\*/", "", header.read_text(encoding="utf-8"), flags=re.S)
    found = {}
    for m in re.finditer(r"HALVIK_DAQ_API\s+[^;]*?\b(halvik_daq_\w+)\s*\(([^)]*)\)\s*;", text):
        params = m.group(2).strip()
        found[m.group(1)] = 0 if params in ("", "void") else params.count(",") + 1
    return found


def test_the_bindings_cover_every_exported_function_with_its_arity(header):
    declared = _header_functions(header)
    assert len(declared) == 31
    bound = {name: len(argtypes) for name, (_, argtypes) in _library._PROTOTYPES.items()}
    assert bound == declared


def test_the_packaged_library_exports_every_function():
    api = _library.api()
    assert api.missing_functions() == []
