#!/usr/bin/env bash
# Stops what start-services.sh started, by process id.
set -uo pipefail
state=${1:?state folder}
here=$(dirname "$0")
for extra in "$here"/services.d/*.sh; do
  [ -e "$extra" ] && bash "$extra" stop "$state"
done
bash "$here/desktop-session.sh" stop "$state/desktop"
