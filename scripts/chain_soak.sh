#!/bin/sh
# The hosted chains' soak at the device's real rate: 128 tracks, each through
# its own gain plugin in the live plugin-host child, play in 128-frame blocks
# at 48 kHz for 10 minutes; no late block, no allocation inside the realtime
# block, flat memory in the engine and the child. Run by hand on a build
# without sanitizers that has the lab hooks (its plug-in walk is a folder of
# its own), with its engine tests built:
#   cmake -S . -B build-lab -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_LAB_HOOKS=ON
#   cmake --build build-lab --target qor_core_tests
# Its tests run the one-minute form on the dummy device's lab clock at twice
# the rate, and the test command's sanitizer builds skip it.
# QOR_CHAIN_SOAK_SECONDS and QOR_CHAIN_SOAK_SPEED change either.
#   scripts/chain_soak.sh [build-folder]
set -eu
build=${1:-build-lab}
export QOR_CHAIN_SOAK_SECONDS="${QOR_CHAIN_SOAK_SECONDS:-600}" QOR_CHAIN_SOAK_SPEED="${QOR_CHAIN_SOAK_SPEED:-1}"
exec "$build/crates/qor-core/qor_core_tests" --gtest_filter='ChainSoak.*'
