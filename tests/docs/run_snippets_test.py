"""The snippet runner fails what does not work as shown, and runs what does.

Run: run_snippets_test.py REPOSITORY_ROOT BUILD_DIR
"""

import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

ROOT = Path(sys.argv[1]).resolve()
BUILD = Path(sys.argv[2]).resolve()
RUNNER = Path(__file__).resolve().parent / "run_snippets.py"

FENCE = "```"

# (what, block) pairs; each block fails as written.
FAILING = [
    ("C program exiting 1", "```c\nint main(void) { return 1; }\n```"),
    ("C program that does not compile", "```c\nint main(void) { return undeclared; }\n```"),
    ("doctest with other output", "```pycon\n>>> 1 + 1\n3\n```"),
    ("Python script raising", "```python\nraise SystemExit(3)\n```"),
    ("console output that differs", "```console\n$ halvik-daq rates --simulator\n600\n```"),
    ("console command failing", "```console\n$ halvik-daq rates --no-such-option\n```"),
    ("console exit status other than marked", "% snippet: exit 1\n```console\n$ halvik-daq version\n```"),
    ("tool command in a sh block", "```sh\nhalvik-daq version\n```"),
]

PASSING = textwrap.dedent("""\
    % snippet: args one two
    ```c
    #include "halvik_daq.h"
    int main(int argc, char** argv) {
      (void)argv;
      return argc == 3 && halvik_daq_abi_version() == HALVIK_DAQ_ABI_VERSION ? 0 : 1;
    }
    ```

    ```console
    $ ./build/release/tools/halvik-daq/halvik-daq rates --simulator
    600
    ...
    4800
    $ echo shared > note.txt
    ```

    ```pycon
    >>> open("note.txt").read()   # the page's snippets share one folder
    'shared\\n'
    >>> import halvik_daq
    >>> halvik_daq.abi_version()
    1
    ```

    % snippet: exit 2
    ```console
    $ halvik-daq stream --rate abc
    halvik-daq stream: --rate needs a number, got "abc" (see 'halvik-daq stream --help')
    ```

    % snippet: not-run shows a command that needs hardware
    ```sh
    halvik-daq list
    ```
    """)


def run(page_text):
    with tempfile.TemporaryDirectory() as folder:
        page = Path(folder) / "page.md"
        page.write_text(page_text, encoding="utf-8")
        return subprocess.run([sys.executable, str(RUNNER), "--root", str(ROOT), "--build", str(BUILD), str(page)],
                              capture_output=True, text=True, timeout=300)


class Runner(unittest.TestCase):
    def test_each_broken_snippet_fails(self):
        for what, block in FAILING:
            with self.subTest(what):
                result = run(f"# Page\n\n{block}\n")
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn("snippets: 0 passed, 1 failed", result.stdout)

    def test_working_snippets_pass_in_order_in_one_folder(self):
        result = run(PASSING)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("snippets: 4 passed, 0 failed", result.stdout)
        self.assertIn("(1 blocks shown only)", result.stdout)

    def test_a_page_without_snippets_is_no_pass(self):
        result = run("# Nothing to run\n\n```text\nplain\n```\n")
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("snippets: 0 passed, 0 failed", result.stdout)

    def test_an_unknown_marker_is_refused(self):
        result = run("% snippet: sometimes\n```c\nint main(void) { return 0; }\n```\n")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("unknown snippet marker", result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
