#!/usr/bin/env bash
# Installs every Debian package the project builds, tests or runs with.
# Does nothing when all of them are present.
set -euo pipefail

packages=(
    g++ cmake make pkg-config ccache
    libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev
    libssl-dev openssl
    libboost-dev libboost-system-dev libboost-thread-dev libboost-log-dev
    libboost-program-options-dev libboost-filesystem-dev libboost-date-time-dev libboost-regex-dev
    libjsoncpp-dev libopus-dev libspeex-dev libspeexdsp-dev
    libsystemd-dev uuid-dev systemd
    nginx libnginx-mod-rtmp libnginx-mod-stream ffmpeg rtmpdump
    libmpg123-dev lame python3-websockets chromium curl
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
