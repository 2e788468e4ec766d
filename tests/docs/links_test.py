#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The link check on a small tree of pages with one fault of each kind."""

from __future__ import annotations

import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import links  # noqa: E402

GOOD = """# Front

![picture](docs/p.png) [topic](docs/topic.md) [part](docs/topic.md#the-cars-line)
[again](docs/topic.md#repeated-1) [here](#front) [licence](LICENSE) [web](https://example.org/x)
<img src="docs/p.png"> `[in code](nowhere.md)`

```sh
[in a fence](nowhere.md)
~~~~~~~~~~~~~~~~ a row of tildes inside the fence
[still in the fence](nowhere.md)
```
<!-- [in a comment](nowhere.md) -->

[ref]: docs/topic.md
[after the fence](#front)
"""

TOPIC = """# Topic

## The car's `line`

## Repeated

## Repeated

[back](../README.md#front)
"""


class LinkCheck(unittest.TestCase):
    def tree(self, readme: str, topic: str = TOPIC) -> pathlib.Path:
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        root = pathlib.Path(work.name)
        (root / "docs").mkdir()
        (root / "README.md").write_text(readme)
        (root / "docs" / "topic.md").write_text(topic)
        (root / "docs" / "p.png").write_bytes(b"")
        (root / "LICENSE").write_text("")
        return root

    def test_a_sound_tree_passes(self) -> None:
        self.assertEqual(links.check(self.tree(GOOD)), [])

    def test_each_fault_is_named_with_its_page_and_line(self) -> None:
        cases = [
            ("[gone](docs/gone.md)", "README.md:1: docs/gone.md: no such file"),
            ("![gone](docs/gone.png)", "README.md:1: docs/gone.png: no such file"),
            ('<img src="gone.png">', "README.md:1: gone.png: no such file"),
            ("[x](docs/topic.md#nothing)", "README.md:1: docs/topic.md#nothing: no heading #nothing in topic.md"),
            ("[x](#nothing)", "README.md:1: #nothing: no heading #nothing in README.md"),
            ("[x](docs/topic.md#repeated-2)", "README.md:1: docs/topic.md#repeated-2: no heading #repeated-2 in topic.md"),
            ("[x]: docs/gone.md", "README.md:1: docs/gone.md: no such file"),
        ]
        for line, problem in cases:
            with self.subTest(line=line):
                self.assertEqual(links.check(self.tree(line + "\n\n" + GOOD)), [problem])

    def test_a_page_in_docs_is_read_from_its_own_directory(self) -> None:
        problems = links.check(self.tree(GOOD, TOPIC + "[up](README.md)\n"))
        self.assertEqual(problems, ["docs/topic.md:10: README.md: no such file"])


if __name__ == "__main__":
    unittest.main()
