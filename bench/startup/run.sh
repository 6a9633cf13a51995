#!/usr/bin/env bash
# Runs the start-up benchmark on the private test desktop and prints its figures.
#   bash bench/startup/run.sh [build folder] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec bash "$root/bench/run_on_desktop.sh" "${1:-$root/build/dev}" startup_bench "${2:-9}"
