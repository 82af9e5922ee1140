"""English meanings of the library's failure texts.

They come from the tables of the SDK's docs/messages.md, which the wheel carries as
``messages.md`` inside the package (from a source checkout the page is read where it lies).
Needs the standard library only, so that the documentation's own test can use it too.

A row's text may hold parts in braces that vary: ``{errno}`` (a Linux system error number)
and ``{winerror}`` (a Windows one) are digits, any other ``{name}`` at least one character.
A text takes the meaning of the row whose fixed parts it matches, the most specific row when
several do.
"""

from __future__ import annotations

import re
from functools import lru_cache
from pathlib import Path
from typing import Dict, List, Optional, Tuple

# A system error's name, what it says and what it means, by ("posix" | "windows", number).
SystemErrors = Dict[Tuple[str, int], Tuple[str, str, str]]

_PLACEHOLDER = re.compile(r"\{([^{}]+)\}")
_NUMBER_PLACEHOLDERS = {"errno": "posix", "winerror": "windows"}


class Row:
    __slots__ = ("text", "statuses", "meaning", "_regex", "_fixed_length")

    def __init__(self, text: str, statuses: Tuple[int, ...], meaning: str) -> None:
        self.text = text
        self.statuses = statuses
        self.meaning = meaning
        parts: List[str] = []
        position = 0
        for m in _PLACEHOLDER.finditer(text):
            parts.append(re.escape(text[position : m.start()]))
            name = m.group(1)
            kind = r"\d+" if name in _NUMBER_PLACEHOLDERS else r".+?" if m.end() < len(text) else r".+"
            parts.append(f"(?P<{_group(name)}>{kind})")
            position = m.end()
        parts.append(re.escape(text[position:]))
        self._regex = re.compile("".join(parts), re.S)
        self._fixed_length = len(_PLACEHOLDER.sub("", text))

    def placeholders(self) -> List[str]:
        return _PLACEHOLDER.findall(self.text)

    def match(self, text: str) -> Optional[Dict[str, str]]:
        """{placeholder: value} when ``text`` is this row's text, else None."""
        m = self._regex.fullmatch(text)
        if m is None:
            return None
        return {name: m.group(_group(name)) for name in self.placeholders()}


def _group(name: str) -> str:
    return "p_" + re.sub(r"\W", "_", name)


class Table:
    """The page's tables: message rows, status meanings, system error numbers."""

    def __init__(self, rows: List[Row], statuses: Dict[int, str], system_errors: SystemErrors) -> None:
        self.rows = rows  # [Row]
        self.statuses = statuses  # {status: meaning}
        self.system_errors = system_errors  # {("posix" | "windows", number): (name, says, meaning)}

    def find(self, text: str) -> Tuple[Optional[Row], Dict[str, str]]:
        """(row, {placeholder: value}) of the most specific row matching ``text``, or (None, {})."""
        best: Optional[Row] = None
        values: Dict[str, str] = {}
        for row in self.rows:
            found = row.match(text)
            if found is not None and (best is None or row._fixed_length > best._fixed_length):
                best, values = row, found
        return best, values

    def describe(self, text: Optional[str], status: Optional[int] = None) -> Tuple[Optional[str], Optional[int]]:
        """(meaning, errno) of a failure text: the row's meaning (its placeholders filled in),
        preceded by what the system error number says when the text carries one; the
        status's meaning when no row matches; (None, None) when neither is known."""
        row, values = self.find(text or "")
        if row is None:
            return (self.statuses.get(status) if status is not None else None), None
        meaning = row.meaning
        for name, value in values.items():
            meaning = meaning.replace("{" + name + "}", value)
        for name, kind in _NUMBER_PLACEHOLDERS.items():
            if name in values:
                number = int(values[name])
                label = "system error" if kind == "posix" else "Windows error"
                known = self.system_errors.get((kind, number))
                if known is None:
                    return f"{label} {number}. {meaning}", number
                err_name, says, err_meaning = known
                return f"{says} ({label} {number}, {err_name}). {meaning} {err_meaning}", number
        return meaning, None


def _cells(line: str) -> List[str]:
    return [c.strip() for c in line.strip().strip("|").split("|")]


def _plain(cell: str) -> str:
    return cell.replace("`", "").strip()


def parse(markdown: str) -> Table:
    """Reads the tables of the messages page. A table's kind is the first cell of its header:
    "Text", "Status", "系统错误" or "Windows 错误"."""
    rows: List[Row] = []
    statuses: Dict[int, str] = {}
    system_errors: SystemErrors = {}
    kind: Optional[str] = None
    for line in markdown.splitlines():
        if not line.startswith("|"):
            kind = None
            continue
        if re.fullmatch(r"\|[-| ]+\|?\s*", line):
            continue
        cells = _cells(line)
        if kind is None:
            kind = {"Text": "text", "Status": "status", "系统错误": "posix", "Windows 错误": "windows"}.get(
                cells[0], "other")
            continue
        if kind == "text":
            if len(cells) != 3:
                raise ValueError(f"a message row needs 3 cells: {line}")
            codes = tuple(int(c) for c in cells[1].split(","))
            rows.append(Row(_plain(cells[0]), codes, _plain(cells[2])))
        elif kind == "status":
            statuses[int(cells[0])] = _plain(cells[2])
        elif kind in ("posix", "windows"):
            if len(cells) != 4:
                raise ValueError(f"a system error row needs 4 cells: {line}")
            system_errors[(kind, int(cells[0]))] = (_plain(cells[1]), _plain(cells[2]), _plain(cells[3]))
    return Table(rows, statuses, system_errors)


def _page() -> Optional[Path]:
    here = Path(__file__).resolve().parent
    # In the wheel: beside this file. In a checkout: bindings/python/src/halvik_daq -> docs/.
    for candidate in (here / "messages.md", here.parents[3] / "docs" / "messages.md"):
        if candidate.is_file():
            return candidate
    return None


@lru_cache(maxsize=None)
def table() -> Table:
    """The package's table; an empty one when the page is not there."""
    page = _page()
    if page is None:
        return Table([], {}, {})
    return parse(page.read_text(encoding="utf-8"))


def describe(text: Optional[str], status: Optional[int] = None) -> Tuple[Optional[str], Optional[int]]:
    return table().describe(text, status)
