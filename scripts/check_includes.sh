#!/bin/sh
# Checks the include graph of the subsystems: no folder below the application core includes
# the core or the desktop shell, the core never includes the shell, the room layer (room,
# session) never includes the tunnel, which runs on top of it, and base includes nothing of
# the project but base. Every folder of src must have its place in these rules.
#
#   scripts/check_includes.sh [SRC_DIR]     (default: the src folder beside this script)
#
# Prints every offending line as file:line: text and exits 1 when there is one. CTest runs
# it as include_graph.
set -u

src=${1:-$(dirname "$0")/../src}
include='[[:space:]]*#[[:space:]]*include[[:space:]]*"'
status=0

# report DIR PATTERN ALLOWED WHY: the quoted includes under DIR of a path that matches
# PATTERN and not ALLOWED.
report() {
  dir=$1 pattern=$2 allowed=$3 why=$4
  [ -d "$src/$dir" ] || return 0
  hits=$(grep -rnE --include='*.h' --include='*.cpp' "^$include($pattern)" "$src/$dir" |
    grep -vE "^[^:]*:[0-9]+:$include($allowed)")
  if [ -n "$hits" ]; then
    printf '%s\n' "$hits" | sed "s|^$src/||; s|\$|    ($why)|"
    status=1
  fi
}

below_core="base relay_protocol net platform secret_store release_message identity api store notify telemetry room tunnel session billing
           update ui_bundle"
# A new folder needs its place in the rules below.
for path in "$src"/*/; do
  dir=$(basename "$path")
  case " $(echo $below_core) core desktop " in
    *" $dir "*) ;;
    *) echo "$dir/: a folder without a layer rule in scripts/check_includes.sh"; status=1 ;;
  esac
done
for dir in $below_core; do
  report "$dir" 'core/|desktop/' '$^' "$dir must not include the core or the desktop shell"
done
report core 'desktop/' '$^' "core must not include the desktop shell"
for dir in room session; do
  report "$dir" 'tunnel/' '$^' "$dir must not include the tunnel, which runs on top of it"
done
# Project headers are named by their folder; base names no folder but its own.
report base '[^"/]+/' 'base/' "base includes nothing above base"
# Both ends of the relay protocol build it: it rests on base alone.
report relay_protocol '[^"/]+/' 'base/|relay_protocol/' "relay_protocol includes only base"
exit "$status"
