#!/usr/bin/env bash
# Runs one fuzz target: first every seed and regression input once, then fuzzing for the given seconds.
#   run_target.sh <binary> <name> <fuzz folder> <seeds folder> <corpus folder> <seconds> [libFuzzer options...]
# FUZZ_SECONDS, when set, overrides the seconds. New inputs go to <corpus folder>/<name>; a crash, leak, time-out or out-of-memory input is written to
# <corpus folder>/<name>-findings/ and fails the run.
set -euo pipefail
binary="$1" name="$2" fuzz_dir="$3" seeds="$4" corpus="$5" seconds="${FUZZ_SECONDS:-$6}"
shift 6

work="$corpus/$name"
findings="$corpus/$name-findings"
mkdir -p "$work" "$findings"
inputs=("$seeds/$name")
[ -d "$fuzz_dir/regressions/$name" ] && inputs+=("$fuzz_dir/regressions/$name")
# Targets of one format share a dictionary.
case "$name" in
  statement | intake_file) dict_name=statement ;;
  zip | intake_zip) dict_name=zip ;;
  mime_content | qp_base64) dict_name=mime ;;
  imap_framing | imap_search) dict_name=imap ;;
  links | html_text) dict_name=html ;;
  bank_json | broker_json | mail_settings | bank_settings) dict_name=json ;;
  redirect_address) dict_name=url ;;
  text_decode) dict_name=charset ;;
  *) dict_name="" ;;
esac
dict=()
[ -n "$dict_name" ] && dict=(-dict="$fuzz_dir/dicts/$dict_name.dict")

# Targets that save files do it in a scratch folder under TMPDIR: on tmpfs their fsync costs nothing.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
for symbolizer in llvm-symbolizer-16 /usr/lib/llvm-16/bin/llvm-symbolizer; do
  if command -v "$symbolizer" >/dev/null; then export ASAN_SYMBOLIZER_PATH="$(command -v "$symbolizer")"; break; fi
done
limits=(-rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=10 -max_len=65536 -artifact_prefix="$findings/")

# Every seed and regression input once: a regression shows here, whatever the fuzzing run finds.
for folder in "${inputs[@]}"; do
  files=("$folder"/*)
  [ -e "${files[0]}" ] || continue
  "$binary" "${limits[@]}" "${files[@]}" "$@"
done

[ "$seconds" -gt 0 ] || exit 0
"$binary" "${limits[@]}" "${dict[@]}" -max_total_time="$seconds" -print_final_stats=1 "$@" "$work" "${inputs[@]}"
