"""The C++ wrapper and the Python package give every text of docs/messages.md the same
meaning: each row's text, its varying parts filled in, goes through both.

Usage: meanings_agree.py SOURCE_DIR PROBE (the meanings_probe program)."""

import importlib.util
import re
import subprocess
import sys
from pathlib import Path

root = Path(sys.argv[1])
probe = sys.argv[2]
spec = importlib.util.spec_from_file_location(
    "meanings", root / "bindings" / "python" / "src" / "halvik_daq" / "_meanings.py")
meanings = importlib.util.module_from_spec(spec)
spec.loader.exec_module(meanings)
table = meanings.parse((root / "docs" / "messages.md").read_text(encoding="utf-8"))

fill = {"errno": "2", "winerror": "5"}
cases = []
for i, row in enumerate(table.rows):
    text = re.sub(r"\{([^{}]+)\}", lambda m: fill.get(m.group(1), f"v{i}"), row.text)
    cases.append((row.statuses[0], text))
cases.append((-3, "a text that no row has"))
cases.append((-8, "a text that no row has, with a status the page lacks"))

given = "".join(f"{status}\t{text}\n" for status, text in cases)
out = subprocess.run([probe], input=given.encode(), capture_output=True, check=True).stdout.decode()
cpp = out.split("\n")[:-1]
assert len(cpp) == len(cases), f"{len(cpp)} answers for {len(cases)} texts"
differ = []
for (status, text), got in zip(cases, cpp):
    want, _ = table.describe(text, status)
    if (want or "") != got:
        differ.append(f"{text!r} ({status}):\n  python: {want!r}\n  c++:    {got!r}")
if differ:
    print("\n".join(differ))
    sys.exit(1)
print(f"{len(cases)} texts, same meanings")
