#!/usr/bin/env bash
# Runs a command on a private Xvfb display inside its own D-Bus session, with XDG folders
# of its own, so desktop tests run headless and leave the user's files alone.
set -euo pipefail
tmp=$(mktemp -d /tmp/orv-xvfb.XXXXXX)
xpid=
cleanup() {
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null
  # WebKit's helper processes may still be writing their shader cache for a moment; a
  # leftover scratch folder must not fail the test.
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    rm -rf "$tmp" 2>/dev/null && return 0
    sleep 0.2
  done
  rm -rf "$tmp" || true
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
xpid=$!
for _ in $(seq 100); do
  [ -s "$tmp/display" ] && break
  kill -0 "$xpid" 2>/dev/null || { cat "$tmp/xvfb.log"; exit 1; }
  sleep 0.1
done
[ -s "$tmp/display" ] || { echo "Xvfb did not start"; cat "$tmp/xvfb.log"; exit 1; }
export DISPLAY=":$(head -1 "$tmp/display")"
mkdir -p "$tmp/config" "$tmp/data" "$tmp/cache" "$tmp/run"
chmod 700 "$tmp/run"
export XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/run" ORV_TEST_TMP="$tmp"
export NO_AT_BRIDGE=1 GTK_A11Y=none GDK_BACKEND=x11
# GTK and WebKit keep caches for the process's life; leak reports of them are noise.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
dbus-run-session -- "$@"
