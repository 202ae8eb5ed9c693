#!/bin/bash
# The code's folders are layers, lowest first: sys < package < device < update < tools. A file
# includes headers of its own layer and of lower ones only, so each layer builds and is tested
# without those above it. The test helpers (tests/) are for tests alone; fuzz/, bench/ and
# tests/ stand outside the layers and may include any of them. Prints each include that breaks
# the order, as FILE:LINE: and the line, and fails if there is one.
#
#   layers_test.sh SOURCE_DIR
set -euo pipefail

cd "$1"
readonly layers=(sys package device update tools)

# The rank of a layer's folder, lowest 0; nothing for a folder that is none.
rank_of() {
  local i
  for i in "${!layers[@]}"; do
    [[ ${layers[i]} == "$1" ]] && echo "$i" && return
  done
  return 0
}

status=0
for folder in "${layers[@]}"; do
  own=$(rank_of "$folder")
  for file in "$folder"/*.cpp "$folder"/*.h; do
    [[ -e $file ]] || continue
    while IFS=: read -r line text; do
      included=${text#*\"}
      included=${included%%/*}
      if [[ $included == tests ]]; then
        [[ $file == *_test.cpp ]] && continue
        why="test helpers in product code"
      else
        rank=$(rank_of "$included")
        if [[ -z $rank ]]; then
          why="no layer's folder"
        elif ((rank > own)); then
          why="$included is above $folder"
        else
          continue
        fi
      fi
      printf '%s:%s: %s (%s)\n' "$file" "$line" "$text" "$why" >&2
      status=1
    done < <(grep -n '^#include "' "$file" || true)
  done
done
exit "$status"
