#!/usr/bin/env bash
# Runs scripts/debian_mirror.sh against apt configurations written here and checks the mirror it picks, or that it
# fails with a message naming LEDGER_DEBIAN_MIRROR when none fits.
#   tests/scripts/debian_mirror_test.sh [path of debian_mirror.sh]
set -uo pipefail
script="${1:-$(dirname "${BASH_SOURCE[0]}")/../../scripts/debian_mirror.sh}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
unset LEDGER_DEBIAN_MIRROR

failures=0
case_dir=""

# Starts a case: an empty configuration (no sources.list, an empty sources.list.d).
begin() {
  case_dir="$work/$1"
  mkdir -p "$case_dir/sources.list.d"
}

run() {  # [env assignments...] -> stdout, stderr, status of the script against the case's files, codename bookworm
  env "$@" bash "$script" "$case_dir/sources.list" "$case_dir/sources.list.d" bookworm \
    >"$case_dir/out" 2>"$case_dir/err"
  echo $? >"$case_dir/status"
}

expect_mirror() {  # name, expected address, [env assignments...]
  local name="$1" expected="$2"
  shift 2
  run "$@"
  if [ "$(cat "$case_dir/status")" != 0 ] || [ "$(cat "$case_dir/out")" != "$expected" ]; then
    echo "FAIL $name: expected $expected, got '$(cat "$case_dir/out")' (status $(cat "$case_dir/status"))" \
      "$(cat "$case_dir/err")"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

expect_failure() {  # name, [env assignments...]
  local name="$1"
  shift
  run "$@"
  if [ "$(cat "$case_dir/status")" = 0 ] || [ -s "$case_dir/out" ] \
    || ! grep -q 'set LEDGER_DEBIAN_MIRROR' "$case_dir/err"; then
    echo "FAIL $name: expected a failure naming LEDGER_DEBIAN_MIRROR, got '$(cat "$case_dir/out")'" \
      "(status $(cat "$case_dir/status")): $(cat "$case_dir/err")"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

# deb822: the security entry first, a commented entry, a disabled one, one with several URIs and suites, a signing
# key written into the entry over continuation lines, Windows line ends in a part of it.
begin deb822_several_entries
cat >"$case_dir/sources.list.d/debian.sources" <<'EOF'
# Security updates come first here.
Types: deb deb-src
URIs: http://security.mirror.example/debian-security
Suites: bookworm-security
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

# Types: deb
# URIs: http://commented.mirror.example/debian
# Suites: bookworm
# Components: main

Types: deb
URIs: http://disabled.mirror.example/debian
Suites: bookworm
Components: main
Enabled: no

Types: deb
uris: http://updates-only.mirror.example/debian
Suites: bookworm-updates
Components: main

Types: deb-src deb
URIs:
# the first address is the one apt tries first
 http://mirror.example/debian
 http://second.mirror.example/debian
Suites: bookworm-updates bookworm
Components: main non-free-firmware
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD9K0ZDbTnXBY7nXXXX
 -----END PGP PUBLIC KEY BLOCK-----
EOF
expect_mirror "deb822 with several entries" "http://mirror.example/debian"

begin deb822_crlf_and_comment_inside
printf 'Types: deb\r\nURIs: http://mirror.example/debian\r\n# Suites: bookworm-backports\r\nSuites: bookworm\r\nComponents: main\r\n' \
  >"$case_dir/sources.list.d/debian.sources"
expect_mirror "deb822 with CRLF line ends and a comment inside an entry" "http://mirror.example/debian"

begin deb822_updates_only
cat >"$case_dir/sources.list.d/debian.sources" <<'EOF'
Types: deb
URIs: http://security.mirror.example/debian-security
Suites: bookworm-security
Components: main

Types: deb
URIs: http://updates.mirror.example/debian
Suites: bookworm-updates
Components: main
EOF
expect_mirror "deb822 with only the updates suite" "http://updates.mirror.example/debian"

begin deb822_not_debian
cat >"$case_dir/sources.list.d/debian.sources" <<'EOF'
Types: deb
URIs: http://security.debian.org/debian-security
Suites: bookworm-security
Components: main
EOF
cat >"$case_dir/sources.list.d/vendor.sources" <<'EOF'
Types: deb
URIs: https://vendor.example/node_20.x
Suites: nodistro
Components: main

Types: deb
URIs: https://containers.example/linux/debian
Suites: bookworm
Components: stable
EOF
expect_failure "only security and other vendors' archives"

# One-line format: comments, a CD that was installed from, the security archive first, options in brackets.
begin one_line
cat >"$case_dir/sources.list" <<'EOF'
#deb http://commented.mirror.example/debian bookworm main
# deb cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_ - Official amd64 DVD Binary-1]/ bookworm contrib main
deb cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_ - Official amd64 DVD Binary-1]/ bookworm contrib main
deb cdrom:[Debian_12.5.0_Bookworm]/ bookworm main
deb http://security.debian.org/debian-security bookworm-security main contrib
deb http://security.debian.org/ bookworm/updates main
deb [ arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg ] http://updates.mirror.example/debian bookworm-updates main
   deb [arch=amd64,i386 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror.example/debian/ bookworm main non-free-firmware # the mirror
deb http://later.mirror.example/debian bookworm main
EOF
expect_mirror "one-line format with options in brackets" "http://mirror.example/debian/"

begin one_line_alias
cat >"$case_dir/sources.list" <<'EOF'
deb http://mirror.example/debian stable main
deb-src http://mirror.example/debian stable main
EOF
expect_mirror "one-line format with the suite stable" "http://mirror.example/debian"

# The system's files come before what other vendors put into sources.list.d.
begin system_files_first
cat >"$case_dir/sources.list.d/a-vendor.list" <<'EOF'
deb [signed-by=/usr/share/keyrings/vendor.gpg] https://vendor.example/debian/12/prod bookworm main
EOF
cat >"$case_dir/sources.list.d/a-vendor.sources" <<'EOF'
Types: deb
URIs: https://vendor.example/debian
Suites: bookworm
Components: main
EOF
cat >"$case_dir/sources.list" <<'EOF'
deb http://mirror.example/debian bookworm-updates main
EOF
expect_mirror "sources.list before other vendors' files" "http://mirror.example/debian"

begin debian_sources_first
cat >"$case_dir/sources.list" <<'EOF'
deb http://classic.mirror.example/debian bookworm main
EOF
cat >"$case_dir/sources.list.d/debian.sources" <<'EOF'
Types: deb
URIs: mirror+file:///etc/apt/mirrors/debian.list
Suites: bookworm bookworm-updates
Components: main
EOF
expect_mirror "debian.sources before sources.list" "mirror+file:///etc/apt/mirrors/debian.list"

begin other_file_only
cat >"$case_dir/sources.list" <<'EOF'
# See sources.list.d.
EOF
cat >"$case_dir/sources.list.d/mirror.sources" <<'EOF'
Types: deb
URIs: http://mirror.example/debian
Suites: bookworm
Components: main
EOF
expect_mirror "another file of sources.list.d when the system's files have none" "http://mirror.example/debian"

begin nothing
expect_failure "no configuration at all"

begin override
expect_mirror "LEDGER_DEBIAN_MIRROR without configuration" "http://override.example/debian" \
  LEDGER_DEBIAN_MIRROR=http://override.example/debian
cat >"$case_dir/sources.list" <<'EOF'
deb http://mirror.example/debian bookworm main
EOF
expect_mirror "LEDGER_DEBIAN_MIRROR over the configuration" "http://override.example/debian" \
  LEDGER_DEBIAN_MIRROR=http://override.example/debian
expect_mirror "an empty LEDGER_DEBIAN_MIRROR" "http://mirror.example/debian" LEDGER_DEBIAN_MIRROR=

begin override_with_space
run "LEDGER_DEBIAN_MIRROR=http://override.example/debian bookworm main"
if [ "$(cat "$case_dir/status")" = 0 ] || ! grep -q LEDGER_DEBIAN_MIRROR "$case_dir/err"; then
  echo "FAIL LEDGER_DEBIAN_MIRROR with spaces is refused: got '$(cat "$case_dir/out")'"
  failures=$((failures + 1))
else
  echo "ok   LEDGER_DEBIAN_MIRROR with spaces is refused"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
