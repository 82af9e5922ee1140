"""The package's type hints, checked with mypy (Debian: python3-mypy): the package itself in
strict mode, and a program that uses the installed wheel, which must find the hints (py.typed)
and get no untyped call or Any back."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

BINDING = Path(__file__).resolve().parents[1]

USER_PROGRAM = """
    import asyncio
    from typing import List, Optional, Tuple

    import numpy as np
    import numpy.typing as npt

    import halvik_daq


    def acquire() -> Tuple[float, int, bool]:
        with halvik_daq.Device.simulator() as dev:
            dev.scaling_mode = halvik_daq.ScalingMode.from_name("portable")
            rate: float = dev.sample_rate
            rates: Tuple[float, ...] = dev.supported_rates
            dev.start()
            s: halvik_daq.Samples = dev.read(100, timeout=None)
            times: npt.NDArray[np.float64] = s.times
            gaps: npt.NDArray[np.bool_] = halvik_daq.is_gap(s.flags)
            one: bool = halvik_daq.is_gap(2)
            dev.stop()

            def show(batch: halvik_daq.Samples) -> None:
                print(batch.values.mean())

            def gap(event: halvik_daq.GapEvent) -> None:
                lost: Optional[int] = event.lost
                print(event.index, lost, event.cause.value)

            events: halvik_daq.SampleEvents = dev.on_samples(show, every=10, on_gap=gap)
            ended: bool = events.wait(1.0)
            error: Optional[BaseException] = dev.callback_error
            end: Optional[halvik_daq.EndEvent] = events.end
            stats: halvik_daq.Stats = dev.stats
            return rate + rates[0] + float(times[0]), stats.samples_received + int(gaps.sum()), one and ended


    async def consume(dev: halvik_daq.Device) -> List[int]:
        sizes: List[int] = []
        async with dev.stream(every=10, queue_size=4) as batches:
            async for batch in batches:
                sizes.append(len(batch))
        lost: int = batches.lost
        return sizes + [lost]


    def sizes() -> List[int]:
        with halvik_daq.Device.simulator() as dev:
            return asyncio.run(consume(dev))
"""


def mypy(*arguments, cwd):
    pytest.importorskip("mypy", reason="python3-mypy is not installed (scripts/install-deps.sh python)")
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    done = subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", str(cwd / "cache"), *arguments],
                          cwd=cwd, env=env, capture_output=True, text=True, timeout=600)
    return done.returncode, done.stdout + done.stderr


def test_the_package_type_checks_in_strict_mode(tmp_path):
    status, output = mypy("--config-file", str(BINDING / "mypy.ini"), str(BINDING / "src" / "halvik_daq"),
                          cwd=tmp_path)
    assert status == 0, output


def test_a_program_using_the_installed_package_gets_its_types(tmp_path):
    if not os.environ.get("HALVIK_DAQ_TEST_SITE"):
        pytest.skip("not run by scripts/python-test.sh: no installed wheel to check against")
    program = tmp_path / "program.py"
    program.write_text(textwrap.dedent(USER_PROGRAM), encoding="utf-8")
    status, output = mypy("--strict", str(program), cwd=tmp_path)
    assert status == 0, output
