"""The wheel that was installed: complete RECORD, platform tag, library inside."""

import base64
import hashlib
import os
import sysconfig
import zipfile
from pathlib import Path

import pytest


@pytest.fixture
def wheel():
    path = os.environ.get("HALVIK_DAQ_TEST_WHEEL")
    if not path:
        pytest.skip("not run by scripts/python-test.sh (HALVIK_DAQ_TEST_WHEEL unset)")
    return Path(path)


def test_record_lists_every_file_with_its_hash_and_size(wheel):
    with zipfile.ZipFile(wheel) as zf:
        names = set(zf.namelist())
        record_name = next(n for n in names if n.endswith(".dist-info/RECORD"))
        rows = [line.split(",") for line in zf.read(record_name).decode().splitlines()]
        listed = {}
        for name, digest, size in rows:
            listed[name] = (digest, size)
        assert set(listed) == names
        assert listed[record_name] == ("", "")
        for name, (digest, size) in listed.items():
            if name == record_name:
                continue
            data = zf.read(name)
            algo, _, value = digest.partition("=")
            assert algo == "sha256"
            expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            assert (value, int(size)) == (expected, len(data)), name


def test_the_wheel_is_tagged_for_this_platform_and_carries_the_library(wheel):
    plat = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    assert wheel.name.endswith(f"-py3-none-{plat}.whl")
    with zipfile.ZipFile(wheel) as zf:
        wheel_file = next(n for n in zf.namelist() if n.endswith(".dist-info/WHEEL"))
        text = zf.read(wheel_file).decode()
        assert f"Tag: py3-none-{plat}" in text.splitlines()
        assert "Root-Is-Purelib: false" in text.splitlines()
        library = zf.getinfo("halvik_daq/libhalvik_daq.so")
        assert library.file_size > 0
        assert zf.read(library.filename)[:4] == b"\x7fELF"
