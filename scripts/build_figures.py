#!/usr/bin/env python3
"""Build figures of the engine component (crates/engine-core), from a build tree.

Reads the tree's compile_commands.json and, for the component's own units,
prints two markdown tables:

  front end   the compilers' user+sys CPU seconds of every unit compiled with
              -fsyntax-only in place of -c/-o (N at once), once file by file
              (a build without unity batches) and once as the tree builds
              (its batches and the files that compile alone);
  rebuilt     the units that depend on each given header, from every file's
              dependency list (the compile command with -M): the units as
              the tree builds them, and in brackets the files one by one.

Library units (every library target under crates/engine-core) and the test
programs' units are counted apart; benchmarks, fuzz targets, the generator
program and generated sources are left out (a generated source is named
in the output). Run it pinned (taskset): the compilers inherit its cores.

  taskset -c 10-13 python3 scripts/build_figures.py --configure build-fig
  taskset -c 10-13 python3 scripts/build_figures.py --configure ../old/build-fig --source ../old
  python3 scripts/build_figures.py build-fig --no-cpu          # rebuild counts only
  python3 scripts/build_figures.py build-fig --header session/session.hpp

--configure configures the tree first (gcc 12, the flags of
scripts/test.sh's gcc builds, no sanitizer, --batch files a batch) when it
has no compile_commands.json; --source names the checkout to configure and
count (an older revision; default: this script's). --runs repeats the
front end on the same tree back to back; to take two trees in turn, run
the script once a tree, alternating. A header is a path relative to the component's
folder, the repository or an include folder, matched as the end of a
dependency's path; "a|b" takes the first of the two that exists in the
source tree (a header under an older name).
"""
import argparse
import concurrent.futures
import json
import os
import re
import resource
import shlex
import subprocess
import sys
import tempfile

COMPONENT = "crates/engine-core"

# The headers one desk's change touches, each with its older equivalent: at
# an older revision the desks' records sat in the control's record or the
# old include folder.
DEFAULT_HEADERS = [
    "arrangement/desk.hpp|src/arr_ops/state.hpp",
    "import/desk.hpp|include/qor_engine_core/park.hpp",
    "project/desk.hpp|src/data/writes.hpp",
    "playback/desk.hpp",
    "src/control/state.hpp",
    "session/session.hpp|src/control/state.hpp",
    "playback/play.hpp|include/qor_engine_core/play.hpp",
    "persistence/writer.hpp|include/qor_engine_core/writer.hpp",
]

# scripts/test.sh's configure of its gcc builds (its `configure` array and
# the check of the test programs), without a sanitizer.
CONFIGURE = [
    "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DQOR_DEBUG_INFO=lines", "-DQOR_LAB_HOOKS=ON",
    "-DQOR_UNITY_WHOLE_TESTS=ON", "-DQOR_TEST_OPT=-O0", "-DQOR_BENCH_OPT=-O0",
    "-DQOR_WERROR=ON", "-DQOR_TESTS=check", "-DQOR_BUILD_BENCH=OFF", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
]

TARGET = re.compile(r"CMakeFiles/([^/]+)\.dir/")
BATCH = re.compile(r"/unity/[^/]+/batch_\d+\.cpp$")
INCLUDE = re.compile(r'^#include "(.*)"$')
# Arguments that make an object or a dependency file, dropped for the runs
# here (the second group takes a value).
DROP = {"-c", "-MD", "-MMD", "-fsyntax-only"}
DROP_WITH_VALUE = {"-o", "-MT", "-MF", "-MQ"}


class Unit:
    """One translation unit as the tree builds it: a batch or a lone file."""

    def __init__(self, target, kind, source, args, directory, members):
        self.target = target
        self.kind = kind  # "library" or "tests"
        self.source = source  # the batch file or the lone file
        self.args = args  # the compile command without object and source
        self.directory = directory
        self.members = members  # the files it compiles, one for a lone file


def kind_of(target):
    if not target.startswith("qor_engine"):
        return None  # fuzz targets, the table generator
    if target.endswith("_bench") or "_helper_" in target:
        return None
    if target.endswith("_tests"):
        return "tests"
    return "library"


def strip_args(args, source):
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in DROP_WITH_VALUE:
            skip = True
            continue
        if a in DROP or a == source:
            continue
        out.append(a)
    return out


def load_units(build, source_root):
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    comp = os.path.realpath(os.path.join(source_root, COMPONENT))
    build_real = os.path.realpath(build)
    units, generated = [], []
    for e in entries:
        args = shlex.split(e["command"]) if "command" in e else list(e["arguments"])
        obj = args[args.index("-o") + 1] if "-o" in args else e.get("output", "")
        m = TARGET.search(obj)
        if not m:
            continue
        kind = kind_of(m.group(1))
        if kind is None:
            continue
        path = os.path.realpath(os.path.join(e["directory"], e["file"]))
        if BATCH.search(path):
            with open(path, encoding="utf-8") as f:
                members = [os.path.realpath(os.path.join(os.path.dirname(path), mm.group(1)))
                           for mm in map(INCLUDE.match, f.read().splitlines()) if mm]
        elif path.startswith(comp + os.sep):
            members = [path]
        elif path.startswith(build_real + os.sep):
            generated.append(os.path.relpath(path, build_real))
            continue
        else:
            continue
        source_arg = e["file"]
        units.append(Unit(m.group(1), kind, path, strip_args(args, source_arg), e["directory"], members))
    return units, generated


def run_cpu(jobs, commands):
    """Runs each (args, cwd) at most `jobs` at once; user+sys s of each."""
    times = [0.0] * len(commands)
    failed = []
    running = {}
    todo = list(enumerate(commands))
    todo.reverse()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    with tempfile.TemporaryFile() as err:
        while todo or running:
            while todo and len(running) < jobs:
                i, (args, cwd) = todo.pop()
                p = subprocess.Popen(args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=err)
                running[p.pid] = (i, p)
            pid, status, ru = os.wait4(-1, 0)
            if pid not in running:
                continue
            i, p = running.pop(pid)
            p.returncode = os.waitstatus_to_exitcode(status)  # reaped here, not by Popen
            # The driver's rusage includes the compiler proper it waited for.
            times[i] = ru.ru_utime + ru.ru_stime
            if status != 0:
                failed.append(commands[i])
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
    total = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return times, failed, total


def syntax_command(unit, src):
    return unit.args + ["-fsyntax-only", src], unit.directory


def deps_of(unit, src):
    out = subprocess.run(unit.args + ["-M", src], cwd=unit.directory, stdin=subprocess.DEVNULL,
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.stderr.write(out.stderr[-4000:])
        raise SystemExit(f"dependency list failed: {src}")
    text = out.stdout.replace("\\\n", " ")
    _, _, rest = text.partition(":")
    return {os.path.realpath(os.path.join(unit.directory, p)) for p in rest.split()}


def resolve_header(spec, source_root):
    """The first alternative of `spec` that exists in the source tree, or None."""
    comp = os.path.join(source_root, COMPONENT)
    for alt in spec.split("|"):
        for base in (comp, source_root):
            if os.path.exists(os.path.join(base, alt)):
                return alt
        for dirpath, _, files in os.walk(comp):
            if os.path.basename(alt) in files and os.path.join(dirpath, os.path.basename(alt)).endswith(
                    os.sep + alt):
                return alt
    return None


def fmt_s(v):
    return f"{v:,.0f}"


def configure(build, source_root, batch):
    env = dict(os.environ, CC="gcc-12", CXX="g++-12")
    subprocess.run(["cmake", "-S", source_root, "-B", build, *CONFIGURE, f"-DQOR_UNITY_BATCH={batch}"],
                   env=env, check=True, stdout=subprocess.DEVNULL)


def main():
    sys.stdout.reconfigure(line_buffering=True)
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", help="build tree with compile_commands.json")
    ap.add_argument("--source", help="source tree (default: the build tree's CMAKE_HOME_DIRECTORY)")
    ap.add_argument("--configure", action="store_true", help="configure the tree first if it has no commands")
    ap.add_argument("--batch", type=int, default=32, help="files per unity batch when configuring (test.sh: 32)")
    ap.add_argument("-j", "--jobs", type=int, default=len(os.sched_getaffinity(0)), help="compiles at once")
    ap.add_argument("--runs", type=int, default=1, help="times to measure the front end")
    ap.add_argument("--no-cpu", action="store_true", help="rebuild counts only")
    ap.add_argument("--no-tests", action="store_true", help="library units only")
    ap.add_argument("--header", action="append", help="header to count (repeatable; default: the desk headers)")
    a = ap.parse_args()

    build = os.path.abspath(a.build)
    source_root = os.path.abspath(a.source) if a.source else None
    if a.configure and not os.path.exists(os.path.join(build, "compile_commands.json")):
        configure(build, source_root or os.path.dirname(os.path.dirname(os.path.abspath(__file__))), a.batch)
    if source_root is None:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
            m = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", f.read(), re.M)
        source_root = m.group(1)

    units, generated = load_units(build, source_root)
    if a.no_tests:
        units = [u for u in units if u.kind == "library"]
    kinds = [k for k in ("library", "tests") if any(u.kind == k for u in units)]
    rev = subprocess.run(["git", "-C", source_root, "rev-parse", "--short=8", "HEAD"], capture_output=True,
                         text=True).stdout.strip()
    batch_note = "unity batches" if any(BATCH.search(u.source) for u in units) else "no unity batches"
    print(f"Engine component at {rev or source_root} ({build}; {batch_note}; {a.jobs} at once)\n")
    for k in kinds:
        targets = sorted({u.target for u in units if u.kind == k})
        print(f"- {k}: {', '.join(targets)}")
    if generated:
        print(f"- left out, generated: {', '.join(generated)}")
    print()

    if not a.no_cpu:
        rows = []
        for k in kinds:
            ks = [u for u in units if u.kind == k]
            files = [(u, f) for u in ks for f in u.members]
            rows.append((f"{k}, file by file", len(files), [syntax_command(u, f) for u, f in files]))
            if any(len(u.members) > 1 or BATCH.search(u.source) for u in ks):
                rows.append((f"{k}, as built (batches, lone files)", len(ks),
                             [syntax_command(u, u.source) for u in ks]))
        results = [[] for _ in rows]
        clashes = {}
        for _ in range(a.runs):
            for i, (label, _, cmds) in enumerate(rows):
                times, failed, total = run_cpu(a.jobs, cmds)
                # A batch that fails compiles again file by file in the build
                # (cmake/unity-compile.sh): counted so, as the build pays it.
                again = []
                for args, cwd in failed:
                    src = args[-1]
                    if not BATCH.search(src):
                        raise SystemExit(f"compile failed: {shlex.join(args)}")
                    u = next(u for u in units if u.source == src)
                    again += [syntax_command(u, f) for f in u.members]
                    clashes.setdefault(label, set()).add(os.path.relpath(src, build))
                if again:
                    more, failed, extra = run_cpu(a.jobs, again)
                    if failed:
                        raise SystemExit(f"compile failed: {shlex.join(failed[0][0])}")
                    times, total = times + more, total + extra
                results[i].append((sum(times), total))
        head = " | ".join(f"run {r + 1}" for r in range(a.runs))
        print(f"| front end, CPU s (user+sys) | units | {head} |")
        print("|---|---|" + "---|" * a.runs)
        for (label, n, _), res in zip(rows, results):
            print(f"| {label} | {n} | " + " | ".join(fmt_s(s) for s, _ in res) + " |")
        for label, srcs in clashes.items():
            print(f"\nnote: {label}: {', '.join(sorted(srcs))} failed as one unit (a clash of file-scope names) "
                  "and is counted as the build compiles it then: the batch, then its files one by one")
        for (label, _, _), res in zip(rows, results):
            for s, total in res:
                if abs(s - total) > 0.02 * max(total, 1.0):
                    print(f"\nnote: {label}: per-process sum {s:.1f} s, all children {total:.1f} s")
        print()

    specs = a.header or DEFAULT_HEADERS
    wanted = []
    for spec in specs:
        h = resolve_header(spec, source_root)
        wanted.append((spec, h))
    files = {(id(u), f): (u, f) for u in units for f in u.members}
    with concurrent.futures.ThreadPoolExecutor(max_workers=a.jobs) as pool:
        deps = dict(zip(files, pool.map(lambda uf: deps_of(*uf), files.values())))

    comp = os.path.realpath(os.path.join(source_root, COMPONENT)) + os.sep

    def hit(paths, h):
        return any(p.startswith(comp) and p.endswith(os.sep + h) for p in paths)

    print("| header | " + " | ".join(f"{k} units (files)" for k in kinds) + " |")
    print("|---|" + "---|" * len(kinds))
    for spec, h in wanted:
        if h is None:
            print(f"| `{spec.split('|')[0]}` | " + " | ".join("–" for _ in kinds) + " |")
            continue
        cells = []
        for k in kinds:
            ks = [u for u in units if u.kind == k]
            nfiles = sum(len(u.members) for u in ks)
            hit_files = sum(hit(deps[(id(u), f)], h) for u in ks for f in u.members)
            hit_units = sum(any(hit(deps[(id(u), f)], h) for f in u.members) for u in ks)
            cells.append(f"{hit_units} of {len(ks)} ({hit_files} of {nfiles})")
        name = f"`{h}`" if h == spec.split("|")[0] else f"`{spec.split('|')[0]}` as `{h}`"
        print(f"| {name} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
