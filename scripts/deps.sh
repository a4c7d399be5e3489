#!/usr/bin/env bash
# Installs every Debian package that the build, the program and the tests need, and fetches the source of Dear ImGui.
# Idempotent: the package lists are refreshed only when something is missing, and the ImGui source is fetched and
# unpacked once into the cache folder (LEDGER_DEPS_DIR, by default build/_deps of the checkout).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config
  # libraries of the program
  libcurl4-openssl-dev libssl-dev openssl nlohmann-json3-dev libgmime-3.0-dev
  libarchive-dev liblzma-dev libzstd-dev libicu-dev libfmt-dev libsdl2-dev ca-certificates
  # the window: ImGui's source package is unpacked with dpkg-source; FreeType, OpenGL and the fonts
  dpkg-dev xz-utils debian-archive-keyring libfreetype-dev libgl-dev fontconfig
  fonts-dejavu-core fonts-symbola fonts-noto-core
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  dovecot-imapd 7zip curl procps isync
  # a real window in the tests: X server, software OpenGL, input, screenshots and the close request (Xlib)
  xvfb libgl1-mesa-dri xdotool x11-apps imagemagick libx11-dev
  # fuzz targets: clang with libFuzzer and the sanitizer run-times, llvm-symbolizer for readable reports
  clang-16 libclang-rt-16-dev llvm-16
)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

# apt-get fails at once ("Could not get lock ...", exit 100) while another apt or dpkg holds one of these locks, as
# the automatic updates of a freshly installed machine do for some minutes. Each apt-get here first waits until no
# process holds any of them, up to ten minutes in all. The tests name locks of their own and a shorter bound
# (LEDGER_APT_LOCKS, separated by blanks; LEDGER_APT_LOCK_WAIT in seconds).
apt_locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock)
if [ -n "${LEDGER_APT_LOCKS:-}" ]; then read -r -a apt_locks <<<"$LEDGER_APT_LOCKS"; fi
apt_lock_wait="${LEDGER_APT_LOCK_WAIT:-600}"
apt_lock_deadline=""

# The first lock that a process holds, as "<path> (held by <command>, pid <pid>)"; nothing when every one is free.
# A lock of either kind (apt's fcntl locks, flock) is listed in /proc/locks under its file's device and inode.
held_apt_lock() {
  local lock major minor inode pid
  for lock in "${apt_locks[@]}"; do
    read -r major minor inode < <(stat -L -c '%Hd %Ld %i' "$lock" 2>/dev/null) || continue
    pid="$(awk -v file="$(printf '%02x:%02x:%s' "$major" "$minor" "$inode")" \
      '{ for (i = 2; i <= NF; i++) if ($i == file) { print $(i - 1); exit } }' /proc/locks)"
    if [ -n "$pid" ]; then
      echo "$lock (held by $(cat "/proc/$pid/comm" 2>/dev/null || echo "?"), pid $pid)"
      return
    fi
  done
}

# Seconds left of the ten minutes, counted from the first wait.
apt_lock_seconds_left() {
  [ -n "$apt_lock_deadline" ] || apt_lock_deadline=$((SECONDS + apt_lock_wait))
  local left=$((apt_lock_deadline - SECONDS))
  echo $((left > 0 ? left : 0))
}

# The bound as the messages give it: "10 minutes", or seconds when it is no whole number of minutes.
apt_lock_wait_text() {
  if ((apt_lock_wait % 60 == 0)); then echo "$((apt_lock_wait / 60)) minutes"; else echo "$apt_lock_wait seconds"; fi
}

wait_for_apt_locks() {
  local held said=""
  apt_lock_seconds_left >/dev/null
  while held="$(held_apt_lock)" && [ -n "$held" ]; do
    if [ "$(apt_lock_seconds_left)" -eq 0 ]; then
      echo "deps: the package manager is still busy after $(apt_lock_wait_text): $held;" \
        "run this again once it has finished" >&2
      exit 1
    fi
    if [ -z "$said" ]; then
      echo "deps: the package manager is busy: $held; waiting up to $(apt_lock_wait_text) for it to finish"
      said=1
    fi
    sleep 1
  done
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  wait_for_apt_locks
  $sudo apt-get update -q
  # Packaged services (dovecot) must not start system-wide: the tests start their own instances.
  export DEBIAN_FRONTEND=noninteractive RUNLEVEL=1
  wait_for_apt_locks
  # apt itself waits for dpkg's lock the rest of the time, should another apt take it just after the look above.
  $sudo apt-get install -y -q --no-install-recommends -o "DPkg::Lock::Timeout=$(apt_lock_seconds_left)" \
    "${missing[@]}"
fi

# Dear ImGui from Debian 13's source package, built by our CMake with 32-bit characters. Debian 12's prebuilt
# libimgui-dev has 16-bit characters and cannot show the emoji of the labels. It comes from the Debian mirror that
# the machine's apt already uses (scripts/debian_mirror.sh; LEDGER_DEBIAN_MIRROR overrides it). apt reads a sources
# list and a lists folder of our own, so the system's configuration stays as it is, and checks the archive's
# signature and the files' hashes as for any package.
imgui_version="1.90.1+ds-1"
deps_dir="${LEDGER_DEPS_DIR:-$root/build/_deps}"
imgui_dir="$deps_dir/imgui"
if [ "$(cat "$imgui_dir/.ledger-version" 2>/dev/null)" != "$imgui_version" ]; then
  mirror="$(bash "$root/scripts/debian_mirror.sh")"
  echo "deps: fetching the source package imgui=$imgui_version from $mirror"
  apt_dir="$deps_dir/apt"
  rm -rf "$apt_dir" "$imgui_dir"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/source"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main" \
    >"$apt_dir/sources.list"
  apt_options=(-q -o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o "Dir::Etc::sourceparts=-"
               -o "Dir::State::Lists=$apt_dir/lists" -o "APT::Sandbox::User=root")
  if ! apt-get "${apt_options[@]}" update \
    || ! (cd "$apt_dir/source" && apt-get "${apt_options[@]}" source --download-only "imgui=$imgui_version"); then
    echo "deps: the Debian mirror $mirror did not give trixie's source package imgui=$imgui_version;" \
      "LEDGER_DEBIAN_MIRROR=<address of a Debian mirror> chooses another" >&2
    exit 1
  fi
  # The .dsc was checked by apt against the signed index; dpkg-source checks the files against the .dsc. It would
  # also look for the uploader's key, which is in no keyring here, and only warn: its output is shown on failure.
  if ! dpkg-source -x "$apt_dir/source/imgui_$imgui_version.dsc" "$apt_dir/unpacked" >"$apt_dir/unpack.log" 2>&1; then
    cat "$apt_dir/unpack.log" >&2
    exit 1
  fi
  mv "$apt_dir/unpacked" "$imgui_dir"
  echo "$imgui_version" >"$imgui_dir/.ledger-version"
  rm -rf "$apt_dir"
fi
