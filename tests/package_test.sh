#!/usr/bin/env bash
# The Debian package made from a build tree installs into a scratch root and
# its programs run from there. Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work/pkg" >/dev/null)
deb=$(ls "$work"/pkg/*.deb)
dpkg-deb --field "$deb" Package Version Depends
dpkg -x "$deb" "$work/root"
root=$work/root/usr
export XDG_DATA_HOME=$work/data XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config  # this run's records, boards and settings, not the user's
mkdir -m 700 "$work/runtime" "$work/tmp"
export XDG_RUNTIME_DIR=$work/runtime TMPDIR=$work/tmp  # and its scratch files
for f in bin/vesk bin/vesk-cli share/vesk/Vesk.uir share/applications/vesk.desktop \
         share/icons/hicolor/scalable/apps/vesk.svg share/man/man1/vesk-cli.1.gz share/man/man1/vesk.1.gz \
         share/doc/vesk/THIRD-PARTY-NOTICES; do
  test -f "$root/$f" || { echo "missing from the package: $f"; exit 1; }
done
grep -qx 'Icon=vesk' "$root/share/applications/vesk.desktop"
grep -q "JSON for Modern C++" "$root/share/doc/vesk/THIRD-PARTY-NOTICES"
# The manual pages read, and name every command.
page=$(MANWIDTH=100 man -l "$root/share/man/man1/vesk-cli.1.gz" 2>&1)
for c in download verify mac station pool history image reset term ports sim config; do
  grep -q "^       $c" <<<"$page" || { echo "the manual page does not describe $c"; exit 1; }
done
MANWIDTH=100 man -l "$root/share/man/man1/vesk.1.gz" | grep -q 'Save log'
"$root/bin/vesk-cli" --version | grep -q '^vesk-cli [0-9]'
# The installed program finds its panel resource in share/vesk.
VESK_TEST_VIRTUAL_CLOCK=1 "$root/bin/vesk-cli" reset -p sim | grep -q 'DS simulated target'
echo "package ok: $(basename "$deb")"
