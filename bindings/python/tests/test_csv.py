"""The CSV and metadata that `halvik-daq stream --out FILE` writes, read as the README shows:
NumPy and pandas take the CSV without options, json the metadata beside it."""

import json
import subprocess

import numpy as np
import pytest

from conftest import build_dir


@pytest.fixture(scope="module")
def capture(tmp_path_factory):
    tool = build_dir() / "tools" / "halvik-daq" / "halvik-daq"
    if not tool.is_file():
        pytest.skip(f"halvik-daq is not built at {tool}")
    path = tmp_path_factory.mktemp("csv") / "capture.csv"
    result = subprocess.run([str(tool), "stream", "--simulator", "--seconds", "0.5", "--rate", "1200", "--out",
                             str(path)], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return path


def test_numpy_reads_the_csv_by_its_header(capture):
    data = np.genfromtxt(capture, delimiter=",", names=True)
    assert data.dtype.names == ("time_s", "value", "raw", "flags")
    assert len(data) == 600  # 0.5 s at 1200 Hz
    assert np.allclose(np.diff(data["time_s"]), 1 / 1200)
    plain = np.loadtxt(capture, delimiter=",", skiprows=1)
    assert plain.shape == (600, 4)
    assert np.array_equal(plain[:, 2], data["raw"])


def test_pandas_reads_the_csv_and_the_metadata_describes_it(capture):
    pd = pytest.importorskip("pandas", reason="python3-pandas is not installed")
    df = pd.read_csv(capture)
    assert list(df.columns) == ["time_s", "value", "raw", "flags"]
    assert [str(t) for t in df.dtypes] == ["float64", "float64", "int64", "int64"]
    meta = json.loads(capture.with_name(capture.name + ".json").read_text(encoding="utf-8"))
    assert meta["data_file"] == "capture.csv"
    assert meta["sample_rate_hz"] == 1200 and meta["unit"] == "N"
    assert meta["samples_written"] == len(df) and meta["ended_by"] == "duration"
    assert [c["name"] for c in meta["columns"]] == list(df.columns)
    assert meta["instrument"]["simulated"] is True
