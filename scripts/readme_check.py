#!/usr/bin/env python3
"""The README stays short, its links resolve, and nothing it once said was lost.

1. README.md has at most 250 lines.
2. Every relative link in README.md names a file or folder of the checkout.
3. The commit that made the README short (the one that added docs/test-times.md)
   moved each line it took out of the README, word for word, into
   docs/test-times.md, a BENCHMARKS.md or ARCHITECTURE.md of that same commit.
   Later commits edit the README as any document; the move is checked once,
   from the history, so it cannot drift.
"""
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
MAX_LINES = 250
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def git(*args):
    return subprocess.run(["git", "-C", str(ROOT), *args], capture_output=True, text=True)


def links(text):
    bad = []
    for target in LINK.findall(text):
        if re.match(r"^[a-z]+:", target) or target.startswith("#"):
            continue
        path = target.split("#", 1)[0]
        if path and not (ROOT / path).exists():
            bad.append(target)
    return bad


def moved(base, move):
    """Lines of base's README missing from move's README and from the files they went to."""
    def show(rev, path):
        r = git("show", f"{rev}:{path}")
        return r.stdout if r.returncode == 0 else ""

    listed = git("ls-tree", "-r", "--name-only", move).stdout.split()
    homes = set()
    for path in listed:
        if path in ("docs/test-times.md", "ARCHITECTURE.md") or path.endswith("/BENCHMARKS.md"):
            homes.update(l.strip() for l in show(move, path).splitlines())
    kept = {l.strip() for l in show(move, "README.md").splitlines()}
    return [l for l in show(base, "README.md").splitlines() if l.strip() and l.strip() not in kept | homes]


def main():
    failures = []
    readme = (ROOT / "README.md").read_text()
    count = readme.count("\n")
    if count > MAX_LINES:
        failures.append(f"README.md has {count} lines; at most {MAX_LINES}")
    failures += [f"README.md links to {t}, which is not in the checkout" for t in links(readme)]

    added = git("log", "--diff-filter=A", "--format=%H", "--", "docs/test-times.md")
    if added.returncode != 0:
        failures.append(f"git could not read the history: {added.stderr.strip()}")
    else:
        shas = added.stdout.split()
        if not shas:
            failures.append("no commit adds docs/test-times.md (a shallow clone? the move cannot be checked)")
        else:
            move = shas[-1]
            lost = moved(f"{move}^", move)
            failures += [f"{move[:9]} dropped this README line: {l}" for l in lost]

    for f in failures:
        print(f"readme_check: {f}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
