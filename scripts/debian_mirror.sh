#!/usr/bin/env bash
# Prints the address of the Debian mirror this machine's apt uses for the system's own release, so that source
# packages come from the mirror the administrator chose.
#   scripts/debian_mirror.sh [sources.list] [sources.list.d folder] [codename]
# By default /etc/apt/sources.list, /etc/apt/sources.list.d and VERSION_CODENAME of /etc/os-release.
# LEDGER_DEBIAN_MIRROR, when set, is the answer instead. When nothing fits, says what to set and fails.
#
# An entry counts when it is enabled, of type deb or deb-src, has the component main and a Debian suite: the
# system's own (bookworm) first; only when no entry has it, another suite of the release (bookworm-updates) or one of
# Debian's names (stable, testing, unstable, sid). Security entries (a -security suite, the host security.debian.org)
# never count: that archive carries only the security updates. debian.sources and sources.list, where Debian keeps
# its mirror, come first; the other files of sources.list.d only when these two have no such entry. Of an entry with
# several URIs the first is taken.
set -euo pipefail
export LC_ALL=C

if [ -n "${LEDGER_DEBIAN_MIRROR:-}" ]; then
  if [[ "$LEDGER_DEBIAN_MIRROR" =~ [[:space:][:cntrl:]] ]]; then
    echo "deps: LEDGER_DEBIAN_MIRROR must be one address without spaces" >&2
    exit 1
  fi
  printf '%s\n' "$LEDGER_DEBIAN_MIRROR"
  exit 0
fi

list="${1:-/etc/apt/sources.list}"
parts="${2:-/etc/apt/sources.list.d}"
if [ $# -ge 3 ]; then
  codename="$3"
else
  codename="$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release 2>/dev/null | tr -d "\"'" | head -n 1)"
fi

# Reads one file (format=deb822 or one-line) and prints "<tier> <uri>" for every entry that counts, in file order;
# tier 1 has the system's suite, tier 2 only another Debian suite.
program='
function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
function has_word(text, word,   n, w, i) {
  n = split(trim(text), w, /[ \t]+/)
  for (i = 1; i <= n; i++) if (w[i] == word) return 1
  return 0
}
function tier(suites,   n, w, i, s, release, best) {
  best = 0
  n = split(trim(suites), w, /[ \t]+/)
  for (i = 1; i <= n; i++) {
    s = w[i]
    sub(/\/+$/, "", s)
    if (s == "" || s ~ /security/ || s ~ /\//) continue
    if (codename != "" && s == codename) return 1
    release = s
    sub(/-.*/, "", release)
    if ((codename != "" && release == codename) || release ~ /^(stable|oldstable|oldoldstable|testing|unstable|sid)$/)
      best = 2
  }
  return best
}
function consider(types, uris, suites, components,   w, uri, t) {
  if (!has_word(types, "deb") && !has_word(types, "deb-src")) return
  if (!has_word(components, "main")) return
  split(trim(uris), w, /[ \t]+/)
  uri = w[1]
  if (uri == "" || uri ~ /^cdrom:/ || uri ~ /^[^:]*:\/\/([^\/@]*@)?security\.debian\.org([:\/]|$)/) return
  t = tier(suites)
  if (t) print t " " uri
}
function flush() {
  if (fields && tolower(field_value["enabled"]) !~ /^(no|false|off|0|without|disable)$/)
    consider(field_value["types"], field_value["uris"], field_value["suites"], field_value["components"])
  split("", field_value)
  fields = 0
  field = ""
}
{ sub(/\r$/, "") }
format == "deb822" {
  if ($0 ~ /^[ \t]*#/) next
  if ($0 ~ /^[ \t]*$/) { flush(); next }
  if ($0 ~ /^[ \t]/) {
    if (field != "") field_value[field] = field_value[field] " " trim($0)
    next
  }
  colon = index($0, ":")
  if (!colon) { field = ""; next }
  field = tolower(trim(substr($0, 1, colon - 1)))
  field_value[field] = trim(substr($0, colon + 1))
  fields++
  next
}
format == "one-line" {
  line = $0
  sub(/#.*/, "", line)
  n = split(trim(line), w, /[ \t]+/)
  i = 2
  if (substr(w[2], 1, 1) == "[") {
    while (i <= n && w[i] !~ /\]$/) i++
    i++
  }
  components = ""
  for (c = i + 2; c <= n; c++) components = components " " w[c]
  consider(w[1], w[i], w[i + 1], components)
}
END { if (format == "deb822") flush() }
'

candidates=()
seq=0
read_entries() {  # group, format, file
  [ -f "$3" ] && [ -r "$3" ] || return 0
  local tier uri
  while read -r tier uri; do
    candidates+=("$1 $tier $seq $uri")
    seq=$((seq + 1))
  done < <(awk -v codename="$codename" -v format="$2" "$program" "$3")
}

read_entries 0 deb822 "$parts/debian.sources"
read_entries 0 one-line "$list"
shopt -s nullglob
for file in "$parts"/*.sources; do
  [ "$(basename "$file")" = debian.sources ] || read_entries 1 deb822 "$file"
done
for file in "$parts"/*.list; do
  read_entries 1 one-line "$file"
done

if ((${#candidates[@]})); then
  printf '%s\n' "${candidates[@]}" | sort -k1,1n -k2,2n -k3,3n | head -n 1 | cut -d ' ' -f 4-
  exit 0
fi

echo "deps: no Debian mirror for ${codename:-this system} in $list or $parts; set LEDGER_DEBIAN_MIRROR to" \
  "the address of a Debian mirror that carries trixie, as in an apt sources line (http://<host>/debian)" >&2
exit 1
