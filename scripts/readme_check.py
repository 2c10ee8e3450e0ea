#!/usr/bin/env python3
"""The pages a newcomer reads point only at what the clone holds, and say it whole.

1. README.md has at most 250 lines.
2. On README.md, ARCHITECTURE.md and every README.md and BENCHMARKS.md under
   crates/, editor/, qor-audio-tool/, qor-stem-splitter/ and lineage-probe/:
   every relative Markdown link, and every backticked word that holds a '/',
   starts with neither '/' nor '$' and holds no '<', '*', '…' or space, names
   a file or folder inside the clone, resolved against the page's own folder,
   then the clone's root.
   A word with a '#' or ':' suffix (`file.cpp:12`, `page.md#part`) is
   resolved without it.
3. A program path in a build folder (`build/crates/json/qor_json_bench`, also
   inside code blocks, where the commands are) names a folder of the clone
   whose CMakeLists.txt makes that program or library: a program that moved
   to another folder, or was renamed, leaves its old path stale.
4. A list item (with its continuation lines) or a table cell closes every
   parenthesis and every backtick it opens: an unescaped '|' inside a cell
   ends the cell where a reader's renderer ends it, and a list item broken
   by a blank line or a stray bullet is cut in two.
5. A row of a "public header" table has no empty cell.
6. A backticked benchmark name (`BM_Block`, `BM_Block/128/32`) is one a
   bench source of the clone holds.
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
PAGE_NAMES = ("README.md", "BENCHMARKS.md")
# A path under a build folder: the folder's name, then the path inside it.
BUILT = re.compile(r"(?<![\w/.-])(?:\./)?(build[\w.-]*)/([\w.+/-]+)")
ITEM = re.compile(r"^(\s*)([-*+]|\d+[.)])\s+")
CELL_SPLIT = re.compile(r"(?<!\\)\|")
TARGET_CALL = re.compile(r"\b(add_executable|add_library|qor_component)\(\s*([\w.+-]+)")
# Words with a '/' that are no paths: benchmark names with their arguments
# (`BM_Block/128/32`, the tool's `pair/stretch_0_8`), options, C++ operators.
NOT_PATHS = ("BM_", "pair/", "-", "operator")
BENCH_NAME = re.compile(r"`(BM_\w+)")
BENCH_FOLDERS = PAGE_FOLDERS


def in_build_folder(path):
    return path.relative_to(ROOT).parts[0].startswith("build")


def pages():
    found = [ROOT / "README.md", ROOT / "ARCHITECTURE.md"]
    for folder in PAGE_FOLDERS:
        for name in PAGE_NAMES:
            found += sorted((ROOT / folder).rglob(name))
    return [p for p in found if p.is_file() and not in_build_folder(p)]


def lines_of(text):
    """Each line with its number and whether it lies in a fenced code block."""
    inside = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line.lstrip()):
            inside = not inside
            continue
        yield number, line, inside


def prose(text):
    """The page's lines outside fenced code blocks, with their numbers."""
    for number, line, fenced in lines_of(text):
        if not fenced:
            yield number, line


def targets(line):
    for target in LINK.findall(line):
        if re.match(r"^[a-z]+:", target) or target.startswith("#"):
            continue
        yield target.split("#", 1)[0]
    for word in TICKED.findall(line):
        if "/" not in word or word[0] in "/$" or any(c in word for c in "<*… "):
            continue
        if word.startswith(NOT_PATHS):
            continue
        if BUILT.fullmatch(word):
            continue  # a build's output, checked as a program path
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


_made = {}


def made_in(folder):
    """The names of what the CMakeLists.txt of a source folder builds there."""
    if folder not in _made:
        names = set()
        cmake = ROOT / folder / "CMakeLists.txt"
        text = cmake.read_text() if cmake.is_file() else ""
        for call, name in TARGET_CALL.findall(text):
            if call == "qor_component":
                lib = f"qor_{name}"
                names.update({lib, f"lib{lib}.a", f"{lib}_tests", f"{lib}_bench"})
            else:
                names.update({name, f"lib{name}.so", f"lib{name}.a"})
        _made[folder] = names
    return _made[folder]


def program_paths(line):
    """Each program path in a build folder on the line, and why it is stale (or None)."""
    for build, inside in BUILT.findall(line):
        inside = inside.rstrip(".")
        parts = pathlib.PurePosixPath(inside).parts
        if not parts:
            continue
        folder = pathlib.PurePosixPath(*parts[:-1]) if len(parts) > 1 else pathlib.PurePosixPath(".")
        if len(parts) == 1 and (ROOT / parts[0]).is_dir():
            yield f"{build}/{inside}", None  # the build of a top-level folder
            continue
        if not (ROOT / folder).is_dir():
            yield f"{build}/{inside}", f"{folder} is no folder of the clone"
        elif parts[-1] not in made_in(str(folder)):
            yield f"{build}/{inside}", f"{folder}/CMakeLists.txt makes no {parts[-1]}"
        else:
            yield f"{build}/{inside}", None


_benchmarks = None


def benchmark_known(name):
    """Whether a bench source of the clone names the benchmark `name`."""
    global _benchmarks
    if _benchmarks is None:
        _benchmarks = set()
        for folder in BENCH_FOLDERS:
            for source in (ROOT / folder).rglob("bench/*.[ch]pp"):
                if not in_build_folder(source):
                    _benchmarks.update(re.findall(r"\bBM_\w+", source.read_text(errors="replace")))
    return name in _benchmarks


def unclosed(text):
    """What the text leaves open: 'backticks', 'parentheses', or None."""
    if text.count("`") % 2:
        return "backticks"
    depth = 0
    for c in TICKED.sub("", text):
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth < 0:
                return "parentheses"
    return "parentheses" if depth else None


def list_items(text):
    """Each list item outside code blocks, joined with its continuation lines: (first line, text)."""
    item = None
    for number, line, fenced in lines_of(text):
        if fenced or not line.strip() or line.lstrip().startswith("|") or line.startswith("#"):
            if item:
                yield item
            item = None
            continue
        m = ITEM.match(line)
        if m:
            if item:
                yield item
            item = (number, len(m.group(1)), line[m.end():])
        elif item and len(line) - len(line.lstrip()) > item[1]:
            item = (item[0], item[1], item[2] + " " + line.strip())
        elif item:
            yield item
            item = None
    if item:
        yield item


def table_rows(text):
    """Each table row outside code blocks: (line, its header's first cell, the row's cells)."""
    header = None
    previous = ""
    for number, line, fenced in lines_of(text):
        row = line.strip()
        if fenced or not row.startswith("|"):
            header = None
            previous = ""
            continue
        cells = [c.strip() for c in CELL_SPLIT.split(row.strip("|"))]
        if re.fullmatch(r"[\s|:-]+", row):
            header = [c.strip() for c in CELL_SPLIT.split(previous.strip("|"))]
        elif header is not None:
            yield number, header[0], cells
        previous = row


def check_page(page, name, failures):
    text = page.read_text()
    for number, line in prose(text):
        for target in targets(line):
            if not resolves(page, target):
                failures.append(f"{name}:{number} names {target}, which is not in the clone")
    for number, line in prose(text):
        for bench in BENCH_NAME.findall(line):
            if not benchmark_known(bench):
                failures.append(f"{name}:{number} names the benchmark {bench}, which no bench source holds")
    for number, line, _ in lines_of(text):
        for path, why in program_paths(line):
            if why:
                failures.append(f"{name}:{number} runs {path}, a stale program path: {why}")
    for number, _, item in list_items(text):
        if kind := unclosed(item):
            failures.append(f"{name}:{number} has a list item whose {kind} do not close (cut in two?)")
    for number, head, cells in table_rows(text):
        for cell in cells:
            if kind := unclosed(cell):
                failures.append(f"{name}:{number} has a table cell whose {kind} do not close: {cell[:60]}")
        if head == "public header" and any(not c for c in cells):
            failures.append(f"{name}:{number} has an empty header description cell: {cells[0]}")


def main():
    failures = []
    readme = (ROOT / "README.md").read_text()
    count = readme.count("\n")
    if count > MAX_LINES:
        failures.append(f"README.md has {count} lines; at most {MAX_LINES}")
    for page in pages():
        check_page(page, page.relative_to(ROOT), failures)
    for f in failures:
        print(f"readme_check: {f}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
