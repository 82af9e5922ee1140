"""The command-line reference, written by the programs themselves while the site is built.

    ```{program-help} halvik-daq
    ```

runs the program with --help and shows what it prints; for a program whose help lists
"Commands:" (halvik-daq), each command gets a section with the text of `PROGRAM COMMAND --help`.
A program that fails to answer fails the build, so the page cannot drift from the tools.
"""

import re
import subprocess
from pathlib import Path

from docutils import nodes
from docutils.parsers.rst import Directive
from sphinx.errors import ExtensionError

# Where each program lives under a build folder.
PROGRAMS = {
    "halvik-daq": "tools/halvik-daq/halvik-daq",
    "vx3600-emu": "tools/vx3600-emu/vx3600-emu",
    "vx3600-maint": "tools/vx3600-maint/vx3600-maint",
}


def help_text(program, *words):
    """The program's answer to `words --help`; an error when it fails or writes to stderr."""
    command = [program, *words, "--help"]
    result = subprocess.run(command, capture_output=True, text=True, timeout=30, check=False)
    if result.returncode != 0 or result.stderr:
        raise ExtensionError(f"{' '.join(command)} exited {result.returncode}: {result.stderr.strip()}")
    return result.stdout


def command_names(overview):
    """The commands an overview lists under "Commands:" (two-space indent, name, summary)."""
    block = overview.split("\nCommands:\n", 1)
    if len(block) < 2:
        return []
    names = []
    for line in block[1].splitlines():
        m = re.match(r"^  ([a-z][a-z0-9-]*)  ", line)
        if not m:
            break
        if m.group(1) != "help":
            names.append(m.group(1))
    return names


class ProgramHelp(Directive):
    required_arguments = 1
    has_content = False

    def run(self):
        env = self.state.document.settings.env
        name = self.arguments[0]
        if name not in PROGRAMS:
            raise self.error(f"unknown program {name!r}; known: {', '.join(PROGRAMS)}")
        program = Path(env.config.halvik_tools_dir) / PROGRAMS[name]
        if not program.is_file():
            raise ExtensionError(f"{program} is not built (scripts/docs.sh builds it)")
        env.note_dependency(str(program))
        overview = help_text(str(program))
        result = [nodes.literal_block(overview, overview, language="text")]
        for command in command_names(overview):
            text = help_text(str(program), command)
            section_id = nodes.make_id(f"{name}-{command}")
            section = nodes.section(ids=[section_id], names=[nodes.fully_normalize_name(f"{name} {command}")])
            section += nodes.title(text=f"{name} {command}")
            section += nodes.literal_block(text, text, language="text")
            self.state.document.note_implicit_target(section)
            result.append(section)
        return result


def setup(app):
    app.add_config_value("halvik_tools_dir", "", "env")
    app.add_directive("program-help", ProgramHelp)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
