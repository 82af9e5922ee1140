"""Finds the failure texts in the library's sources.

A text reaches callers of the library (as the last-error text of the C interface, or the
message of a core exception that vx3600-maint prints) through one of these:
  - a throw statement, or the construction of a standard exception anywhere (helpers that
    build the exception and throw it elsewhere);
  - a call of setError, of a function whose name ends in Error (serialError, ...), or of the
    helpers that store a text for later: refuse, copyText, copyCountedArray;
  - the text an entry point passes for exceptions of unknown type (the literal after the
    body of libraryEntry / sessionEntry);
  - the body of a function whose name ends in Error (it assembles a message);
  - the frame decoder's sizing errors (`return {0, "..."}`);
  - an assignment to `*error` (a refusal text handed back through a pointer), or to a
    parameter or variable named ...Text or ...Message (a default text for unknown failures);
  - a named constant (kSomething = "...") used in any of the above.
Texts split around numbers ("VX3600 拒绝命令 " + n + "，错误码 " ...) come out as their
pieces.
"""

import re
from pathlib import Path

LIBRARY_FOLDERS = ("src/core", "src/vx3600/protocol", "src/vx3600/driver", "src/sim", "src/capi")

_LITERAL = r'(?:u8)?"(?:[^"\\\n]|\\.)*"'
_EXCEPTIONS = r"std::(?:runtime_error|invalid_argument|logic_error|out_of_range|domain_error|length_error)"
_SINK_CALLS = r"\b(?:setError|\w+Error|refuse|copyText|copyCountedArray)\s*\("


def _strip_comments(text):
    """Blanks comments and preprocessor lines, keeping string literals and offsets."""
    out = []
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c == "#":
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
            continue
        if c in " \t":
            out.append(c)
            i += 1
            continue
        at_line_start = c == "\n"
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == '"' or (c == "'" and not text[i - 1 : i].isalnum()):
            m = re.compile(r'"(?:[^"\\\n]|\\.)*"' if c == '"' else r"'(?:[^'\\\n]|\\.)*'").match(text, i)
            j = m.end() if m else i + 1
            out.append(text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def _matching(text, start, open_char, close_char):
    """Index after the bracket that closes the one at `start`, skipping literals."""
    depth = 0
    i = start
    while i < len(text):
        c = text[i]
        if c == '"':
            m = re.compile(r'"(?:[^"\\\n]|\\.)*"').match(text, i)
            i = m.end() if m else i + 1
            continue
        if c == open_char:
            depth += 1
        elif c == close_char:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return len(text)


def _unescape(body):
    return body.encode("latin-1", "backslashreplace").decode("unicode_escape").encode("latin-1").decode("utf-8") \
        if "\\" in body else body


def _literals(fragment):
    return [_unescape(m.group(0)[m.group(0).index('"') + 1 : -1]) for m in re.finditer(_LITERAL, fragment)]


def _contexts(text):
    """Source fragments that can carry a failure text."""
    for m in re.finditer(r"\bthrow\b", text):
        end = text.find(";", m.end())
        # A ';' inside a literal does not end the statement.
        while end >= 0 and text.count('"', m.end(), end) % 2 == 1:
            end = text.find(";", end + 1)
        yield text[m.end() : end if end >= 0 else len(text)]
    for pattern in (_EXCEPTIONS + r"\s*\(", _SINK_CALLS):
        for m in re.finditer(pattern, text):
            yield text[m.end() - 1 : _matching(text, m.end() - 1, "(", ")")]
    # Bodies of functions named ...Error: they assemble messages.
    for m in re.finditer(r"\b\w+Error\s*\(", text):
        close = _matching(text, m.end() - 1, "(", ")")
        after = re.match(r"\s*(?:const\s*)?(?:noexcept\s*)?\{", text[close:])
        if after:
            brace = close + after.end() - 1
            yield text[brace : _matching(text, brace, "{", "}")]
    for m in re.finditer(r"\bLinkFailureTexts\s*\{", text):  # texts a link throws for its caller
        yield text[m.end() - 1 : _matching(text, m.end() - 1, "{", "}")]
    for m in re.finditer(r"\}\s*,\s*(" + _LITERAL + r")\s*\)", text):  # unknownText of an entry point
        yield m.group(1)
    for m in re.finditer(r"return\s*\{\s*0\s*,\s*(" + _LITERAL + r")\s*\}", text):  # frame sizing errors
        yield m.group(1)
    for m in re.finditer(r"\*\s*error\s*=([^;]*);", text):
        yield m.group(1)
    # A parameter or variable that holds a message: `const char* unknownText = kUnknownErrorMessage`.
    for m in re.finditer(r"\w*(?:Text|Message)\s*=\s*(" + _LITERAL + r"|k[A-Z]\w*)", text):
        yield m.group(1)


def _constants(text):
    found = {}
    pattern = r"\b(k[A-Z]\w*)\s*(?:\[\s*\])?\s*=\s*(" + _LITERAL + r")\s*;"
    for m in re.finditer(pattern, text):
        found[m.group(1)] = _literals(m.group(2))[0]
    return found


def library_sources(root):
    root = Path(root)
    for folder in LIBRARY_FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in (".cpp", ".h") and path.is_file():
                yield path


def failure_texts(root):
    """{text: [relative paths]} of every text (or piece of a text) the rules above find."""
    root = Path(root)
    sources = {p: _strip_comments(p.read_text(encoding="utf-8")) for p in library_sources(root)}
    constants = {}
    for text in sources.values():
        constants.update(_constants(text))
    found = {}
    for path, text in sources.items():
        for fragment in _contexts(text):
            pieces = _literals(fragment)
            pieces += [constants[name] for name in re.findall(r"\b(k[A-Z]\w*)\b", fragment) if name in constants]
            for piece in pieces:
                if piece.strip():
                    found.setdefault(piece, set()).add(str(path.relative_to(root)))
    return {text: sorted(paths) for text, paths in found.items()}


def thrown_statuses(root):
    """{text: {status}} for the texts whose status the source fixes at one place: a whole
    literal (or constant) handed to a standard exception, or to setError with its status."""
    root = Path(root)
    sources = {p: _strip_comments(p.read_text(encoding="utf-8")) for p in library_sources(root)}
    constants = {}
    for text in sources.values():
        constants.update(_constants(text))
    statuses = {}
    for text in sources.values():
        for m in re.finditer(_EXCEPTIONS.replace("(?:", "(") + r"\s*\(\s*(" + _LITERAL + r"|k[A-Z]\w*)\s*\)", text):
            kind, arg = m.group(1), m.group(2)
            message = constants.get(arg) if arg.startswith("k") else _literals(arg)[0]
            if message is not None:
                statuses.setdefault(message, set()).add(classify(kind, message))
        for m in re.finditer(r"setError\s*\(\s*(HALVIK_DAQ_ERROR_\w+)\s*,\s*(" + _LITERAL + r"|k[A-Z]\w*)\s*\)", text):
            arg = m.group(2)
            message = constants.get(arg) if arg.startswith("k") else _literals(arg)[0]
            if message is not None:
                statuses.setdefault(message, set()).add(STATUS_CODES[m.group(1)])
    return statuses


STATUS_CODES = {
    "HALVIK_DAQ_ERROR_INVALID_ARGUMENT": -1,
    "HALVIK_DAQ_ERROR_NOT_FOUND": -2,
    "HALVIK_DAQ_ERROR_IO": -3,
    "HALVIK_DAQ_ERROR_TIMEOUT": -4,
    "HALVIK_DAQ_ERROR_BUSY": -5,
    "HALVIK_DAQ_ERROR_INVALID_STATE": -6,
    "HALVIK_DAQ_ERROR_UNSUPPORTED": -7,
    "HALVIK_DAQ_ERROR_BUFFER_TOO_SMALL": -9,
    "HALVIK_DAQ_ERROR_UNKNOWN": -10,
}


def classify(kind, text):
    """The status the C interface gives an exception of this type with this text."""
    if kind == "invalid_argument":
        return -1
    if kind in ("logic_error", "domain_error", "length_error", "out_of_range"):  # all std::logic_error
        return -6
    for word, status in (("超时", -4), ("timeout", -4), ("Timeout", -4), ("占用", -5), ("busy", -5), ("Busy", -5)):
        if word in text:
            return status
    return -3
