#!/usr/bin/env python3
"""The README stays short and its links resolve.

1. README.md has at most 250 lines.
2. Every relative link in README.md names a file or folder of the checkout.

It reads the files alone, so it runs outside a git checkout too.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
MAX_LINES = 250
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def links(text):
    bad = []
    for target in LINK.findall(text):
        if re.match(r"^[a-z]+:", target) or target.startswith("#"):
            continue
        path = target.split("#", 1)[0]
        if path and not (ROOT / path).exists():
            bad.append(target)
    return bad


def main():
    failures = []
    readme = (ROOT / "README.md").read_text()
    count = readme.count("\n")
    if count > MAX_LINES:
        failures.append(f"README.md has {count} lines; at most {MAX_LINES}")
    failures += [f"README.md links to {t}, which is not in the checkout" for t in links(readme)]

    for f in failures:
        print(f"readme_check: {f}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
