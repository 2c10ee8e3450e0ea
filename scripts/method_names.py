#!/usr/bin/env python3
"""The road of a request names no method outside the method table's rows.

The control's dispatch and intake, and the recording side's requests, find a
request's rules and its handler through the method's row; a method name
spelled as a string there would be a rule no row shows. The names are those
the rows give (`{.name = "..."` in crates/engine-core's sources). Fails, naming
file and line, on a string literal in one of ROAD's files, outside a row,
that equals one of them, and on a file of ROAD that is gone.
"""
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "crates", "engine-core")
# The control's road (the call, the intake, the dispatch, the table and the
# handoff's parking), the handlers of the control's own rows and of the
# project desk's (one a row: none tells methods apart by name) with the
# checks and parses they hand their params to, the recording side's
# requests, the import desk's intake and holds, and the method surface's
# table with the reads, the early answers, the session methods and the
# built-in effects it names, the batch params' check, and the plugin
# capture's hold of project and render requests. project/src/intent.cpp is
# not on it: "intent.submit" refuses the names "intent.undo" and
# "intent.redo" as its "command" param (a command's name, not the method
# being served).
ROAD = [
    "control/src/control/control.cpp",
    "control/src/control/dispatch.cpp",
    "control/src/service/intake.cpp",
    "control/src/service/methods.cpp",
    "control/src/service/handoff.cpp",
    "playback/src/handoff/answer.cpp",
    "playback/src/decks/decks.cpp",
    "control/src/service/device.cpp",
    "playback/src/control/play.cpp",
    "control/src/control/lifecycle.cpp",
    "players/src/preview/preview.cpp",
    "playback/src/preview/player.cpp",
    "playback/src/output/routing.cpp",
    "playback/src/alt_rotation/serve.cpp",
    "players/src/arr_play/serve.cpp",
    "players/src/arr_play/bus_fx.cpp",
    "render/src/arr_render/requests.cpp",
    "render/src/arr_render/serve.cpp",
    "players/src/perf_deck/perf_deck.cpp",
    "plugins/src/plugin_scan/requests.cpp",
    "render/src/render_cache/serve.cpp",
    "playback/src/scene_loops/serve.cpp",
    "render/src/render_cache/listing.cpp",
    "project/src/side_files/side_files.cpp",
    "persistence/src/side/side_files.cpp",
    "project/src/data/copy_rewrite.cpp",
    "project/src/data/queue.cpp",
    "project/src/data/requests.cpp",
    "project/src/data/reads.cpp",
    "project/src/goals/ledgers.cpp",
    "project/src/reads/intent_log.cpp",
    "project/src/reads/snapshot.cpp",
    "project/src/copies.cpp",
    "recording/src/requests.cpp",
    "recording/src/lifecycle.cpp",
    "recording/src/device.cpp",
    "import/src/imports.cpp",
    "import/src/park.cpp",
    "surface/src/surface/facade.cpp",
    "surface/src/surface/reads.cpp",
    "surface/src/surface/early.cpp",
    "surface/src/surface/session.cpp",
    "surface/include/qor_engine_core/surface/methods.hpp",
    "surface/src/surface/builtin_reads.cpp",
    "surface/include/qor_engine_core/surface/builtin_reads.hpp",
    "plugins/src/monitor/serve.cpp",
    "plugins/src/builtins/builtins.cpp",
    "plugins/include/qor_engine_core/plugins/builtins.hpp",
    "plugins/src/monitor/requests.cpp",
    "surface/src/surface/deck_clones.cpp",
    "players/include/qor_engine_core/players/methods.hpp",
    "base/src/intent_batch.cpp",
    "plugins/src/plugin_capture/burst.cpp",
]
ROW = re.compile(r'\{\s*\.name\s*=\s*"([^"]+)"')
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')


def code_of(line):
    """The line without its // comment (a // inside a string is kept)."""
    in_string = False
    i = 0
    while i < len(line):
        c = line[i]
        if c == "\\" and in_string:
            i += 2
            continue
        if c == '"':
            in_string = not in_string
        elif not in_string and line.startswith("//", i):
            return line[:i]
        i += 1
    return line


def sources():
    """The component's own sources; its tests' rows name no served method."""
    for dirpath, dirnames, filenames in os.walk(ROOT):
        dirnames[:] = sorted(d for d in dirnames if d not in ("tests", "bench", "fuzz"))
        for f in sorted(filenames):
            if f.endswith((".cpp", ".hpp")):
                yield os.path.join(dirpath, f)


def main():
    names = set()
    for path in sources():
        with open(path, encoding="utf-8") as text:
            names.update(ROW.findall(text.read()))
    faults = []
    for rel in ROAD:
        path = os.path.join(ROOT, rel)
        if not os.path.exists(path):
            faults.append(f"{rel}: gone (scripts/method_names.py lists it)")
            continue
        with open(path, encoding="utf-8") as text:
            for n, line in enumerate(text, 1):
                code = code_of(line)
                if code.lstrip().startswith("#include") or ROW.search(code):
                    continue
                for word in LITERAL.findall(code):
                    if word in names:
                        faults.append(f"{rel}:{n}: names the method \"{word}\" outside its row")
    for fault in faults:
        print(fault)
    if faults:
        print(f"method names: {len(faults)} outside the method table's rows")
        return 1
    print(f"method names: the road names none of the {len(names)} methods outside their rows")
    return 0


if __name__ == "__main__":
    sys.exit(main())
