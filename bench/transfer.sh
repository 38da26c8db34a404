#!/usr/bin/env bash
# Transfer benchmark: two copies of the program on loopback sending a file of random bytes,
# against the reference pair (bench/reference_sender and bench/reference_receiver: the same
# framing written directly on Beast), once with one write(2) per console line and once with
# buffered lines. The three run in turn, round after round; each round gives a ratio
# program / reference per variant, and the medians over the rounds are printed, with each
# copy's voluntary context switches per frame, CPU seconds and peak RSS. A raw TCP copy of
# the file (socat) is timed once for scale.
#
#   bench/transfer.sh [-n ROUNDS] [-s connecting|listening] [--no-raw] [SIZE] [BUILD_DIR]
#     -n ROUNDS  rounds of program, reference, buffered reference (default 3)
#     -s ROLE    which program copy sends: "connecting" (default; the listening copy
#                receives, as the reference receiver listens) or "listening"; the
#                reference pair is started the same way round
#     --no-raw   skip the socat copy
#     SIZE       bytes, with an optional IEC suffix: 256M (default), 1G, 5G
#     BUILD_DIR  where the program and the reference were built (default: build); nothing
#                is built here
#
# Run as root, it runs in a network namespace of its own (port 26183 is then free);
# otherwise nothing else may use that port. Needs about three times SIZE of free space in
# the temporary folder. Time is counted from the path typed to the sender to the last
# write of the receiver's completion line. MB/s counts 10^6 bytes; switches, CPU and RSS
# are read from /proc for the program just before it is ended, and from getrusage for the
# reference halves as they exit.
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
enter_private_network "$@"

rounds=3
raw=1
while [ $# -gt 0 ]; do
  case $1 in
    -n) rounds=$2; shift 2 ;;
    -s) sender_role=$2; shift 2 ;;
    --no-raw) raw=0; shift ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
case $sender_role in connecting | listening) ;; *) echo "-s takes connecting or listening" >&2; exit 2 ;; esac
size_text=${1:-256M}
bench_setup "${2:-build}"
for tool in numfmt cmp; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
size=$(numfmt --from=iec "$size_text")
frames=$((size / 1024 + 1))

source_file=$work/payload.bin
echo "Writing $size_text ($size bytes) of random bytes..."
head -c "$size" /dev/urandom >"$source_file"

# Figures of the last run: seconds, and "switches cpu rss" of each half.
seconds='' sender_figures='' receiver_figures=''

received_intact() {
  local received=$1/Download/payload.bin
  cmp -s "$source_file" "$received" || { echo "the received file differs: $received" >&2; exit 1; }
  rm -rf "$1"
}

run_program() {
  start_program_pair "$work/sending" "$work/receiving"
  local start end
  start=$(now)
  type_into sender "$source_file"
  wait_for_line "$(log_of receiver)" "$(receive_end_line payload.bin)" 7200 4096
  end=$(last_write "$(log_of receiver)")
  wait_for_line "$(log_of sender)" "$(send_end_line)" 600 4096
  sender_figures=$(process_figures "$sender_pid")
  receiver_figures=$(process_figures "$receiver_pid")
  finish sender "$sender_pid"
  finish receiver "$receiver_pid"
  seconds=$(calc "$end - $start")
  received_intact "$work/receiving"
}

# run_reference [--buffered-lines]
run_reference() {
  start_reference_pair "$work/sending" "$work/receiving" "$@"
  local start end
  start=$(now)
  type_into sender "$source_file"
  wait_for_line "$(log_of receiver)" "$(receive_end_line payload.bin)" 7200 4096
  end=$(last_write "$(log_of receiver)")
  wait_for_exit "$receiver_pid" 60
  wait_for_exit "$sender_pid" 60
  sender_figures=$(reference_figures "$work/sender.err")
  receiver_figures=$(reference_figures "$work/receiver.err")
  finish sender "$sender_pid"
  finish receiver "$receiver_pid"
  seconds=$(calc "$end - $start")
  received_intact "$work/receiving"
}

# Per variant and figure, the values of every round, space-separated.
declare -A results
variants=(program reference reference-buffered)
record() {
  local variant=$1 rate
  rate=$(calc "$size / $seconds / 1000000")
  read -r s_switches s_cpu s_rss <<<"$sender_figures"
  read -r r_switches r_cpu r_rss <<<"$receiver_figures"
  results[$variant:rate]+=" $rate"
  results[$variant:s_switches]+=" $(calc "$s_switches / $frames")"
  results[$variant:r_switches]+=" $(calc "$r_switches / $frames")"
  results[$variant:s_cpu]+=" $s_cpu"
  results[$variant:r_cpu]+=" $r_cpu"
  results[$variant:s_rss]+=" $s_rss"
  results[$variant:r_rss]+=" $r_rss"
  printf '  %-19s %8.2f s %8.1f MB/s   switches/frame %6.3f / %6.3f   CPU %6.2f / %6.2f s   peak RSS %7s / %7s KiB\n' \
    "$variant" "$seconds" "$rate" "$(calc "$s_switches / $frames")" "$(calc "$r_switches / $frames")" \
    "$s_cpu" "$r_cpu" "$s_rss" "$r_rss"
}

echo "File: $size bytes ($size_text), $frames frames; the $sender_role copy sends; $rounds rounds"
echo "  (figures: sender / receiver)"
for round in $(seq "$rounds"); do
  echo "Round $round"
  run_program
  record program
  run_reference
  record reference
  run_reference --buffered-lines
  record reference-buffered
done

# The per-round ratios program / `variant`.
ratios() {
  local -a program_rates variant_rates
  read -ra program_rates <<<"${results[program:rate]}"
  read -ra variant_rates <<<"${results[$1:rate]}"
  local i
  for i in "${!program_rates[@]}"; do
    calc "${program_rates[$i]} / ${variant_rates[$i]}"
    echo
  done
}

printf '\nMedians over %s rounds (peak RSS: the largest seen), sender / receiver:\n' "$rounds"
printf '  %-19s %9s   %-17s   %-15s   %s\n' "" "MB/s" "switches/frame" "CPU s" "peak RSS KiB"
for variant in "${variants[@]}"; do
  # shellcheck disable=SC2086 # the values are space-separated on purpose
  printf '  %-19s %9.1f   %7.3f / %7.3f   %6.2f / %6.2f   %7s / %7s\n' "$variant" \
    "$(median ${results[$variant:rate]})" \
    "$(median ${results[$variant:s_switches]})" "$(median ${results[$variant:r_switches]})" \
    "$(median ${results[$variant:s_cpu]})" "$(median ${results[$variant:r_cpu]})" \
    "$(maximum ${results[$variant:s_rss]})" "$(maximum ${results[$variant:r_rss]})"
done
for variant in reference reference-buffered; do
  mapfile -t per_round < <(ratios "$variant")
  printf 'program / %-19s %6.3fx   (median of rounds: %s)\n' "$variant:" "$(median "${per_round[@]}")" \
    "$(printf '%.3f ' "${per_round[@]}")"
done

if [ "$raw" = 1 ] && command -v socat >/dev/null; then
  raw_port=$((27000 + $$ % 1000))
  socat -u "TCP-LISTEN:$raw_port,bind=127.0.0.1,reuseaddr" "OPEN:$work/raw.bin,creat,trunc" &
  listener=$!
  pids+=("$listener")
  for _ in $(seq 100); do
    ss -ltn 2>/dev/null | grep -q ":$raw_port " && break
    sleep 0.01
  done
  start=$(now)
  socat -u "OPEN:$source_file" "TCP:127.0.0.1:$raw_port"
  wait "$listener"
  end=$(now)
  cmp -s "$source_file" "$work/raw.bin" || { echo "the socat copy differs" >&2; exit 1; }
  printf 'Raw TCP (socat, once, for scale): %.1f MB/s\n' "$(calc "$size / ($end - $start) / 1000000")"
fi
