#!/usr/bin/env bash
# Installs what is missing, builds, and starts qor-core on the dummy audio device.
#   QOR_PORT       TCP port (default 47800)
#   QOR_RUN_DIR    folder for the crash log and the diagnostic log (default ./run)
set -euo pipefail
cd "$(dirname "$0")/.."
"./scripts/setup.sh"
jobs=${QOR_JOBS:-$(nproc)}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_LAB_HOOKS=OFF >/dev/null
cmake --build build -j "$jobs" --target qor-core
run_dir=${QOR_RUN_DIR:-$PWD/run}
mkdir -p "$run_dir/crash" "$run_dir/log"
exec ./build/crates/qor-core/qor-core --port "${QOR_PORT:-47800}" --use-dummy-device \
  --crash-log "$run_dir/crash" --log-dir "$run_dir/log"
