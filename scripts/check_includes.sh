#!/bin/sh
# Checks the include graph of the subsystems: the lower layers (base, net, api, tunnel), the
# room session and the balance monitor (billing) never include the application core or the
# desktop shell, and base includes nothing of the project but base.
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

for dir in base net api tunnel session billing; do
  report "$dir" 'core/|desktop/' '$^' "$dir must not include the core or the desktop shell"
done
# Project headers are named by their folder; base names no folder but its own.
report base '[^"/]+/' 'base/' "base includes nothing above base"
# Both ends of the relay protocol build it: it rests on base alone.
report relay_protocol '[^"/]+/' 'base/|relay_protocol/' "relay_protocol includes only base"
exit "$status"
