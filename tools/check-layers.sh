#!/bin/sh
# Dependencies point downward only. Each module of platform/ includes its own headers, those of
# the modules below it that it builds on, and the generated version header; nothing else. A new
# module is refused until it is given its place here (and in CMake, in the same order).
# Usage: tools/check-layers.sh [SOURCE_DIR]   exit 0 when every include holds, 1 otherwise
set -eu
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
allowed() {
  case $1 in
    foundation) echo "foundation" ;;
    http) echo "foundation http" ;;
    ipc) echo "foundation ipc" ;;
    sqlite) echo "foundation sqlite" ;;
    player) echo "foundation player" ;;
    net) echo "foundation http ipc net" ;;
    transfer) echo "foundation http ipc sqlite transfer" ;;
    feed) echo "foundation http net feed" ;;
    ui) echo "foundation ui" ;;
    *) return 1 ;;
  esac
}
broken=0
for dir in "$root"/platform/*/; do
  module=$(basename "$dir")
  if ! layers=$(allowed "$module"); then
    echo "check-layers: platform/$module has no place among the layers (tools/check-layers.sh)"
    broken=1
    continue
  fi
  # Every quoted include of the form "module/...", with its file and line.
  found=$(grep -rnoE --include='*.h' --include='*.cpp' '#include "[A-Za-z0-9_]+/' "$dir" || true)
  [ -z "$found" ] && continue
  while IFS= read -r hit; do
    target=${hit##*#include \"}
    target=${target%/}
    case " $layers tidewell " in
      *" $target "*) ;;
      *)
        echo "check-layers: ${hit%%:#include*} (platform/$module) includes $target, which is not below it"
        broken=1
        ;;
    esac
  done <<HITS
$found
HITS
done
[ $broken -eq 0 ] && echo "check-layers: every module of platform/ includes only the layers below it"
exit $broken
