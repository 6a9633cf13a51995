#!/usr/bin/env bash
# Runs the pages benchmark on the private test desktop and prints its figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/dev}
st=$(mktemp -d)
eval "$(bash "$root/tests/harness/start-services.sh" "$st")"
rc=0
"$build/bin/pages_bench" || rc=$?
bash "$root/tests/harness/stop-services.sh" "$st"
exit $rc
