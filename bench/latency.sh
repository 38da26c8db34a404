#!/usr/bin/env bash
# Small-file latency: the time from a path typed to the sender to the receiver's completion
# line for a file of one byte, COUNT times over one connected pair of program copies, then
# over one connected reference pair. Prints the first transfer apart, then the median, the
# smallest and the largest of the others. The receiver's lines are stamped by a shell loop
# as they arrive, on the same clock as the typing.
#
#   bench/latency.sh [-n COUNT] [-s connecting|listening] [BUILD_DIR]
#     -n COUNT   transfers per pair (default 20, at least 2)
#     -s ROLE    which program copy sends, as in bench/transfer.sh (default connecting)
#     BUILD_DIR  where the program and the reference were built (default: build)
#
# Run as root, it runs in a network namespace of its own (port 26183 is then free).
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
enter_private_network "$@"

count=20
while [ $# -gt 0 ]; do
  case $1 in
    -n) count=$2; shift 2 ;;
    -s) sender_role=$2; shift 2 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
bench_setup "${1:-build}"
source_file=$work/tiny.bin
printf 'x' >"$source_file"
end_line=$(receive_end_line tiny.bin)

# The receiver's output through a FIFO into its log, each line prefixed by when it came.
reader_pid=''
start_stamping_reader() {
  [ -z "$reader_pid" ] || wait "$reader_pid" || true
  rm -f "$work/receiver.out"
  mkfifo "$work/receiver.out"
  while IFS= read -r line; do
    printf '%s %s\n' "$EPOCHREALTIME" "$line"
  done <"$work/receiver.out" >"$work/receiver.log" &
  reader_pid=$!
  pids+=("$reader_pid")
}

# Waits until the receiver's log holds `n` completion lines; prints the stamp of the last.
stamp_of_completion() {
  local n=$1 deadline=$((${EPOCHREALTIME%.*} + 30))
  until [ "$(grep -cF -- "$end_line" "$(log_of receiver)")" -ge "$n" ]; do
    if [ "${EPOCHREALTIME%.*}" -ge "$deadline" ]; then
      echo "did not finish: completion $n; the receiver's last lines:" >&2
      tail -n 5 "$(log_of receiver)" >&2
      exit 1
    fi
    sleep 0.005
  done
  grep -F -- "$end_line" "$(log_of receiver)" | sed -n "${n}p" | cut -d' ' -f1
}

# Waits until the sender's log holds `n` end lines, so that the next path finds it idle.
wait_for_sends() {
  local n=$1 deadline=$((${EPOCHREALTIME%.*} + 30))
  until [ "$(grep -cF -- "$(send_end_line)" "$(log_of sender)")" -ge "$n" ]; do
    if [ "${EPOCHREALTIME%.*}" -ge "$deadline" ]; then echo "did not finish: send $n" >&2; exit 1; fi
    sleep 0.005
  done
}

# measure: the pair is connected; types the path `count` times and keeps the latencies in
# `latencies` (ms, in order).
measure() {
  latencies=()
  local i start stamp
  for i in $(seq "$count"); do
    start=$(now)
    type_into sender "$source_file"
    stamp=$(stamp_of_completion "$i")
    latencies+=("$(calc "1000 * ($stamp - $start)")")
    wait_for_sends "$i"
  done
  cmp -s "$source_file" "$work/receiving/Download/tiny.bin" || { echo "the received file differs" >&2; exit 1; }
}

# The first transfer on a connection apart: it may wait for a delayed acknowledgement.
report() {
  local name=$1 first=$2
  shift 2
  printf '%-10s first %7.2f ms;  then median %7.2f ms   min %7.2f ms   max %7.2f ms   (%s more)\n' \
    "$name" "$first" "$(median "$@")" "$(minimum "$@")" "$(maximum "$@")" "$#"
}

echo "Path typed to the receiver's completion line, 1-byte file, $count transfers on one connection;"
echo "the $sender_role copy sends"

start_stamping_reader
start_program_pair "$work/sending" "$work/receiving"
measure
finish sender "$sender_pid"
finish receiver "$receiver_pid"
rm -rf "$work/receiving"
report program "${latencies[@]}"

start_stamping_reader
start_reference_pair "$work/sending" "$work/receiving" --files "$count"
measure
wait_for_exit "$receiver_pid" 30
wait_for_exit "$sender_pid" 30
finish sender "$sender_pid"
finish receiver "$receiver_pid"
report reference "${latencies[@]}"
