#!/usr/bin/env python3
"""Writes the halvik_daq wheel with the standard library only (no network,
no setuptools): the package sources, the shared library inside the package,
and the dist-info files with a correct RECORD.

Usage: build_wheel.py --library PATH [--out DIR] [--plat-tag TAG]

The wheel is tagged py3-none-<platform>: the Python code is version
independent (ctypes, no compiled extension), but the library it carries is
built for one platform.
"""

import argparse
import base64
import ctypes
import hashlib
import io
import os
import re
import sys
import sysconfig
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
PACKAGE = "halvik_daq"
SOURCE = HERE / "src" / PACKAGE
# The meanings of the library's texts travel with the package (halvik_daq/_meanings.py).
MESSAGES_PAGE = HERE.parents[1] / "docs" / "messages.md"
# The SDK's version is written once, in the public header; the wheel's halvik_daq/_version.py
# carries it written out.
HEADER = HERE.parents[1] / "include" / "halvik_daq.h"
# Fixed time stamps make the wheel reproducible (zip cannot store times
# before 1980).
EPOCH = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))


def package_version():
    text = HEADER.read_text(encoding="utf-8")
    m = re.search(r'^#define HALVIK_DAQ_SDK_VERSION "([0-9]+\.[0-9]+\.[0-9]+)"$', text, re.M)
    if not m:
        sys.exit(f"build_wheel: no HALVIK_DAQ_SDK_VERSION in {HEADER}")
    return m.group(1)


def version_module(version):
    return (
        '"""The package\'s version, which is the SDK\'s (HALVIK_DAQ_SDK_VERSION of halvik_daq.h)."""\n\n'
        f'__version__ = "{version}"\n'
    )


def host_plat_tag():
    return re.sub(r"[^A-Za-z0-9_]", "_", sysconfig.get_platform())


def library_name(plat):
    if plat.startswith("win"):
        return "halvik_daq.dll"
    if plat.startswith("macosx"):
        return "libhalvik_daq.dylib"
    return "libhalvik_daq.so"


def check_library(path, version):
    """The library must be the SDK's and of the package's version."""
    lib = ctypes.CDLL(str(path))
    lib.halvik_daq_sdk_version.restype = ctypes.c_char_p
    lib.halvik_daq_abi_version.restype = ctypes.c_uint32
    sdk = lib.halvik_daq_sdk_version().decode()
    if sdk != version:
        sys.exit(f"build_wheel: {path} is version {sdk}, the package {version}")
    if lib.halvik_daq_abi_version() != 1:
        sys.exit(f"build_wheel: {path} has an unexpected binary interface version")


def metadata(version):
    readme = HERE / "README.md"
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {PACKAGE}",
        f"Version: {version}",
        "Summary: Python interface of the HALVIK VX3600 data-acquisition SDK (NumPy arrays, exceptions)",
        "Author: HALVIK",
        "License: Proprietary",
        "Requires-Python: >=3.8",
        "Requires-Dist: numpy",
        "Provides-Extra: plot",
        'Requires-Dist: matplotlib ; extra == "plot"',
        "Provides-Extra: hdf5",
        'Requires-Dist: h5py ; extra == "hdf5"',
        'Requires-Dist: pandas ; extra == "hdf5"',
        "Classifier: Programming Language :: Python :: 3",
        "Classifier: Topic :: Scientific/Engineering",
    ]
    body = ""
    if readme.is_file():
        lines.append("Description-Content-Type: text/markdown")
        body = "\n" + readme.read_text(encoding="utf-8")
    return "\n".join(lines) + "\n" + body


def record_hash(data):
    digest = hashlib.sha256(data).digest()
    return "sha256=" + base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--library", required=True, help="the shared library to ship inside the package")
    ap.add_argument("--out", default=".", help="folder for the wheel")
    ap.add_argument("--plat-tag", default=None, help="platform tag (default: this machine's)")
    args = ap.parse_args()

    version = package_version()
    plat = args.plat_tag or host_plat_tag()
    library = Path(args.library).resolve()
    if not library.is_file():
        sys.exit(f"build_wheel: no library at {args.library}")
    if plat == host_plat_tag():
        check_library(library, version)

    dist_info = f"{PACKAGE}-{version}.dist-info"
    files = []  # (archive name, bytes, executable)
    for src in sorted(SOURCE.iterdir()):
        if src.name == "_version.py":
            files.append((f"{PACKAGE}/{src.name}", version_module(version).encode("utf-8"), False))
        elif src.suffix == ".py" or src.name == "py.typed":
            files.append((f"{PACKAGE}/{src.name}", src.read_bytes(), False))
    if not MESSAGES_PAGE.is_file():
        sys.exit(f"build_wheel: {MESSAGES_PAGE} is missing")
    files.append((f"{PACKAGE}/messages.md", MESSAGES_PAGE.read_bytes(), False))
    files.append((f"{PACKAGE}/{library_name(plat)}", library.read_bytes(), True))
    files.append((f"{dist_info}/METADATA", metadata(version).encode("utf-8"), False))
    wheel_text = (
        "Wheel-Version: 1.0\n"
        "Generator: halvik_daq build_wheel.py\n"
        "Root-Is-Purelib: false\n"
        f"Tag: py3-none-{plat}\n"
    )
    files.append((f"{dist_info}/WHEEL", wheel_text.encode(), False))
    files.append((f"{dist_info}/top_level.txt", f"{PACKAGE}\n".encode(), False))

    record = io.StringIO()
    for name, data, _ in files:
        record.write(f"{name},{record_hash(data)},{len(data)}\n")
    record.write(f"{dist_info}/RECORD,,\n")
    files.append((f"{dist_info}/RECORD", record.getvalue().encode(), False))

    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    wheel = out / f"{PACKAGE}-{version}-py3-none-{plat}.whl"
    tmp = wheel.with_suffix(".tmp")
    stamp = max(EPOCH, 315532800)
    import time

    date_time = time.gmtime(stamp)[:6]
    with zipfile.ZipFile(tmp, "w", compression=zipfile.ZIP_DEFLATED) as zf:
        for name, data, executable in files:
            info = zipfile.ZipInfo(name, date_time=date_time)
            info.external_attr = (0o100755 if executable else 0o100644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(info, data)
    os.replace(tmp, wheel)
    print(wheel)


if __name__ == "__main__":
    main()
