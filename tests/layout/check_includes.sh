#!/usr/bin/env bash
# Keeps the folders layered: platform <- store <- bank, mail <- app.
# Each folder may include only itself and the folders beneath it; a project include that points elsewhere fails.
# The GUI toolkit (ImGui, its back ends, FreeType's builder) is seen only by app/ and the GUI files of platform/
# (platform/gui_*); SDL only by the GUI files of platform/, so that the core library links no SDL.
set -euo pipefail
src="${1:-$(dirname "${BASH_SOURCE[0]}")/../../src}"

declare -A allowed=(
  [platform]="platform"
  [store]="platform store"
  [bank]="platform store bank"
  [mail]="platform store mail"
  [app]="platform store bank mail app"
)

status=0
for dir in "$src"/*/; do
  folder="$(basename "$dir")"
  if [ -z "${allowed[$folder]+x}" ]; then
    echo "src/$folder: a folder the layout does not know; add it to ${BASH_SOURCE[0]}"
    status=1
    continue
  fi
  while IFS=: read -r file line text; do
    target="$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^/"]+)\/.*/\1/' <<<"$text")"
    [[ "$target" == "$text" ]] && continue  # an include without a folder: a neighbour in the same folder
    if [[ " ${allowed[$folder]} " != *" $target "* ]]; then
      echo "${file#"$src"/}:$line: $folder/ must not include $target/ ($text)"
      status=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$dir" || true)
done
while IFS=: read -r file line text; do
  relative="${file#"$src"/}"
  if [[ "$relative" != app/* && "$relative" != platform/gui_* ]]; then
    echo "$relative:$line: only app/ and platform/gui_* may include the GUI toolkit ($text)"
    status=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](imgui|backends/imgui|misc/freetype)' "$src" || true)
while IFS=: read -r file line text; do
  relative="${file#"$src"/}"
  if [[ "$relative" != platform/gui_* ]]; then
    echo "$relative:$line: only platform/gui_* may include SDL ($text)"
    status=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]SDL' "$src" || true)
exit $status
