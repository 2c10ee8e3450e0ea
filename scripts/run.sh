#!/usr/bin/env bash
# Installs what is missing, builds, and starts qor-core on the dummy audio
# device with its plug-in host, so that "plugin.scan" walks the machine's
# VST3 folders and "plugin.load" hosts what it found.
#   QOR_PORT       TCP port (default 47800)
#   QOR_RUN_DIR    folder for the crash log and the diagnostic log (default ./run)
# The build folder is build-run, this script's own: the test command
# (scripts/test.sh) configures build, build-asan and build-tsan its own way,
# so neither rebuilds the other's. A product build: no lab hooks.
set -euo pipefail
cd "$(dirname "$0")/.."
"./scripts/setup.sh"
jobs=${QOR_JOBS:-$(nproc)}
build=build-run
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_LAB_HOOKS=OFF >/dev/null
# The child hosts the plug-ins; it loads the editor library from its own folder.
cmake --build "$build" -j "$jobs" --target qor-core qor-host-child qor_hc_editor
run_dir=${QOR_RUN_DIR:-$PWD/run}
mkdir -p "$run_dir/crash" "$run_dir/log"
# The engine takes only absolute folders and an absolute --plugin-host.
run_dir=$(cd "$run_dir" && pwd)
exec "./$build/crates/qor-core/qor-core" --port "${QOR_PORT:-47800}" --use-dummy-device \
  --crash-log "$run_dir/crash" --log-dir "$run_dir/log" --plugin-host "$PWD/$build/crates/host/qor-host-child"
