# Helpers for jobs inside the test machine (sourced; bash).
QOR_LOG=${QOR_LOG:-/var/tmp/qor.log}
RESULTS=/run/qor-results

fail() {
  sleep 0.5  # let the log follower catch up
  echo "E2E FAIL: $*"
  exit 1
}

# qor-vfio (or another container binary) in the background, its log in
# $QOR_LOG, its pid in QOR_PID. The log is also followed onto the job's
# output, so that it reaches the console even if the machine hangs.
start_container() {
  local bin=$1
  [ -x "$bin" ] || fail "no container binary $bin (build it first)"
  : > "$QOR_LOG"
  "$bin" > /dev/null 2> "$QOR_LOG" &
  QOR_PID=$!
  tail -n +1 --pid=$QOR_PID -f "$QOR_LOG" &
  QOR_FOLLOW=$!
}

# Runs a container binary that is expected to end by itself within 120 s
# with status 0 (no usable device).
run_to_exit() {
  local bin=$1 name rc
  name=$(basename "$bin")
  QOR_PID=
  start_container "$bin"
  timeout 120 tail --pid="$QOR_PID" -f /dev/null
  kill -0 "$QOR_PID" 2>/dev/null && fail "$name still running after 120 s"
  wait "$QOR_PID"; rc=$?
  [ "$rc" -eq 0 ] || fail "$name exited with $rc, expected 0"
}

# Waits up to $2 seconds for a line containing the fixed string $1 in the
# container log; fails when the time is up or the container has ended.
wait_line() {
  local pat=$1 limit=$2 t=0
  while ! grep -qF -- "$pat" "$QOR_LOG"; do
    if [ -n "${QOR_PID:-}" ] && ! kill -0 "$QOR_PID" 2>/dev/null; then
      wait "$QOR_PID"; local rc=$?
      grep -qF -- "$pat" "$QOR_LOG" && return 0
      fail "the container ended (status $rc) before logging '$pat'"
    fi
    [ $t -ge $((limit * 5)) ] && fail "no '$pat' within $limit s"
    sleep 0.2
    t=$((t + 1))
  done
}

# The lines containing each of the fixed strings, in this order.
expect_in_order() {
  local last=0 pat n
  for pat in "$@"; do
    n=$(grep -nF -- "$pat" "$QOR_LOG" | head -1 | cut -d: -f1)
    [ -n "$n" ] || fail "missing line: '$pat'"
    [ "$n" -gt "$last" ] || fail "'$pat' (line $n) comes before the line expected ahead of it (line $last)"
    last=$n
  done
}

save_log() {
  cp "$QOR_LOG" "$RESULTS/qor.log" 2>/dev/null || true
}
