#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests of all labels (dev build), the unit and
# integration labels again under AddressSanitizer, the fuzz targets for a short while, and the
# page tests.
# Starts its own private desktop and audio server unless the caller (.ci/run) already did.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

services_dir=""
background_build=""
clean_up() {
  # The background build runs in a session of its own, so an early end stops all of it.
  [ -z "$background_build" ] || kill -- "-$background_build" 2>/dev/null || true
  [ -z "$services_dir" ] || bash tests/harness/stop-services.sh "$services_dir"
}
trap clean_up EXIT
if [ -z "${CORVEL_TEST_SERVICES:-}" ]; then
  services_dir=$(mktemp -d /tmp/corvel-test-services.XXXXXX)
  eval "$(bash tests/harness/start-services.sh "$services_dir")"
fi

# A rebuild on the same machine compiles only what changed, in whichever clone it runs.
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
jobs=$(nproc)
cmake --preset dev
cmake --build --preset dev -j "$jobs"

# The tests of the dev build leave the processors partly idle (the desktop and sound tests take
# turns, mostly waiting), so the sanitizer build compiles meanwhile in the idle scheduling and I/O
# classes: it gets a processor only while no test wants one, and a test that wakes takes the
# processor back at once. Its jobs are bounded by free memory too, so that the tests never wait on
# a page-out.
cmake --preset asan
memory_jobs=$(awk '/^MemAvailable:/ { print int($2 / (3 * 1024 * 1024)) }' /proc/meminfo)
build_jobs=$(( memory_jobs < jobs ? memory_jobs : jobs ))
build_jobs=$(( build_jobs > 0 ? build_jobs : 1 ))
setsid chrt --idle 0 ionice -c 3 cmake --build --preset asan -j "$build_jobs" >build/asan-build.log 2>&1 &
background_build=$!

ctest --preset dev -j "$jobs" -L 'unit|integration'
# The desktop tests share the display's keyboard focus and take turns.
ctest --preset dev -L gui
# Sound through the audio server is real-time: one test at a time.
ctest --preset dev -L audio

if ! wait "$background_build"; then
  background_build=""
  tail -n 60 build/asan-build.log >&2
  exit 1
fi
background_build=""
tail -n 1 build/asan-build.log
ctest --preset asan -j "$jobs" -L 'unit|integration'
# The desktop tests again under the sanitizers, one at a time as above. GTK, fontconfig and
# JavaScriptCore keep caches for the life of the process that the leak check reports at exit, with
# stacks too short to tell ours from theirs: memory errors and undefined behaviour still fail them.
ctest --preset asan-gui -L gui

# Each fuzz target about 30 s on its seed corpus, under the sanitizers.
bash scripts/fuzz.sh 30

(cd ui && npm test)
