#!/usr/bin/env bash
# Fails when a source file under src/ includes a header of a folder that it may not depend
# on. Dependencies point one way:
#   core <- platform, color, motion, transitions, media
#        <- timeline (color, motion, transitions) <- text (platform, motion, timeline)
#        <- render <- export, playback <- host;   cli may use any folder.
set -euo pipefail
cd "$(dirname "$0")/../src"

declare -A allowed=(
  [core]=""
  [platform]="core"
  [color]="core"
  [motion]="core"
  [transitions]="core"
  [media]="core"
  [timeline]="core color motion transitions"
  [text]="core platform motion timeline"
  [render]="core platform color motion transitions media timeline text"
  [export]="core platform color motion transitions media timeline text render"
  [playback]="core platform color motion transitions media timeline text render"
  [host]="core platform color motion transitions media timeline text render export playback"
  [cli]="*"
)

status=0
for dir in */; do
  folder="${dir%/}"
  if [ -z "${allowed[$folder]+set}" ]; then
    echo "check-includes: src/$folder has no entry in the dependency order" >&2
    status=1
    continue
  fi
  [ "${allowed[$folder]}" = "*" ] && continue
  while IFS=: read -r file line text; do
    header="$(sed -E 's/^#include "([^"]+)".*/\1/' <<<"$text")"
    target="${header%%/*}"
    [ "$target" = "$folder" ] && continue
    case " ${allowed[$folder]} " in *" $target "*) continue ;; esac
    echo "check-includes: src/$file:$line includes $target/ but $folder/ may not depend on it" >&2
    status=1
  done < <(grep -Hn '^#include "[a-z_]*/' "$folder"/*.h "$folder"/*.cpp 2>/dev/null || true)
done
exit $status
