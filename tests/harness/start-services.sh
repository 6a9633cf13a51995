#!/usr/bin/env bash
# Starts every service the tests need and prints the environment for them (eval it).
set -euo pipefail
state=${1:?state folder}
here=$(dirname "$0")
bash "$here/desktop-session.sh" start "$state/desktop"
for extra in "$here"/services.d/*.sh; do
  [ -e "$extra" ] && bash "$extra" start "$state"
done
echo "export CORVEL_TEST_SERVICES=$state"
