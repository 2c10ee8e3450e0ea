#!/bin/sh
# The realtime soak: a project of 64 tracks with audio clips plays on the
# dummy device while it is edited every 100 ms; the engine's own counters
# must show no missed block, no allocation inside the realtime block and no
# overload, and its memory must not grow. Run by hand (10 minutes by default);
# SOAK_SECONDS=60 is the short form.
# SOAK_MIXED=1 runs the mixed day instead (scripts/mixed_soak.py): songs made,
# saved, rendered, closed and opened, ZaM plug-ins loaded, set and removed,
# edits undone and the plug-in host killed, with the engine's memory,
# descriptors and threads logged once a minute to SOAK_LOG (default
# ./mixed-soak.log); it needs the host child built beside the engine.
# SOAK_CPUS picks the cores (default 2-7).
# The default build folder is scripts/run.sh's, which holds the engine.
#   scripts/soak.sh [build-folder]
set -eu
build=${1:-build-run}
seconds=${SOAK_SECONDS:-600}
cpus=${SOAK_CPUS:-2-7}
here=$(dirname "$0")
if [ "${SOAK_MIXED:-0}" = 1 ]; then
  exec taskset -c "$cpus" python3 "$here/mixed_soak.py" --core "$build/crates/qor-core/qor-core" \
    --host "$build/crates/host/qor-host-child" --seconds "$seconds" --log "${SOAK_LOG:-mixed-soak.log}"
fi
exec taskset -c "$cpus" python3 "$here/play_session.py" --core "$build/crates/qor-core/qor-core" --tracks 64 --soak "$seconds"
