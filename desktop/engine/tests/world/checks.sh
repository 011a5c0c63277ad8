# The frame of the engine's end-to-end scripts (sourced after world.sh): a tally of named
# checks, the world and the engine brought up with a record of the engine's events, the logs
# shown when a check failed, and waits on that record.
passed=0
failed=0
check() {  # NAME CMD...
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok: $name"
  else
    failed=$((failed + 1))
    echo "FAIL: $name"
  fi
}
checks_cleanup() {
  world_down
  if [ "$failed" -gt 0 ] || [ "${KEEP_WORLD:-}" = 1 ]; then
    echo "--- orvd log"; tail -n 80 "$ENGINE_DATA/logs/orvd.log" 2>/dev/null
    echo "--- events"; grep -v '"stats"' "$WORLD_DIR/events.txt" 2>/dev/null | tail -n 60
  fi
  [ "${KEEP_WORLD:-}" = 1 ] || rm -rf "$WORLD_DIR"
}
# checks_up ORVD_BINARY: the world, the engine and its event record; exits when one fails.
checks_up() {
  trap checks_cleanup EXIT
  trap 'exit 1' INT TERM
  world_up || { echo "FAIL: world did not come up"; exit 1; }
  engine_up "$1" || { echo "FAIL: engine did not listen"; cat "$WORLD_DIR/orvd.out"; exit 1; }
  ip netns exec "$NS_C" env ORVD_SOCKET="$ENGINE_SOCK" "$1" events >"$WORLD_DIR/events.txt" 2>&1 &
  WORLD_PIDS+=($!)
  sleep 0.3
}
# checks_done: the tally; the script's exit status.
checks_done() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

events_count() { local n; n=$(grep -c -- "$1" "$WORLD_DIR/events.txt" 2>/dev/null); echo "${n:-0}"; }
wait_events() {  # PATTERN COUNT SECONDS
  local end=$((SECONDS + $3))
  while [ "$(events_count "$1")" -lt "$2" ]; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
}
fetch() { ip netns exec "$NS_C" curl -s --max-time 5 "http://$WEB_ADDR/"; }
