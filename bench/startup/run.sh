#!/usr/bin/env bash
# Runs the start-up benchmark on the private test desktop and prints its figures.
#   bash bench/startup/run.sh [build folder] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/dev}
runs=${2:-9}
st=$(mktemp -d)
eval "$(bash "$root/tests/harness/start-services.sh" "$st")"
rc=0
"$build/bin/startup_bench" "$runs" || rc=$?
bash "$root/tests/harness/stop-services.sh" "$st"
rm -rf "$st"
exit $rc
