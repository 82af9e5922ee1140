"""Sphinx configuration of the SDK's site (built by scripts/docs.sh into build/docs).

scripts/docs.sh sets the environment this file reads:
  HALVIK_DOXYGEN_XML  Doxygen's XML of include/halvik_daq.h (the C reference)
  HALVIK_TOOLS_DIR    a build folder holding tools/halvik-daq/halvik-daq, tools/vx3600-emu/vx3600-emu
                      and tools/vx3600-maint/vx3600-maint, whose --help texts make the command reference
"""

import os
import re
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE / "_ext"))
sys.path.insert(0, str(ROOT / "bindings" / "python" / "src"))

_header = (ROOT / "include" / "halvik_daq.h").read_text(encoding="utf-8")
release = re.search(r'^#define HALVIK_DAQ_SDK_VERSION "([^"]+)"$', _header, re.M).group(1)
version = release

project = "HALVIK VX3600 SDK"
author = "HALVIK"
copyright = "HALVIK"

extensions = [
    "myst_parser",
    "breathe",
    "sphinx.ext.autodoc",
    "halvik_cli",
]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
root_doc = "index"
exclude_patterns = ["_build", "Doxyfile", "_ext", "README.md"]
myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3

# The C reference from Doxygen's XML.
breathe_projects = {"halvik_daq": os.environ.get("HALVIK_DOXYGEN_XML", str(ROOT / "build" / "doxygen" / "xml"))}
breathe_default_project = "halvik_daq"
breathe_domain_by_extension = {"h": "c"}
breathe_show_include = False
# The export and calling-convention macros only decorate the declarations.
c_id_attributes = ["HALVIK_DAQ_API", "HALVIK_DAQ_CALL"]

# The Python reference from the package's docstrings, members in the order of the source.
autodoc_member_order = "bysource"
autodoc_typehints = "description"
autodoc_default_options = {"members": True, "show-inheritance": True}

halvik_tools_dir = os.environ.get("HALVIK_TOOLS_DIR", str(ROOT / "build" / "default"))

html_theme = "furo"
html_title = f"HALVIK VX3600 SDK {release}"
html_static_path = []
# Everything is served from the site itself: no fonts or scripts from elsewhere.
html_show_sourcelink = False
