#!/usr/bin/env bash
# Runs the pages benchmark on the private test desktop and prints its figures.
#   bash bench/pages/run.sh [build folder] [idle|file|record|history]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec bash "$root/bench/run_on_desktop.sh" "${1:-$root/build/dev}" pages_bench "${@:2}"
