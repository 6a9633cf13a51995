#!/usr/bin/env bash
# Builds the application (release: the executable and the inference server it starts, no tests or
# benchmarks) and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release
cmake --build --preset app -j "$(nproc)"
exec build/release/bin/corvel-voice
