#!/usr/bin/env bash
# The Debian package of a build: lintian-clean (scripts/package checks that), the expected
# files, and an install and a removal that leave the system as it was. Both run in a private
# mount namespace whose /usr, /etc and /var are overlays on a scratch directory and whose
# /run is new, with a systemctl on PATH that only records its arguments.
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
  echo "SKIP: needs root and unshare"
  exit 77
fi
tmp=$(mktemp -d /tmp/orv-package-test.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$top/scripts/package" --no-self-update --build-dir "$build" --out "$tmp/out" --fast
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb="$tmp/out/orvantide-vpn_${version}_amd64.deb"
[ -f "$deb" ] || fail "no $deb"

echo "== files"
dpkg-deb -c "$deb" >"$tmp/listing"
grep -v '^d' "$tmp/listing" | awk '{print $6}' | sed 's|^\./|/|' | sort >"$tmp/files"
cat >"$tmp/want" <<'EOF'
/usr/bin/orvantide-vpn
/usr/lib/orvantide-vpn/engine/geoip.dat
/usr/lib/orvantide-vpn/engine/geosite.dat
/usr/lib/orvantide-vpn/engine/orvd
/usr/lib/orvantide-vpn/orvantide-vpn
/usr/share/applications/orvantide-vpn.desktop
/usr/share/doc/orvantide-vpn/changelog.gz
/usr/share/doc/orvantide-vpn/copyright
/usr/share/icons/hicolor/128x128/apps/orvantide-vpn.png
/usr/share/icons/hicolor/256x256/apps/orvantide-vpn.png
/usr/share/icons/hicolor/32x32/apps/orvantide-vpn.png
EOF
diff -u "$tmp/want" "$tmp/files" || fail "unexpected file list"
grep -q ' \./usr/bin/orvantide-vpn -> \.\./lib/orvantide-vpn/orvantide-vpn$' "$tmp/listing" ||
  fail "the launcher is not a link to the desktop program"
grep -q '^-rwxr-xr-x root/root .* \./usr/lib/orvantide-vpn/engine/orvd$' "$tmp/listing" ||
  fail "the engine is not an executable owned by root"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libssl3 libcurl4 libgtk-3-0 libwebkit2gtk-4.1-0; do
  [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] || fail "Depends lacks $lib: $depends"
done
mkdir "$tmp/x"
dpkg-deb -x "$deb" "$tmp/x"
entry="$tmp/x/usr/share/applications/orvantide-vpn.desktop"
grep -qx 'MimeType=x-scheme-handler/orvantide;' "$entry" || fail "no scheme handler in the entry"
grep -qx 'Exec=orvantide-vpn %u' "$entry" || fail "the entry does not start the launcher with the link"
for pair in 32x32:32x32.png 128x128:128x128.png 256x256:128x128@2x.png; do
  cmp -s "$tmp/x/usr/share/icons/hicolor/${pair%%:*}/apps/orvantide-vpn.png" \
    "$top/desktop/shell/icons/${pair#*:}" || fail "icon ${pair%%:*} is not the program's"
done

echo "== install and remove"
mkdir -p "$tmp/ns" "$tmp/bin"
cat >"$tmp/bin/systemctl" <<EOF
#!/bin/sh
echo "\$*" >>"$tmp/systemctl.log"
EOF
chmod 0755 "$tmp/bin/systemctl"
export TMP="$tmp" DEB="$deb"
unshare -m --propagation private bash -euo pipefail <<'EOF'
fail() { echo "FAIL: $*" >&2; exit 1; }
ns=$TMP/ns
mount -t tmpfs orv-package-test "$ns"
# The system as it is underneath, to tell new directories from copied-up ones.
mkdir "$ns/lower"
mount --bind / "$ns/lower"
for d in usr etc var; do
  mkdir "$ns/$d.up" "$ns/$d.work"
  mount -t overlay "orv-$d" -o "lowerdir=/$d,upperdir=$ns/$d.up,workdir=$ns/$d.work" "/$d"
done
# systemd runs here as far as the maintainer scripts can tell.
mount -t tmpfs orv-run /run
mkdir -p /run/systemd/system
export PATH="$TMP/bin:$PATH"
dpkg -i "$DEB" >"$TMP/dpkg-i.log" 2>&1 || { cat "$TMP/dpkg-i.log"; fail "dpkg -i"; }
dpkg-query -W -f '${Status}\n' orvantide-vpn | grep -qx 'install ok installed' || fail "not installed"
grep -qx 'ExecStart=/usr/lib/orvantide-vpn/engine/orvd run' /etc/systemd/system/orvantide-vpn.service ||
  fail "the unit does not run the packaged engine"
[ ! -e /usr/local/lib/orvantide-vpn ] || fail "the packaged engine was staged"
/usr/lib/orvantide-vpn/engine/orvd version | grep -q '^orvd ' || fail "the installed engine does not run"
printf 'stop orvantide-vpn.service\ndaemon-reload\nenable orvantide-vpn.service\nrestart orvantide-vpn.service\n' >"$TMP/want-install"
diff -u "$TMP/want-install" "$TMP/systemctl.log" || fail "install asked systemd otherwise"
: >"$TMP/systemctl.log"

dpkg -r orvantide-vpn >"$TMP/dpkg-r.log" 2>&1 || { cat "$TMP/dpkg-r.log"; fail "dpkg -r"; }
printf 'disable --now orvantide-vpn.service\ndaemon-reload\nreset-failed orvantide-vpn.service\n' >"$TMP/want-remove"
diff -u "$TMP/want-remove" "$TMP/systemctl.log" || fail "uninstall asked systemd otherwise"
status=$(dpkg-query -W -f '${Status}' orvantide-vpn 2>/dev/null || true)
case "$status" in
  "" | *" not-installed") ;;
  *) fail "dpkg still has the package: $status" ;;
esac
if ls /var/lib/dpkg/info/orvantide-vpn.* >/dev/null 2>&1; then
  ls /var/lib/dpkg/info/orvantide-vpn.*
  fail "dpkg keeps files of the package"
fi
# Everything this namespace changed is in the overlays' upper layers: only dpkg's own
# records and log, and the caches that its triggers rebuild (icon and MIME caches, mailcap),
# may remain there.
left=$(cd "$ns" && for d in usr etc var; do
  (cd "$d.up" && find . -mindepth 1 \( -path ./lib/dpkg -o -path ./log -o -path ./cache \
    -o -name icon-theme.cache -o -name mimeinfo.cache -o -path ./mailcap \) -prune -o -print) |
    while read -r rel; do
      p="$d/${rel#./}"
      if [ -d "$d.up/$rel" ] && [ ! -L "$d.up/$rel" ]; then
        [ -d "lower/$p" ] || echo "new directory /$p"
      else
        echo "file /$p"
      fi
    done
done)
[ -z "$left" ] || { echo "$left"; fail "the removal left something behind"; }
EOF
echo "package test passed"
