#!/usr/bin/env python3
"""The engine's libraries include one way, down: the check over #include lines.

crates/engine-core/<lib>/ holds one library each; LAYERS lists them from the
bottom up (crates/engine-core/README.md has the table). A file may include
its own library and those listed before it. The control, the top, spells its
public headers without a folder (`qor_engine_core/control.hpp`), as qor-core
includes them. Fails, naming file and line, on an include that reaches a
library listed after the file's own, a DEPS line in a library's
CMakeLists.txt that names one, or code outside every library's folder.
"""
import os
import re
import sys

LAYERS = ["base", "persistence", "session", "recording", "arrangement", "playback", "plugins", "render",
          "import", "project", "surface", "players", "control"]
TOP = len(LAYERS)
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "crates", "engine-core")
INCLUDE = re.compile(r'^\s*#\s*include\s+"qor_engine_core/([^"]+)"')
DEPS = re.compile(r"qor_engine_([a-z_]+)")


def rank_of_path(rel):
    first = rel.split(os.sep, 1)[0]
    return LAYERS.index(first) if first in LAYERS else TOP


def rank_of_include(spelled):
    if "/" not in spelled:
        return LAYERS.index("control")
    first = spelled.split("/", 1)[0]
    return LAYERS.index(first) if first in LAYERS else TOP


def name(rank):
    return LAYERS[rank] if rank < TOP else "code outside engine-core's libraries"


def main():
    faults = []
    for dirpath, dirnames, filenames in os.walk(ROOT):
        dirnames.sort()
        for f in sorted(filenames):
            path = os.path.join(dirpath, f)
            rel = os.path.relpath(path, ROOT)
            own = rank_of_path(rel)
            if f.endswith((".cpp", ".hpp", ".h")) and own == TOP:
                faults.append(f"{rel}: outside every library's folder")
            elif f.endswith((".cpp", ".hpp", ".h")):
                with open(path, encoding="utf-8") as text:
                    for n, line in enumerate(text, 1):
                        m = INCLUDE.match(line)
                        if m and rank_of_include(m.group(1)) > own:
                            faults.append(f"{rel}:{n}: {name(own)} includes {name(rank_of_include(m.group(1)))}: "
                                          f"{m.group(1)}")
            elif f == "CMakeLists.txt" and own < TOP:
                with open(path, encoding="utf-8") as text:
                    body = text.read()
                call = re.search(r"qor_component\(engine_[a-z_]+(.*?)\)", body, re.S)
                for dep in DEPS.findall(call.group(1) if call else ""):
                    if dep in LAYERS and LAYERS.index(dep) >= own:
                        faults.append(f"{rel}: {name(own)} lists {dep} in its DEPS")
    for fault in faults:
        print(fault)
    if faults:
        print(f"layers: {len(faults)} includes, DEPS or files against the one-way order (crates/engine-core/README.md)")
        return 1
    print("layers: engine-core's libraries include one way, down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
