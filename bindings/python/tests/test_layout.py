"""The ctypes records must match the C header's layout byte for byte."""

import ctypes
import re
import shutil
import subprocess

import numpy as np
import pytest

import halvik_daq
from halvik_daq import _structs

RECORDS = _structs.RECORDS


_KINDS = {
    ctypes.c_int8: "i8", ctypes.c_uint8: "u8", ctypes.c_int16: "i16", ctypes.c_uint16: "u16",
    ctypes.c_int32: "i32", ctypes.c_uint32: "u32", ctypes.c_int64: "i64", ctypes.c_uint64: "u64",
    ctypes.c_double: "f64", ctypes.c_char: "char",
}


def _kind(ctype):
    """Type name of a field as the C probe prints it; arrays decay to
    pointers to their element."""
    if issubclass(ctype, ctypes.Array):
        return _KINDS[ctype._type_] + "*"
    return _KINDS[ctype]


# C11 _Generic gives the same names for the header's fields, so signedness
# and integer-versus-floating drift show, not only size drift.
_GENERIC = """#define KIND(x) _Generic((x), int8_t: "i8", uint8_t: "u8", int16_t: "i16", uint16_t: "u16", \\
  int32_t: "i32", uint32_t: "u32", int64_t: "i64", uint64_t: "u64", double: "f64", char: "char", \\
  char*: "char*", uint8_t*: "u8*", default: "other")"""


def _ctypes_layout():
    """(record, field) -> (offset, size, kind), and record -> size."""
    fields, sizes = {}, {}
    for name, cls in RECORDS.items():
        sizes[name] = ctypes.sizeof(cls)
        for field, ctype in cls._fields_:
            descriptor = getattr(cls, field)
            fields[(name, field)] = (descriptor.offset, descriptor.size, _kind(ctype))
    return fields, sizes


def test_layout_matches_a_program_compiled_against_the_header(header, tmp_path):
    cc = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if cc is None:
        pytest.skip("no C compiler to compile the layout probe")
    fields, sizes = _ctypes_layout()
    lines = ["#include <stdio.h>", "#include <stddef.h>", '#include "halvik_daq.h"', _GENERIC,
"int main(void) {"]
    for name in RECORDS:
        lines.append(f'  printf("{name} - %zu 0 -\\n", sizeof({name}));')
    for name, field in fields:
        lines.append(
            f'  printf("{name} {field} %zu %zu %s\\n", offsetof({name}, {field}), '
            f"sizeof((({name}*)0)->{field}), KIND((({name}*)0)->{field}));"
        )
    lines += ["  return 0;", "}"]
    source = tmp_path / "probe.c"
    source.write_text("\n".join(lines) + "\n")
    exe = tmp_path / "probe"
    build = subprocess.run(
        [cc, "-std=c11", "-Wall", "-Werror", "-I", str(header.parent), str(source), "-o", str(exe)],
        capture_output=True,
        text=True,
    )
    # A field the header renamed or removed fails here.
    assert build.returncode == 0, build.stderr
    out = subprocess.run([str(exe)], capture_output=True, text=True, check=True).stdout
    c_fields, c_sizes = {}, {}
    for line in out.splitlines():
        name, field, a, b, kind = line.split()
        if field == "-":
            c_sizes[name] = int(a)
        else:
            c_fields[(name, field)] = (int(a), int(b), kind)
    assert sizes == c_sizes
    assert fields == c_fields


def test_layout_matches_the_static_assertions_of_the_header(header):
    text = header.read_text(encoding="utf-8")
    asserted_sizes = {m[0]: int(m[1]) for m in re.findall(r"sizeof\((HalvikDaq\w+)\)\s*==\s*(\d+)", text)}
    asserted_offsets = {
        (m[0], m[1]): int(m[2]) for m in re.findall(r"offsetof\((HalvikDaq\w+),\s*(\w+)\)\s*==\s*(\d+)", text)
    }
    fields, sizes = _ctypes_layout()
    # Every record of the header is mirrored, and every asserted field too.
    assert set(RECORDS) == {n for n in asserted_sizes if n in RECORDS} == {n for n, _ in asserted_offsets}
    for name in RECORDS:
        assert sizes[name] == asserted_sizes[name], name
    for key, offset in asserted_offsets.items():
        assert key in fields, f"{key} is asserted in the header but not mirrored"
        assert fields[key][0] == offset, key
    # And every mirrored field is one the header asserts.
    assert set(fields) == set(asserted_offsets)


def test_the_numpy_sample_dtype_matches_the_sample_record():
    cls = _structs.HalvikDaqSample
    dt = halvik_daq.SAMPLE_DTYPE
    assert dt.itemsize == ctypes.sizeof(cls)
    assert dt.names == tuple(f for f, _ in cls._fields_)
    for field, _ in cls._fields_:
        assert dt.fields[field][1] == getattr(cls, field).offset
        assert dt.fields[field][0].itemsize == getattr(cls, field).size
    assert dt["raw"] == np.dtype("<i4") and dt["flags"] == np.dtype("<u4")


def test_status_codes_scaling_modes_flags_and_constants_match_the_header(header):
    text = header.read_text(encoding="utf-8")
    statuses = {m[0]: int(m[1]) for m in re.findall(r"HALVIK_DAQ_(?:ERROR_)?(\w+) = (-?\d+)", text)
                if not m[0].startswith("SCALING_")}
    modes = {m[0]: int(m[1]) for m in re.findall(r"HALVIK_DAQ_SCALING_(\w+) = (\d+)", text)}
    flags = {m[0]: int(m[1], 16) for m in re.findall(r"#define HALVIK_DAQ_FLAG_(\w+) (0x[0-9A-Fa-f]+)u", text)}
    defines = {m[0]: int(m[1]) for m in re.findall(r"#define HALVIK_DAQ_(\w+) (\d+)u\b", text)}
    assert statuses == {s.name: s.value for s in halvik_daq.Status}
    assert modes == {m.name: m.value for m in halvik_daq.ScalingMode}
    assert flags == {f.name: f.value for f in halvik_daq.Flag}
    assert defines["BUFFER_CAPACITY"] == halvik_daq.BUFFER_CAPACITY
    assert defines["TEDS_RESULT_UNSUPPORTED"] == halvik_daq.TEDS_RESULT_UNSUPPORTED
    assert defines["ABI_VERSION"] == halvik_daq._library.ABI_VERSION
