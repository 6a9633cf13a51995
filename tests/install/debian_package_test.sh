#!/usr/bin/env bash
# Packs this build's install tree as the Debian package (CPack, no second build) and checks it
# with Debian's own tools: the desktop entry validates, lintian finds nothing but the /opt tags a
# package of this layout must carry, and the command, desktop entry and icons are files of the
# package while the tree under /opt is marked as the package manager's.
# Usage: debian_package_test.sh BUILD_DIR. Exit 77 (skipped) when a tool is not installed.
set -euo pipefail
build=$1
for tool in lintian desktop-file-validate dpkg-deb cpack; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  exit 1
}
deb=$(echo "$work"/corvel-voice_*_amd64.deb)
failed=0
check() {
  if ! "$@"; then
    echo "FAILED: $*"
    failed=1
  fi
}

dpkg-deb -x "$deb" "$work/root"
id=app.quillhorn.corvelvoice
check desktop-file-validate "$work/root/usr/share/applications/$id.desktop"
check grep -qx 'Exec="/opt/corvel-voice/bin/corvel-voice"' "$work/root/usr/share/applications/$id.desktop"
check test "$(readlink "$work/root/usr/bin/corvel-voice")" = /opt/corvel-voice/bin/corvel-voice
for size in 32x32 128x128 256x256; do
  check test -f "$work/root/usr/share/icons/hicolor/$size/apps/$id.png"
done
check test -x "$work/root/opt/corvel-voice/libexec/corvel-voice-exchange"
check grep -qx 'managed-by dpkg' "$work/root/opt/corvel-voice/share/corvel-voice/corvel-voice.install"
# The package has no maintainer scripts left to half-make anything.
dpkg-deb -e "$deb" "$work/control"
check test ! -e "$work/control/postinst"

lintian --suppress-tags dir-or-file-in-opt "$deb" >"$work/lintian.txt" 2>&1 || true
if grep -E '^[EWX]: ' "$work/lintian.txt"; then
  echo "FAILED: lintian reports more than the /opt tags"
  failed=1
fi
exit $failed
