#!/usr/bin/env bash
# Runs scripts/deps.sh while another process holds one of the package manager's locks and checks that it says so,
# waits, and runs apt-get only once the lock is free; or gives up after its bound without running apt-get. The locks
# are files of the test held with flock, and apt-get, dpkg-query and sudo are stand-ins that record their calls:
# the machine's real package manager is never touched.
#   tests/scripts/deps_lock_test.sh [path of deps.sh]
set -uo pipefail
script="${1:-$(dirname "${BASH_SOURCE[0]}")/../../scripts/deps.sh}"
work="$(mktemp -d)"
holder=""
trap '[ -z "$holder" ] || kill "$holder" 2>/dev/null; rm -rf "$work"' EXIT

# Every package reads as missing; apt-get notes each call and whether the first lock of the case was free then.
mkdir -p "$work/bin"
cat >"$work/bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
echo "unknown ok not-installed"
EOF
cat >"$work/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
state=free
flock -n "$HELD_LOCK" true || state=held
for word in "$@"; do case "$word" in update|install) echo "$word $state" >>"$APT_CALLS" ;; esac; done
EOF
cat >"$work/bin/sudo" <<'EOF'
#!/usr/bin/env bash
exec "$@"
EOF
chmod +x "$work/bin/"*
# The ImGui source reads as fetched already.
imgui_version="$(sed -n 's/^imgui_version="\(.*\)"$/\1/p' "$script")"
mkdir -p "$work/deps/imgui"
echo "$imgui_version" >"$work/deps/imgui/.ledger-version"

failures=0
case_dir=""
fail() {
  echo "FAIL $1: $2"
  echo "  stdout: $(cat "$case_dir/out" 2>/dev/null)"
  echo "  stderr: $(cat "$case_dir/err" 2>/dev/null)"
  echo "  apt-get: $(cat "$case_dir/calls" 2>/dev/null)"
  failures=$((failures + 1))
}

# Waits (the test's own give-up: a minute) until the command succeeds.
eventually() {
  for _ in $(seq 600); do
    if eval "$1"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Starts a case with two locks, "frontend" and "lists"; `held` (one of them, or "none") is taken by a process of
# the test until release() or the end of the case.
begin() {  # name, held
  case_dir="$work/$1"
  mkdir -p "$case_dir"
  : >"$case_dir/frontend" && : >"$case_dir/lists"
  held_lock="$case_dir/${2/none/frontend}"
  if [ "$2" != none ]; then
    flock "$held_lock" bash -c 'touch "$1/taken"; while [ ! -e "$1/release" ]; do sleep 0.05; done' _ "$case_dir" &
    holder=$!
    eventually '[ -e "$case_dir/taken" ]' || fail "$1" "the test's lock holder did not start"
  fi
}

release() {
  touch "$case_dir/release"
  wait "$holder"
  holder=""
}

start_deps() {  # [bound in seconds]
  env PATH="$work/bin:$PATH" LEDGER_DEPS_DIR="$work/deps" HELD_LOCK="$held_lock" APT_CALLS="$case_dir/calls" \
    LEDGER_APT_LOCKS="$case_dir/frontend $case_dir/lists" ${1:+LEDGER_APT_LOCK_WAIT=$1} \
    bash "$script" >"$case_dir/out" 2>"$case_dir/err" &
  deps=$!
}

# A lock held while deps.sh starts: it says that it waits and which lock is held, runs nothing, and once the lock is
# free runs apt-get's update and install.
for held in frontend lists; do
  name="waits_while_${held}_is_held"
  begin "$name" "$held"
  start_deps
  if ! eventually 'grep -q "waiting up to 10 minutes" "$case_dir/out"'; then
    fail "$name" "no line that it waits"
  elif ! grep -qF "deps: the package manager is busy: $case_dir/$held (held by flock, pid $holder)" "$case_dir/out"; then
    fail "$name" "the line does not name the held lock and its holder"
  elif [ -e "$case_dir/calls" ]; then
    fail "$name" "apt-get ran while the lock was held"
  fi
  release
  wait "$deps"
  status=$?
  if [ "$status" != 0 ] || [ "$(cat "$case_dir/calls" 2>/dev/null)" != $'update free\ninstall free' ]; then
    fail "$name" "expected update and install once the lock was free, status 0; got status $status"
  else
    echo "ok   $name"
  fi
done

# No lock held: no waiting, no line about it.
begin runs_at_once_when_no_lock_is_held none
start_deps
wait "$deps"
status=$?
if [ "$status" != 0 ] || grep -q "busy" "$case_dir/out" \
  || [ "$(cat "$case_dir/calls" 2>/dev/null)" != $'update free\ninstall free' ]; then
  fail runs_at_once_when_no_lock_is_held "expected update and install without a wait, status 0; got status $status"
else
  echo "ok   runs_at_once_when_no_lock_is_held"
fi

# A lock held for longer than the bound: deps.sh ends with exit code 1 and a line naming the lock, and never runs
# apt-get.
name=gives_up_after_its_bound
begin "$name" lists
start_deps 2
wait "$deps"
status=$?
if [ "$status" != 1 ] || [ -e "$case_dir/calls" ] \
  || ! grep -qF "deps: the package manager is still busy after 2 seconds: $case_dir/lists (held by flock" \
    "$case_dir/err" \
  || ! grep -qF "run this again once it has finished" "$case_dir/err"; then
  fail "$name" "expected exit code 1, the line naming the lock and no apt-get; got status $status"
else
  echo "ok   $name"
fi
release

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "all passed"
