#!/usr/bin/env bash
# Runs one benchmark of a build on a private test desktop (display, window manager, session bus,
# audio server) and prints its figures.
#   bash bench/run_on_desktop.sh BUILD_FOLDER BENCHMARK [ARGUMENTS...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
benchmark=$2
st=$(mktemp -d)
eval "$(bash "$root/tests/harness/start-services.sh" "$st")"
rc=0
"$build/bin/$benchmark" "${@:3}" || rc=$?
bash "$root/tests/harness/stop-services.sh" "$st"
rm -rf "$st"
exit $rc
