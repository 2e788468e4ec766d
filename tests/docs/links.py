#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every relative link in README.md and docs/*.md names a file that exists,
and an anchor (#...) names a heading of the page it points into.

    links.py SOURCE_DIR

Links inside code (fenced blocks and `spans`) are not links and are left
alone, as are links with a scheme (https:, mailto:). Anchors are checked as
GitHub makes them from headings: lower case, punctuation dropped, blanks
turned into hyphens, a repeated heading numbered -1, -2, ...
"""

from __future__ import annotations

import pathlib
import re
import sys

FENCE = re.compile(r"^\s{0,3}(`{3,}|~{3,})")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
CODE_SPAN = re.compile(r"`[^`]*`")
INLINE_LINK = re.compile(r"\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^\s*\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+\"[^\"]*\")?\s*$")
HTML_REF = re.compile(r"<(?:a|img)\s[^>]*?(?:href|src)=\"([^\"]*)\"", re.I)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def prose_lines(text: str):
    """(line number, line) outside fenced code blocks; HTML comments emptied."""
    text = re.sub(r"<!--.*?-->", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    fence = ""  # the open fence, as a block is closed only by one like it
    for number, line in enumerate(text.split("\n"), 1):
        match = FENCE.match(line)
        if match and not fence:
            fence = match.group(1)
            continue
        if match and fence and match.group(1)[0] == fence[0] and len(match.group(1)) >= len(fence):
            fence = ""
            continue
        if not fence:
            yield number, line


def slug(heading: str) -> str:
    text = heading.replace("`", "").lower()
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)  # a link's text
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path: pathlib.Path, cache: dict) -> set:
    if path not in cache:
        seen: dict = {}
        found = set()
        for _, line in prose_lines(path.read_text(encoding="utf-8")):
            match = HEADING.match(line)
            if not match:
                continue
            base = slug(match.group(2))
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else f"{base}-{count}")
        cache[path] = found
    return cache[path]


def targets(line: str):
    bare = CODE_SPAN.sub("", line)
    yield from INLINE_LINK.findall(bare)
    yield from HTML_REF.findall(bare)
    match = REFERENCE.match(bare)
    if match:
        yield match.group(1)


def check(root: pathlib.Path) -> list:
    pages = [root / "README.md"] + sorted((root / "docs").glob("*.md"))
    problems = []
    cache: dict = {}
    for page in pages:
        if not page.is_file():
            problems.append(f"{page.relative_to(root)}: missing")
            continue
        for number, line in prose_lines(page.read_text(encoding="utf-8")):
            for target in targets(line):
                if not target or SCHEME.match(target) or target.startswith("//"):
                    continue
                where = f"{page.relative_to(root)}:{number}: {target}"
                name, _, anchor = target.partition("#")
                linked = (page.parent / name).resolve() if name else page
                if not linked.exists():
                    problems.append(f"{where}: no such file")
                elif anchor and linked.suffix == ".md" and anchor not in anchors(linked, cache):
                    problems.append(f"{where}: no heading #{anchor} in {linked.name}")
    return problems


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: links.py SOURCE_DIR", file=sys.stderr)
        return 2
    root = pathlib.Path(sys.argv[1]).resolve()
    problems = check(root)
    for problem in problems:
        print(f"FAIL: {problem}")
    if problems:
        return 1
    print("every relative link in README.md and docs/*.md names a file (and heading) that exists")
    return 0


if __name__ == "__main__":
    sys.exit(main())
