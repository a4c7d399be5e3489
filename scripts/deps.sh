#!/usr/bin/env bash
# Installs every Debian package that the build, the program and the tests need.
# Idempotent: the package lists are refreshed only when something is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config
  # libraries of the program
  libcurl4-openssl-dev libssl-dev openssl nlohmann-json3-dev libgmime-3.0-dev
  libarchive-dev liblzma-dev libzstd-dev libicu-dev libfmt-dev libsdl2-dev ca-certificates
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  dovecot-imapd 7zip curl procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "deps: installing ${missing[*]}"
  $sudo apt-get update -q
  # Packaged services (dovecot) must not start system-wide: the tests start their own instances.
  export DEBIAN_FRONTEND=noninteractive RUNLEVEL=1
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
