#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again:
# it asks apt only when something is missing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config ccache git
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev rapidjson-dev libsimdjson-dev libcli11-dev libfmt-dev
  libsamplerate0-dev libebur128-dev libeigen3-dev
  libflac-dev libmpg123-dev libvorbis-dev libblas-dev
  libssl-dev libblkid-dev libdouble-conversion-dev
  libsqlite3-dev
  libsndfile1-dev sox
  # Test-only reference programs of the audio tool's tests, never linked.
  rubberband-cli aubio-tools ffmpeg
  libasound2-dev alsa-utils
  # The editor window library's windowing layer (X11 through XCB).
  libxcb1-dev libxcb-xinput-dev
  # Test-only: the X server of the editor window library's tests and the
  # extension they press keys and buttons through.
  xvfb libxcb-xtest0-dev
  # The linker of the builds (cmake/qor.cmake falls back to ld without it).
  mold
  clang-19 libclang-rt-19-dev clang-tidy-19 clang-format-19
  nodejs coreutils procps util-linux
  # The client of the README's session.
  netcat-openbsd
  # The one-way include check of the engine's libraries (scripts/layers.py).
  python3
  # Test-only: third-party VST3 plug-ins (/usr/lib/vst3) the engine tests host.
  zam-plugins
  # The Unicode Character Database the role words' lower-case table is generated from.
  unicode-data
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
