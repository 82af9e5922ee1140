"""Runs the code snippets of the user guide and the README, so that what they show works.

Fenced blocks are taken by their language:
  c, cpp          compiled against the library of the build and run (exit status 0 expected)
  python, pycon   with ">>>" prompts: doctests (shared names across one page); without: a script
  console         "$ command" lines run in bash; the lines under a command, when there are any,
                  are its expected output (stdout and stderr together; "..." matches anything).
                  A command ending in "&" runs in the background until the block ends; when it
                  has "--link PATH" (vx3600-emu), the next command waits until PATH exists.
  anything else   shown only (set-up commands, file formats, output); a sh or bash block that
                  runs one of the tools must be a console block, or say why it is not run

All snippets of one page run in one fresh folder, in the page's order, so a later snippet may use
a file an earlier one wrote. The commands halvik-daq, vx3600-emu and vx3600-maint are those of
the build; "./build/<preset>/tools/X/X" is read as X. A line just above a block can change how
it runs, as a MyST comment or an HTML comment (for the README):
  % snippet: not-run REASON      shown only; REASON says why (hardware, a long build, Windows)
  % snippet: exit N              every command of a console block exits with N
  % snippet: args WORDS          the arguments of a C or C++ program
  % snippet: beside COMMAND      COMMAND runs in the background while the snippet runs (as a
                                 console command ending in "&"); for C, C++ and Python snippets
Several marker lines may stand one above the other.

Usage: run_snippets.py --root REPO --build BUILD_DIR [--cc CC] [--cxx CXX] [PAGE...]
Pages default to README.md and docs/**/*.md. Prints one line per snippet and ends with
"N passed, N failed"; exits 1 when any failed.
"""

import argparse
import doctest
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

RUN_LANGUAGES = {"c", "cpp", "c++", "python", "pycon", "console"}
TOOLS = {
    "halvik-daq": "tools/halvik-daq",
    "vx3600-emu": "tools/vx3600-emu",
    "vx3600-maint": "tools/vx3600-maint",
}
COMMAND_TIMEOUT_S = 120
LINK_WAIT_S = 20
MARKER = re.compile(r"^\s*(?:%|<!--)\s*snippet:\s*(.*?)\s*(?:-->)?\s*$")
FENCE = re.compile(r"^(\s*)(`{3,}|~{3,})\s*([^\s`{]*)?(.*)$")


@dataclass
class Snippet:
    page: Path
    line: int
    language: str
    text: str
    marker: dict = field(default_factory=dict)

    def where(self, root):
        page = self.page.relative_to(root) if self.page.is_relative_to(root) else self.page
        return f"{page}:{self.line} ({self.language})"


def parse_marker(text):
    words = text.split(None, 1)
    if not words:
        return {}
    key, rest = words[0], (words[1] if len(words) > 1 else "")
    if key not in ("not-run", "exit", "args", "beside"):
        raise ValueError(f"unknown snippet marker {text!r}")
    if key == "not-run" and not rest:
        raise ValueError("'not-run' needs a reason")
    if key == "beside" and not rest:
        raise ValueError("'beside' needs a command")
    if key == "exit" and not rest.strip().isdigit():
        raise ValueError(f"'exit' needs a number, got {rest!r}")
    return {key: rest}


def snippets_of(page):
    """The fenced blocks of a Markdown page, with the marker line just above each."""
    lines = page.read_text(encoding="utf-8").splitlines()
    found = []
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        indent, fence, language = m.group(1), m.group(2), (m.group(3) or "").lower()
        start = i
        body = []
        i += 1
        while i < len(lines) and not lines[i].strip().startswith(fence):
            line = lines[i]
            body.append(line[len(indent):] if line.startswith(indent) else line.lstrip())
            i += 1
        i += 1
        marker = {}
        above = start - 1
        while above >= 0 and not lines[above].strip():
            above -= 1
        while above >= 0 and MARKER.match(lines[above]):
            try:
                parsed = parse_marker(MARKER.match(lines[above]).group(1))
                if "beside" in parsed:
                    marker.setdefault("beside", []).insert(0, parsed.pop("beside"))
                marker.update(parsed)
            except ValueError as e:
                raise SystemExit(f"{page}:{above + 1}: {e}")
            above -= 1
        found.append(Snippet(page, start + 1, language, "\n".join(body) + "\n", marker))
    return found


@dataclass
class Context:
    root: Path
    build: Path
    cc: str
    cxx: str
    work: Path
    env: dict
    doctest_globs: dict = field(default_factory=dict)


def library_dir(build):
    for candidate in (build / "src", build):
        if list(candidate.glob("libhalvik_daq.so*")):
            return candidate
    raise SystemExit(f"no libhalvik_daq.so under {build}")


def run_env(root, build):
    env = dict(os.environ)
    tool_dirs = [str(build / sub) for sub in TOOLS.values()]
    env["PATH"] = os.pathsep.join(tool_dirs + [env.get("PATH", "")])
    env["HALVIK_DAQ_LIBRARY"] = str(next(library_dir(build).glob("libhalvik_daq.so")))
    env["PYTHONPATH"] = os.pathsep.join([str(root / "bindings" / "python" / "src"), env.get("PYTHONPATH", "")])
    env["MPLBACKEND"] = "Agg"
    env.pop("DISPLAY", None)
    return env


def run_c(snippet, ctx, cxx=False):
    suffix = ".cpp" if cxx else ".c"
    source = ctx.work / f"snippet_{snippet.line}{suffix}"
    program = ctx.work / f"snippet_{snippet.line}"
    source.write_text(snippet.text, encoding="utf-8")
    libdir = library_dir(ctx.build)
    # The C header, the include folders of the language wrappers in bindings/, and the headers
    # the build generates (halvik_daq_messages.hpp, which the C++ wrapper includes).
    includes = [ctx.root / "include", *sorted(ctx.root.glob("bindings/*/include")), ctx.build / "include"]
    compiler = [ctx.cxx, "-std=c++17"] if cxx else [ctx.cc, "-std=c99"]
    command = [*compiler, "-Wall", "-Werror", *(f"-I{d}" for d in includes), str(source), "-o", str(program),
               f"-L{libdir}", "-lhalvik_daq", f"-Wl,-rpath,{libdir}", "-lm"]
    built = subprocess.run(command, capture_output=True, text=True, timeout=COMMAND_TIMEOUT_S)
    if built.returncode != 0:
        return f"does not compile:\n{built.stderr}"
    args = shlex.split(snippet.marker.get("args", ""))
    ran = subprocess.run([str(program), *args], cwd=ctx.work, env=ctx.env, capture_output=True, text=True,
                         timeout=COMMAND_TIMEOUT_S)
    if ran.returncode != 0:
        return f"exited {ran.returncode}:\n{ran.stdout}{ran.stderr}"
    return None


def run_python(snippet, ctx):
    if ">>>" not in snippet.text:
        script = ctx.work / f"snippet_{snippet.line}.py"
        script.write_text(snippet.text, encoding="utf-8")
        ran = subprocess.run(["/usr/bin/python3", str(script)], cwd=ctx.work, env=ctx.env, capture_output=True,
                             text=True, timeout=COMMAND_TIMEOUT_S)
        return None if ran.returncode == 0 else f"exited {ran.returncode}:\n{ran.stdout}{ran.stderr}"
    # Doctests run in this process, in the page's folder, with the page's names.
    parser = doctest.DocTestParser()
    test = parser.get_doctest(snippet.text, ctx.doctest_globs, snippet.where(ctx.root), str(snippet.page),
                              snippet.line)
    out = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE, verbose=False)
    previous = os.getcwd()
    os.chdir(ctx.work)
    try:
        result = runner.run(test, out=out.append, clear_globs=False)
    finally:
        os.chdir(previous)
    # The test ran on a copy of the names: keep what it defined for the page's next snippets.
    ctx.doctest_globs.update(test.globs)
    return None if result.failed == 0 else "".join(out)


def console_commands(text):
    """(command, expected output) pairs of a console block."""
    commands = []
    for line in text.splitlines():
        if line.startswith("$ "):
            commands.append([line[2:], []])
        elif commands and commands[-1][0].endswith("\\") and not commands[-1][1]:
            commands[-1][0] = commands[-1][0][:-1] + line.strip()
        elif commands:
            commands[-1][1].append(line)
    return [(c, "\n".join(o).strip("\n")) for c, o in commands]


def local_tool_names(command):
    """./build/<preset>/tools/X/X is the build's X."""
    return re.sub(r"(?<![\w/.])\./build/[\w-]+/tools/([\w-]+)/\1\b", r"\1", command)


def wait_for_link(command, ctx, process):
    m = re.search(r"--link[ =](\S+)", command)
    if not m:
        return None
    path = ctx.work / m.group(1)
    deadline = time.monotonic() + LINK_WAIT_S
    while time.monotonic() < deadline:
        if path.exists():
            return None
        if process.poll() is not None:
            return f"`{command}` ended with {process.returncode} before {m.group(1)} existed"
        time.sleep(0.05)
    return f"`{command}` made no {m.group(1)} within {LINK_WAIT_S} s"


def start_background(command, ctx, background):
    """Starts `command` in the page's folder; waits for its --link path. A problem, or None."""
    process = subprocess.Popen(command, shell=True, cwd=ctx.work, env=ctx.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    background.append(process)
    return wait_for_link(command, ctx, process)


def stop_background(background):
    for process in background:
        if process.poll() is None:
            os.killpg(process.pid, 15)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, 9)
            process.wait()


def run_console(snippet, ctx, background):
    expected_status = int(snippet.marker.get("exit", "0"))
    checker = doctest.OutputChecker()
    flags = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE
    for command, expected in console_commands(snippet.text):
        command = local_tool_names(command)
        if command.endswith("&"):
            problem = start_background(command[:-1], ctx, background)
            if problem:
                return problem
            continue
        ran = subprocess.run(["bash", "-c", command], cwd=ctx.work, env=ctx.env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, timeout=COMMAND_TIMEOUT_S)
        if ran.returncode != expected_status:
            return f"`{command}` exited {ran.returncode}, expected {expected_status}:\n{ran.stdout}"
        if expected and not checker.check_output(expected + "\n", ran.stdout, flags):
            return f"`{command}` printed:\n{ran.stdout}\nexpected:\n{expected}\n"
    return None


SHELL_LANGUAGES = {"sh", "bash", "shell"}


def runs_a_tool(text):
    """Whether a shell block starts one of the tools (which a console block would run)."""
    for line in text.splitlines():
        words = local_tool_names(line.strip()).split()
        if words and words[0] in TOOLS:
            return True
    return False


def pages_of(root, named):
    if named:
        return [Path(p).resolve() for p in named]
    pages = [root / "README.md"] + sorted((root / "docs").rglob("*.md"))
    return [p for p in pages if p.is_file() and "_build" not in p.parts]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--root", required=True, type=Path)
    parser.add_argument("--build", required=True, type=Path)
    parser.add_argument("--cc", default=shutil.which("cc") or "cc")
    parser.add_argument("--cxx", default=shutil.which("c++") or "c++")
    parser.add_argument("pages", nargs="*")
    args = parser.parse_args()
    root, build = args.root.resolve(), args.build.resolve()
    env = run_env(root, build)
    os.environ.update({k: env[k] for k in ("HALVIK_DAQ_LIBRARY", "MPLBACKEND")})
    sys.path.insert(0, str(root / "bindings" / "python" / "src"))

    passed = failed = shown = 0
    for page in pages_of(root, args.pages):
        snippets = snippets_of(page)
        with tempfile.TemporaryDirectory(prefix="halvik-snippets-") as work:
            ctx = Context(root, build, args.cc, args.cxx, Path(work), env)
            for snippet in snippets:
                if snippet.language in SHELL_LANGUAGES and "not-run" not in snippet.marker and \
                        runs_a_tool(snippet.text):
                    failed += 1
                    print(f"FAIL {snippet.where(root)}\na command of the tools goes in a console block, which runs "
                          "(or mark the block not-run with the reason)\n", flush=True)
                    continue
                if snippet.language not in RUN_LANGUAGES or "not-run" in snippet.marker:
                    shown += 1
                    continue
                started = time.monotonic()
                background = []
                try:
                    problem = None
                    for command in snippet.marker.get("beside", []):
                        problem = problem or start_background(local_tool_names(command), ctx, background)
                    if problem:
                        pass
                    elif snippet.language == "c":
                        problem = run_c(snippet, ctx)
                    elif snippet.language in ("cpp", "c++"):
                        problem = run_c(snippet, ctx, cxx=True)
                    elif snippet.language in ("python", "pycon"):
                        problem = run_python(snippet, ctx)
                    else:
                        problem = run_console(snippet, ctx, background)
                except subprocess.TimeoutExpired as e:
                    problem = f"timed out after {e.timeout} s: {e.cmd}"
                finally:
                    stop_background(background)
                elapsed = time.monotonic() - started
                if problem:
                    failed += 1
                    print(f"FAIL {snippet.where(root)} ({elapsed:.1f} s)\n{problem.rstrip()}\n", flush=True)
                else:
                    passed += 1
                    print(f"ok   {snippet.where(root)} ({elapsed:.1f} s)", flush=True)
    print(f"({shown} blocks shown only)")
    print(f"snippets: {passed} passed, {failed} failed")
    return 1 if failed or passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
