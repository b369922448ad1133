#!/usr/bin/env bash
# Installs, once and idempotently, every Debian package the build and the tests need.
# Boost comes from the 1.81 packages only: libboost-dev (1.74) would replace it.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache make pkg-config
  libboost1.81-dev libnghttp2-dev libssl-dev ca-certificates zlib1g-dev
  nlohmann-json3-dev libre2-dev libpcre2-dev libicu-dev libidn2-dev
  libspdlog-dev libfmt-dev python3-dev libgtest-dev libgmock-dev python3-pytest
  curl python3-socks shadowsocks-libev trojan dante-server microsocks tinyproxy
  nghttp2-client nghttp2-proxy openssl socat python3-websockets python3-h2 python3-cryptography
  prometheus nginx-light haproxy iproute2 nftables
  libglib2.0-bin gsettings-desktop-schemas
  clang libclang-rt-14-dev
  golang-github-burntsushi-toml-dev
  nodejs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

echo "deps: installing ${missing[*]}"
# Keep package post-install scripts from starting daemons (the tests start their own peers).
policy=/usr/sbin/policy-rc.d
placed_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod +x "$policy"
  placed_policy=1
fi
trap '[ "$placed_policy" = 1 ] && "${sudo_cmd[@]}" rm -f "$policy"' EXIT

"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"

if dpkg-query -W -f='${Status}' libboost-dev 2>/dev/null | grep -q 'install ok installed'; then
  echo "deps: libboost-dev is installed and conflicts with Boost 1.81" >&2
  exit 1
fi
