"""docs/messages.md against the library's sources: every failure text the sources hold has a
row, every row's text is one the sources can produce, statuses agree with where the text is
raised, and each system error table is complete enough to name the usual port problems.

Run: python3 tests/docs/message_table_test.py [REPOSITORY_ROOT]
"""

import re
import runpy
import sys
import unittest
from pathlib import Path

ROOT = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parents[2]).resolve()
sys.path.insert(0, str(Path(__file__).resolve().parent))
import message_texts  # noqa: E402


# The Python package's reader of the page, run on its own (it needs no NumPy).
MEANINGS = runpy.run_path(str(ROOT / "bindings" / "python" / "src" / "halvik_daq" / "_meanings.py"))
TABLE = MEANINGS["parse"]((ROOT / "docs" / "messages.md").read_text(encoding="utf-8"))
FOUND = message_texts.failure_texts(ROOT)
KNOWN_STATUSES = {0, -1, -2, -3, -4, -5, -6, -7, -9, -10}


def _required_names():
    """Parameter names of the "<name> must not be NULL" texts of the C interface."""
    names = set()
    for path in (ROOT / "src" / "capi").glob("*.cpp"):
        names.update(re.findall(r'\{\s*\w+\s*,\s*"(\w+)"\s*\}', path.read_text(encoding="utf-8")))
    return names


def _fixed_parts(row):
    return [part for part in re.split(r"\{[^{}]+\}", row.text) if part]


def _composed_of(text, pieces):
    """Whether `text` is a concatenation of `pieces` (each usable any number of times)."""
    reachable = [True] + [False] * len(text)
    for end in range(1, len(text) + 1):
        reachable[end] = any(reachable[end - len(p)] for p in pieces if len(p) <= end and text.endswith(p, 0, end))
    return reachable[len(text)]


class MessageTable(unittest.TestCase):
    def test_the_sources_were_read(self):
        # A change in how the sources raise texts must not leave this test checking nothing.
        for text in ("Invalid or null HalvikDaqHandle", "无法打开 VX3600 串口", "（系统错误 ", "Unknown internal error",
                     "Unknown error opening VX3600", "TEDS length exceeds firmware limit", "VX3600 拒绝命令 "):
            self.assertTrue(text in FOUND, f"{text!r} was not found in the sources")

    def test_every_text_in_the_sources_has_a_row(self):
        missing = [f"{text!r} ({', '.join(paths)})" for text, paths in sorted(FOUND.items())
                   if not any(text in part for row in TABLE.rows for part in _fixed_parts(row))]
        self.assertEqual(missing, [], "texts without a row in docs/messages.md")

    def test_every_null_pointer_text_has_its_own_row(self):
        rows = {row.text for row in TABLE.rows}
        missing = sorted(f"{name} must not be NULL" for name in _required_names()
                         if f"{name} must not be NULL" not in rows)
        self.assertEqual(missing, [])

    def test_every_row_is_a_text_the_sources_can_produce(self):
        pieces = list(FOUND) + list(_required_names())
        stale = [row.text for row in TABLE.rows if not all(_composed_of(p, pieces) for p in _fixed_parts(row))]
        self.assertEqual(stale, [], "rows whose text no longer appears in the sources")

    def test_rows_are_unique_with_known_statuses_and_a_meaning(self):
        texts = [row.text for row in TABLE.rows]
        self.assertEqual(len(texts), len(set(texts)), "a text has two rows")
        for row in TABLE.rows:
            self.assertTrue(row.statuses and set(row.statuses) <= KNOWN_STATUSES, row.text)
            self.assertTrue(row.meaning.endswith("."), row.text)
        self.assertEqual(set(TABLE.statuses), KNOWN_STATUSES)

    def test_statuses_agree_with_where_the_text_is_raised(self):
        wrong = []
        for text, statuses in message_texts.thrown_statuses(ROOT).items():
            row, _ = TABLE.find(text)
            if row is None:
                continue  # reported by the row test
            if not statuses <= set(row.statuses):
                wrong.append(f"{text!r}: raised with {sorted(statuses)}, the table says {list(row.statuses)}")
        self.assertEqual(wrong, [])

    def test_each_text_finds_its_own_row(self):
        # A row must not be shadowed by a more specific one: fill its parts and look it up.
        for row in TABLE.rows:
            sample = re.sub(r"\{(errno|winerror)\}", "5", row.text)
            sample = re.sub(r"\{[^{}]+\}", "x", sample)
            self.assertIs(TABLE.find(sample)[0], row, row.text)

    def test_serial_texts_come_in_both_system_flavours_with_a_number(self):
        serial = [row for row in TABLE.rows if "请检查设备连接，并关闭占用串口的其他上位机" in row.text]
        posix = {row.text.split("（")[0] for row in serial if "{errno}" in row.text}
        windows = {row.text.split("（")[0] for row in serial if "{winerror}" in row.text}
        rules = (ROOT / "src" / "vx3600" / "driver" / "serial_rules.h").read_text(encoding="utf-8")
        constants = set(re.findall(r'\bkSerial\w+Failed\s*=\s*"([^"]+)"', rules))
        self.assertEqual(len(constants), 6)
        self.assertEqual(posix, constants)
        self.assertEqual(windows, constants)

    def test_the_usual_port_problems_have_their_words(self):
        says = {key: value[1] for key, value in TABLE.system_errors.items()}
        self.assertEqual(says[("posix", 2)], "no such port")
        self.assertEqual(says[("posix", 13)], "permission denied (see the udev rule)")
        self.assertEqual(says[("posix", 11)], "port in use")
        self.assertEqual(says[("posix", 16)], "port in use")
        self.assertEqual(says[("windows", 2)], "no such port")
        self.assertEqual(says[("windows", 5)], "port in use")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=1)
