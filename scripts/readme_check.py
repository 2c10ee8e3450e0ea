#!/usr/bin/env python3
"""The pages a newcomer reads point only at what the clone holds.

1. README.md has at most 250 lines.
2. On README.md, ARCHITECTURE.md and every README.md under crates/, editor/,
   qor-audio-tool/, qor-stem-splitter/ and lineage-probe/: every relative
   Markdown link, and every backticked word that holds a '/', starts with
   neither '/' nor '$' and holds no '<', '*', '…' or space, names a file or
   folder inside the clone, resolved against the page's own folder, then the
   clone's root.
   A word with a '#' or ':' suffix (`file.cpp:12`, `page.md#part`) is
   resolved without it.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
MAX_LINES = 250
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
TICKED = re.compile(r"`([^`\n]+)`")
FENCE = re.compile(r"^(```|~~~)")
PAGE_FOLDERS = ("crates", "editor", "qor-audio-tool", "qor-stem-splitter", "lineage-probe")


def pages():
    found = [ROOT / "README.md", ROOT / "ARCHITECTURE.md"]
    for folder in PAGE_FOLDERS:
        found += sorted((ROOT / folder).rglob("README.md"))
    return [p for p in found if p.is_file() and "build" not in p.relative_to(ROOT).parts[0]]


def prose(text):
    """The page's lines outside fenced code blocks, with their numbers."""
    inside = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line.lstrip()):
            inside = not inside
            continue
        if not inside:
            yield number, line


def targets(line):
    for target in LINK.findall(line):
        if re.match(r"^[a-z]+:", target) or target.startswith("#"):
            continue
        yield target.split("#", 1)[0]
    for word in TICKED.findall(line):
        if "/" not in word or word[0] in "/$" or any(c in word for c in "<*… "):
            continue
        yield re.split(r"[#:]", word, maxsplit=1)[0]


def resolves(page, target):
    """Inside the clone: a path that leaves it (`../shared/…`) is not the clone's."""
    target = target.rstrip("/")
    if not target:
        return False
    for base in (page.parent, ROOT):
        path = (base / target).resolve()
        if path.is_relative_to(ROOT) and path.exists():
            return True
    return False


def main():
    failures = []
    readme = (ROOT / "README.md").read_text()
    count = readme.count("\n")
    if count > MAX_LINES:
        failures.append(f"README.md has {count} lines; at most {MAX_LINES}")
    for page in pages():
        name = page.relative_to(ROOT)
        for number, line in prose(page.read_text()):
            for target in targets(line):
                if not resolves(page, target):
                    failures.append(f"{name}:{number} names {target}, which is not in the clone")
    for f in failures:
        print(f"readme_check: {f}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
