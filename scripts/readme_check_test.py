#!/usr/bin/env python3
"""The page checker fails on each break a page can carry and passes on the clone.

Each row appends lines to one page of a copy of the clone's tracked files and
runs scripts/readme_check.py there: it must fail naming the line, and the
copy without the break must pass.
"""
import pathlib
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent

# (page, appended text, words the failure names)
BREAKS = [
    ("crates/json/BENCHMARKS.md", "    taskset -c 9 build/crates/json/qor_json_bench", "a folder of scripts/test.sh"),
    ("crates/json/BENCHMARKS.md", "    taskset -c 9 build-nothing/crates/json/qor_json_bench",
     "no script or page of the clone makes"),
    ("ARCHITECTURE.md", "    $PWD/build-runx/crates/host/qor-host-child", "no script or page of the clone makes"),
    ("ARCHITECTURE.md", "    ./build-run/crates/host/qor-host-childx", "makes no qor-host-childx"),
    ("ARCHITECTURE.md", "See [the list](README.md#no-such-heading).", "a heading its page does not have"),
    ("ARCHITECTURE.md", "See [above](#no-such-heading-here).", "a heading its page does not have"),
    ("ARCHITECTURE.md", "See [the list][nolabel].", "no definition gives"),
    ("ARCHITECTURE.md", "[lbl]: missing/page.md", "names missing/page.md"),
    ("ARCHITECTURE.md", "See [the list](<missing page.md>).", "names missing page.md"),
    ("ARCHITECTURE.md", "See [the list](missing.md).", "names missing.md"),
    ("ARCHITECTURE.md", "- an item (that never closes", "do not close"),
    ("crates/json/BENCHMARKS.md", "    cmake --build build --target qor_json_bench", "keeps its benchmarks off"),
]
# Forms that resolve, appended together: the checker must take them.
WHOLE = ("ARCHITECTURE.md", "See [the list](README.md#what-it-does-not-do), [x](<README.md>) and [y][lbl].\n\n"
         "[lbl]: README.md#a-first-session")


def copy_of_clone(into):
    files = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, check=True, capture_output=True).stdout
    for name in filter(None, files.decode().split("\0")):
        source = ROOT / name
        if source.is_file():
            target = into / name
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, target)
    # The working copy's checker, so that a change to it is what runs.
    shutil.copy2(ROOT / "scripts/readme_check.py", into / "scripts/readme_check.py")


def check(clone):
    run = subprocess.run([sys.executable, str(clone / "scripts/readme_check.py")], capture_output=True, text=True)
    return run.returncode, run.stderr


def main():
    failures = []
    with tempfile.TemporaryDirectory(prefix="readme-check-") as tmp:
        clone = pathlib.Path(tmp)
        copy_of_clone(clone)
        code, out = check(clone)
        if code:
            failures.append(f"the clone itself fails: {out.strip()}")
        for page, text, words in BREAKS + [WHOLE + ("",)]:
            path = clone / page
            before = path.read_text()
            path.write_text(before + "\n" + text + "\n")
            code, out = check(clone)
            path.write_text(before)
            if words and (code == 0 or words not in out):
                failures.append(f"{page} + {text!r}: expected a failure naming {words!r}, got {code}: {out.strip()}")
            elif not words and code:
                failures.append(f"{page} + {text!r}: whole forms refused: {out.strip()}")
    for f in failures:
        print(f"readme_check_test: {f}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
