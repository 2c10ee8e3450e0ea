#!/usr/bin/env python3
"""The pages a newcomer reads point only at what the clone holds, and say it whole.

1. README.md has at most 250 lines.
2. The pages are README.md, ARCHITECTURE.md, every README.md and
   BENCHMARKS.md under crates/, editor/, qor-audio-tool/, qor-stem-splitter/
   and lineage-probe/, and every Markdown page of the clone that one of them
   links (and so on). On each: every relative Markdown link names a file or
   folder inside the clone resolved against the page's own folder, as a
   reader's renderer follows it; every backticked word that holds a '/',
   starts with neither '/' nor '$' and holds no '<', '*', '…' or space names
   one resolved against the page's own folder, then the clone's root (prose
   names files from the root).
   A word with a '#' or ':' suffix (`file.cpp:12`, `page.md#part`) is
   resolved without it.
3. A program path in a build folder (`build/crates/json/qor_json_bench`,
   also after `$PWD/`, also inside code blocks, where the commands are) is
   where a CMakeLists.txt of the clone puts that program or library (its
   folder, or the folder an output property moves it to, under its output
   name): a program that moved to another folder, or was renamed, leaves its
   old path stale.
4. A list item (with its continuation lines) or a table cell closes every
   parenthesis and every backtick it opens: an unescaped '|' inside a cell
   ends the cell where a reader's renderer ends it, and a list item broken
   by a blank line or a stray bullet is cut in two.
5. A row of a "public header" table has no empty cell.
6. A backticked benchmark name (`BM_Block`, `BM_Block/128/32`) is one a
   bench source of the clone holds.
7. In the commands (code blocks and backticked words with a space): each
   script they run (`./scripts/run.sh`, `python3 scripts/layers.py`) is in
   the clone, from the clone's root where the commands run, and each
   alternative of a `--benchmark_filter` finds a benchmark a bench source
   names.
8. A `cmake --build` of a folder the page configures without `-G Ninja`
   names a parallel level (`-j`, `--parallel`): Unix Makefiles run one
   compiler at a time.
9. A command that builds a benchmark (`cmake --build <folder> --target
   x_bench`) names a folder the page configures (`cmake -B <folder>`) and
   none of scripts/test.sh's, whose cache keeps the benchmarks off or at
   -O0; a script handed a build folder (`scripts/soak.sh build-soak`) gets
   one a script of scripts/ or a page of the clone makes.
10. A table row that gives a folder's header count (`include/x/` | "14
   headers; ...") counts the headers the folder holds.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
MAX_LINES = 250
# An inline link's target, bare or in angle brackets (`[a](<b c.md>)`), and a
# reference definition's (`[a]: b.md`); a reference use (`[a][b]`, `[b][]`) names its label.
LINK = re.compile(r"\[[^\]]*\]\((?:<([^>\n]+)>|([^)\s]+))(?:\s+\"[^\"]*\")?\)")
REF_DEF = re.compile(r"^ {0,3}\[([^\]]+)\]:\s*(?:<([^>\n]+)>|(\S+))")
REF_USE = re.compile(r"\[([^\]]+)\]\[([^\]]*)\]")
TICKED = re.compile(r"`([^`\n]+)`")
FENCE = re.compile(r"^(```|~~~)")
PAGE_FOLDERS = ("crates", "editor", "qor-audio-tool", "qor-stem-splitter", "lineage-probe")
PAGE_NAMES = ("README.md", "BENCHMARKS.md")
# A path under a build folder: the folder's name, then the path inside it.
BUILT = re.compile(r"(?:(?<![\w/.-])|(?<=\$PWD/)|(?<=\$\{PWD\}/))(?:\./)?(build[\w.-]*)/([\w.+/-]+)")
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


def linked_pages(page):
    """The Markdown pages of the clone that a page's links name, resolved from its folder."""
    for _, line in prose(page.read_text()):
        for target in link_targets(line):
            if re.match(r"^[a-z]+:", target) or target.startswith("#"):
                continue
            path = (page.parent / target.split("#", 1)[0]).resolve()
            if path.suffix == ".md" and path.is_file() and path.is_relative_to(ROOT) and not in_build_folder(path):
                yield path


def link_targets(line):
    """Every link target the line gives: inline links and reference definitions."""
    for angled, bare in LINK.findall(line):
        yield angled or bare
    if m := REF_DEF.match(line):
        yield m.group(2) or m.group(3)


def slug(heading):
    """The anchor a renderer gives a heading: lower case, punctuation dropped, spaces as '-'."""
    text = re.sub(r"`|\[|\]\([^)]*\)", "", heading.strip().lstrip("#").strip()).lower()
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def anchors(page):
    """The anchors a page's headings give (a repeated heading's as `-1`, `-2`, ...)."""
    found, seen = set(), {}
    for _, line in prose(page.read_text()):
        if re.match(r"^#{1,6}\s", line):
            base = slug(line)
            n = seen.get(base, 0)
            seen[base] = n + 1
            found.add(base if n == 0 else f"{base}-{n}")
    return found


def broken_anchors(page, line):
    """Each link on the line to a heading its page does not have."""
    for target in link_targets(line):
        if re.match(r"^[a-z]+:", target) or "#" not in target:
            continue
        path, fragment = target.split("#", 1)
        linked = (page.parent / path).resolve() if path else page
        if linked.suffix == ".md" and linked.is_file() and fragment not in anchors(linked):
            yield target


def undefined_references(text):
    """Each reference-style link whose label no reference definition of the page gives."""
    defined = {m.group(1).strip().lower() for _, line in prose(text) if (m := REF_DEF.match(line))}
    for number, line in prose(text):
        for label, ref in REF_USE.findall(TICKED.sub("", line)):
            if (ref or label).strip().lower() not in defined:
                yield number, ref or label


def pages():
    found = [ROOT / "README.md", ROOT / "ARCHITECTURE.md"]
    for folder in PAGE_FOLDERS:
        for name in PAGE_NAMES:
            found += sorted((ROOT / folder).rglob(name))
    found = [p.resolve() for p in found if p.is_file() and not in_build_folder(p)]
    seen = set(found)
    for page in found:  # grows while it is walked: the pages the pages link
        for linked in linked_pages(page):
            if linked not in seen:
                seen.add(linked)
                found.append(linked)
    return found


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
    """Each (target, whether it is a Markdown link) the line names."""
    for target in link_targets(line):
        if re.match(r"^[a-z]+:", target) or target.startswith("#"):
            continue
        yield target.split("#", 1)[0], True
    for word in TICKED.findall(line):
        if "/" not in word or word[0] in "/$" or any(c in word for c in "<*… "):
            continue
        if word.startswith(NOT_PATHS):
            continue
        if BUILT.fullmatch(word):
            continue  # a build's output, checked as a program path
        yield re.split(r"[#:]", word, maxsplit=1)[0], False


def resolves(page, target, link):
    """Inside the clone: a path that leaves it (`../shared/…`) is not the clone's.
    A link is followed from the page's folder only, as a renderer follows it."""
    target = target.rstrip("/")
    if not target:
        return False
    for base in (page.parent,) if link else (page.parent, ROOT):
        path = (base / target).resolve()
        if path.is_relative_to(ROOT) and path.exists():
            return True
    return False


_made = None
SET_PROPS = re.compile(r"set_target_properties\(\s*([\w.+-]+)\s+PROPERTIES\s+([^)]*)\)", re.S)


def made_in(folder):
    """The names of what the clone's CMakeLists.txt files put in a build's `folder`: each
    target in the folder of its CMakeLists.txt under its output name, or where its
    output directory property (`$<TARGET_FILE_DIR:other>`) moves it."""
    global _made
    if _made is None:
        where, names = {}, {}
        for cmake in ROOT.rglob("CMakeLists.txt"):
            if in_build_folder(cmake):
                continue
            here = str(cmake.parent.relative_to(ROOT)) if cmake.parent != ROOT else "."
            text = cmake.read_text()
            for call, name in TARGET_CALL.findall(text):
                if call == "qor_component":
                    lib = f"qor_{name}"
                    for made in (lib, f"{lib}_tests", f"{lib}_bench"):
                        where[made], names[made] = here, {made, f"lib{made}.a"}
                else:
                    where[name], names[name] = here, {name, f"lib{name}.so", f"lib{name}.a"}
            for name, props in SET_PROPS.findall(text):
                if name not in where:
                    continue
                if m := re.search(r"\bOUTPUT_NAME\s+([\w.+-]+)", props):
                    out = m.group(1)
                    names[name] = {out, f"lib{out}.so", f"lib{out}.a"}
                if m := re.search(r"_OUTPUT_DIRECTORY\s+\$<TARGET_FILE_DIR:([\w.+-]+)>", props):
                    where[name] = ("@", m.group(1))
        _made = {}
        for name, folder_of in where.items():
            while isinstance(folder_of, tuple):
                folder_of = where.get(folder_of[1], "?")
            _made.setdefault(folder_of, set()).update(names[name])
    return _made.get(folder, set())


def program_paths(line, configured=frozenset()):
    """Each program path in a build folder on the line, and why it is stale (or None): a
    folder no script or page makes (`configured` are the page's own), a benchmark run from
    one of the test command's folders, or a program its folder's CMakeLists.txt does not make."""
    for build, inside in BUILT.findall(line):
        inside = inside.rstrip(".")
        parts = pathlib.PurePosixPath(inside).parts
        if not parts:
            continue
        if build not in configured and build not in made_folders():
            yield f"{build}/{inside}", f"{build} is a folder no script or page of the clone makes"
            continue
        if parts[-1].endswith("_bench") and build in test_folders():
            yield f"{build}/{inside}", (f"{build} is a folder of scripts/test.sh, which keeps its "
                                        "benchmarks off or at -O0 there")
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


# A script a command runs: under scripts/ or .ci/, or any relative *.sh / *.py.
SCRIPT = re.compile(r"(?<![\w/.$~-])(?:\./)?((?:scripts|\.ci)/[\w.-]+|(?:[\w.-]+/)*[\w-][\w.-]*\.(?:sh|py))(?![\w/])")
FILTER = re.compile(r"--benchmark_filter[= ]('[^']*'|\"[^\"]*\"|[^\s`;]+)")
# What Google Benchmark adds to a name: its arguments' and threads' suffixes.
RUN_SUFFIX = re.compile(r"/?(?:threads:\d+|real_time|manual_time|min_time:[\d.]+|repeats:\d+)|/\d*$|/$")


def commands(text):
    """The page's commands: each line of a code block (fenced, or indented by four) and each
    backticked word with a space."""
    for number, line, fenced in lines_of(text):
        if fenced or (re.match(r"^(    |\t)", line) and not ITEM.match(line)):
            yield number, line
        else:
            for word in TICKED.findall(line):
                if " " in word or word.startswith("--benchmark_filter"):
                    yield number, word


def filter_alternatives(pattern):
    """The top-level alternatives of a benchmark filter's regular expression."""
    pattern = pattern.strip("'\"")
    depth, start = 0, 0
    for i, c in enumerate(pattern):
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
        elif c == "|" and depth == 0:
            yield pattern[start:i]
            start = i + 1
    yield pattern[start:]


_bench_text = None


def benchmark_filter_finds(alternative):
    """Whether a bench source holds a name the filter's alternative finds (less the run suffixes)."""
    global _bench_text
    if _bench_text is None:
        _bench_text = "\n".join(
            source.read_text(errors="replace") for folder in BENCH_FOLDERS
            for source in (ROOT / folder).rglob("bench/*.[ch]pp") if not in_build_folder(source))
    core = RUN_SUFFIX.sub("", alternative).strip(".*^$")
    if not core:
        return True
    try:
        return re.search(core, _bench_text) is not None
    except re.error:
        return False


CONFIGURE = re.compile(r"cmake\s+(?:-S\s*\S+\s+)?-B\s*([^\s`]+)([^&;\n`]*)")
BUILD = re.compile(r"cmake\s+--build\s+([^\s`]+)([^&;\n`]*)")


def serial_builds(text):
    """Each `cmake --build` of a folder the page configures for Unix Makefiles with no parallel level."""
    makefiles = set()
    for number, line, _ in lines_of(text):
        for folder, rest in CONFIGURE.findall(line):
            if not re.search(r"-G\s*['\"]?Ninja", rest):
                makefiles.add(folder)
        for folder, rest in BUILD.findall(line):
            if folder in makefiles and not re.search(r"(?:^|\s)(?:-j|--parallel)", rest):
                yield number, (f"{folder} with Unix Makefiles and no parallel level (one compiler at a time): "
                               "`-G Ninja` or `--parallel`")


# A script handed a build folder as an argument (`scripts/soak.sh build-soak`).
SCRIPT_FOLDER = re.compile(r"(?:scripts|\.ci)/[\w.-]+\.(?:sh|py)\s+(?:[\w-]+=\S+\s+)*(build[\w.-]*)(?![\w/.-])")
BENCH_TARGET = re.compile(r"--target\s+(\w+_bench)\b")
HEADER_COUNT = re.compile(r"^(\d+) headers?\b")
_test_folders = None


def test_folders():
    """The build folders scripts/test.sh configures."""
    global _test_folders
    if _test_folders is None:
        _test_folders = set(re.findall(r"-B\s+(build[\w.-]*)", (ROOT / "scripts/test.sh").read_text()))
    return _test_folders


_made_folders = None


def made_folders():
    """The build folders the clone makes: those a script of scripts/ configures (`-B build-x`,
    or `build=build-x` then `-B "$build"`) and those a page gives the configure command of."""
    global _made_folders
    if _made_folders is None:
        _made_folders = set()
        for script in (ROOT / "scripts").glob("*.sh"):
            text = script.read_text()
            _made_folders.update(re.findall(r"-B\s+(build[\w.-]*)", text))
            if re.search(r"-B\s+\"?\$\{?build\b", text):
                _made_folders.update(re.findall(r"^build=(build[\w.-]*)$", text, re.M))
        for page in pages():
            for _, line, _ in lines_of(page.read_text()):
                _made_folders.update(folder for folder, _ in CONFIGURE.findall(line))
    return _made_folders


def unmade_folders(text):
    """Each command line that builds a benchmark in a folder the page does not configure or
    in one of the test command's, or hands a script a folder nothing makes, and why."""
    configured = set()
    for _, line, _ in lines_of(text):
        configured.update(folder for folder, _ in CONFIGURE.findall(line))
    for number, command in commands(text):
        for folder, rest in BUILD.findall(command):
            for target in BENCH_TARGET.findall(rest):
                if folder in test_folders():
                    yield number, (f"builds {target} in {folder}, a folder of scripts/test.sh, which keeps its "
                                   "benchmarks off or at -O0 there")
                elif folder not in configured:
                    yield number, f"builds {target} in {folder}, a folder the page does not configure"
        for folder in SCRIPT_FOLDER.findall(command):
            if folder not in configured and folder not in made_folders():
                yield number, f"hands a script {folder}, a folder no script or page of the clone makes"


def header_counts(page, text):
    """Each table row whose header count is not the number of headers its folder holds."""
    for number, _, cells in table_rows(text):
        if len(cells) < 2 or not (m := HEADER_COUNT.match(cells[1])):
            continue
        folder = re.fullmatch(r"`([^`]+/)`", cells[0])
        if not folder or not (page.parent / folder.group(1)).is_dir():
            continue
        held = sum(1 for f in (page.parent / folder.group(1)).rglob("*") if f.suffix in (".hpp", ".h"))
        if held != int(m.group(1)):
            yield number, f"says {folder.group(1)} holds {m.group(1)} headers; it holds {held}"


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
        for target, link in targets(line):
            if not resolves(page, target, link):
                where = "from the page's folder" if link else "in the clone"
                failures.append(f"{name}:{number} names {target}, which is not {where}"
                                + (" (a link is read from the page's own folder)" if link and
                                   resolves(page, target, False) else ""))
    for number, line in prose(text):
        for target in broken_anchors(page, line):
            failures.append(f"{name}:{number} links {target}, a heading its page does not have")
    for number, label in undefined_references(text):
        failures.append(f"{name}:{number} has a reference-style link [{label}] that no definition gives")
    for number, line in prose(text):
        for bench in BENCH_NAME.findall(line):
            if not benchmark_known(bench):
                failures.append(f"{name}:{number} names the benchmark {bench}, which no bench source holds")
    configured = {folder for _, line, _ in lines_of(text) for folder, _ in CONFIGURE.findall(line)}
    for number, line, _ in lines_of(text):
        for path, why in program_paths(line, configured):
            if why:
                failures.append(f"{name}:{number} runs {path}, a stale program path: {why}")
    for number, command in commands(text):
        for script in SCRIPT.findall(command):
            if not (ROOT / script).is_file():
                failures.append(f"{name}:{number} runs {script}, a script the clone does not hold")
        for pattern in FILTER.findall(command):
            for alternative in filter_alternatives(pattern):
                if not benchmark_filter_finds(alternative):
                    failures.append(f"{name}:{number} filters benchmarks by {alternative}, "
                                    "which no bench source names")
    for number, why in serial_builds(text):
        failures.append(f"{name}:{number} builds {why}")
    for number, why in unmade_folders(text):
        failures.append(f"{name}:{number} {why}")
    for number, why in header_counts(page, text):
        failures.append(f"{name}:{number} {why}")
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
