#!/bin/sh
# The realtime soak: a project of 64 tracks with audio clips plays on the
# dummy device while it is edited every 100 ms; the engine's own counters
# must show no missed block, no allocation inside the realtime block and no
# overload, and its memory must not grow. Run by hand (10 minutes by default);
# SOAK_SECONDS=60 is the short form.
# The default build folder is scripts/run.sh's, which holds the engine.
#   scripts/soak.sh [build-folder]
set -eu
build=${1:-build-run}
seconds=${SOAK_SECONDS:-600}
here=$(dirname "$0")
exec taskset -c 2-7 python3 "$here/play_session.py" --core "$build/crates/qor-core/qor-core" --tracks 64 --soak "$seconds"
