#!/usr/bin/env bash
# Slow-console benchmark: a file sent while the receiving copy's standard output is read at
# a fixed number of lines per second, as a slow terminal would. Prints the receiver's peak
# RSS, and when the sender's end line came against how far the receiver had got: the bytes
# it had written to its file and the last progress line its console had shown by then. A
# receiver that stays in step with its console keeps flat memory, and its sender ends only
# when the rest of the file fits in the connection's buffers. The reference pair (one
# write(2) per line) runs the same way after the program, for comparison.
#
#   bench/slow_console.sh [-r LINES_PER_SECOND] [-s connecting|listening] [SIZE] [BUILD_DIR]
#     -r RATE    lines per second read from the receiver (default 4000)
#     -s ROLE    which program copy sends, as in bench/transfer.sh (default connecting)
#     SIZE       bytes, with an optional IEC suffix (default 32M)
#     BUILD_DIR  where the program and the reference were built (default: build)
#
# Run as root, it runs in a network namespace of its own (port 26183 is then free). The
# reader is a few lines of perl that copy what arrives in pieces of up to 4 KiB, as it
# comes (a prompt without line end included), and sleep for the lines copied.
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
enter_private_network "$@"

rate=4000
while [ $# -gt 0 ]; do
  case $1 in
    -r) rate=$2; shift 2 ;;
    -s) sender_role=$2; shift 2 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
size_text=${1:-32M}
bench_setup "${2:-build}"
size=$(numfmt --from=iec "$size_text")
source_file=$work/payload.bin
head -c "$size" /dev/urandom >"$source_file"

# The receiver's console: a FIFO that spawn writes the receiver's output into, read at
# `rate` lines per second into the receiver's log.
reader_pid=''
start_slow_console() {
  # The reader of an earlier run ends with its copy's output; it must not write on.
  [ -z "$reader_pid" ] || wait "$reader_pid" || true
  rm -f "$work/receiver.out"
  mkfifo "$work/receiver.out"
  perl -e '
    my ($rate, $owed) = ($ARGV[0], 0);
    while (sysread(STDIN, my $chunk, 4096)) {
      syswrite(STDOUT, $chunk);
      $owed += ($chunk =~ tr/\n//) / $rate;
      if ($owed >= 0.01) { select(undef, undef, undef, $owed); $owed = 0; }
    }' "$rate" <"$work/receiver.out" >"$work/receiver.log" &
  reader_pid=$!
  pids+=("$reader_pid")
}

# slow_run NAME: the pair is started; sends the file and reports.
slow_run() {
  local name=$1 start sender_end='' receiver_end on_disk=0 shown='' now_s
  local deadline=$((${EPOCHREALTIME%.*} + 3600))
  local received=$work/receiving/Download/payload.bin
  start=$(now)
  type_into sender "$source_file"
  while :; do
    if [ -z "$sender_end" ] && tail_holds "$(log_of sender)" "$(send_end_line)" 4096; then
      sender_end=$(now)
      on_disk=$(stat -c %s "$received" 2>/dev/null || echo 0)
      # The line before the last: the last may still be cut where the reader's piece ended.
      shown=$(tail -n 2 "$(log_of receiver)" | sed -n 1p)
    fi
    if tail_holds "$(log_of receiver)" "$(receive_end_line payload.bin)" 4096; then
      receiver_end=$(last_write "$(log_of receiver)")
      break
    fi
    now_s=${EPOCHREALTIME%.*}
    if [ "$now_s" -ge "$deadline" ]; then echo "did not finish: $name" >&2; exit 1; fi
    sleep 0.01
  done
  [ -n "$sender_end" ] || { wait_for_line "$(log_of sender)" "$(send_end_line)" 60 4096; sender_end=$(now); on_disk=$size; }
  local lines
  lines=$(wc -l <"$(log_of receiver)")
  printf '%s:\n' "$name"
  printf '  receiver console: %s lines in %.2f s (%.0f lines/s)\n' "$lines" \
    "$(calc "$receiver_end - $start")" "$(calc "$lines / ($receiver_end - $start)")"
  printf '  sender end line after %.2f s; receiver completion line after %.2f s\n' \
    "$(calc "$sender_end - $start")" "$(calc "$receiver_end - $start")"
  local most='not met'
  [ $((2 * on_disk)) -gt "$size" ] && most=met
  printf '  at the sender'"'"'s end the receiver had written %s of %s bytes (%.1f %%; goal: most of the file: %s)\n' \
    "$on_disk" "$size" "$(calc "100 * $on_disk / $size")" "$most"
  printf '  and its console showed: %s\n' "$shown"
}

echo "File: $size bytes ($size_text); receiver console read at $rate lines/s; the $sender_role copy sends"

start_slow_console
start_program_pair "$work/sending" "$work/receiving"
slow_run program
program_rss=$(peak_rss_kib "$receiver_pid")
sender_rss=$(peak_rss_kib "$sender_pid")
finish sender "$sender_pid"
finish receiver "$receiver_pid"
cmp -s "$source_file" "$work/receiving/Download/payload.bin" || { echo "the received file differs" >&2; exit 1; }
printf '  peak RSS: receiver %s KiB (%.1f MiB; goal < 24 MiB: %s), sender %s KiB\n' "$program_rss" \
  "$(calc "$program_rss / 1024")" "$([ "$program_rss" -lt $((24 * 1024)) ] && echo met || echo not met)" "$sender_rss"
rm -rf "$work/receiving"

start_slow_console
start_reference_pair "$work/sending" "$work/receiving"
slow_run reference
wait_for_exit "$receiver_pid" 60
wait_for_exit "$sender_pid" 60
cmp -s "$source_file" "$work/receiving/Download/payload.bin" || { echo "the received file differs" >&2; exit 1; }
read -r _ _ reference_rss <<<"$(reference_figures "$work/receiver.err")"
read -r _ _ reference_sender_rss <<<"$(reference_figures "$work/sender.err")"
printf '  peak RSS: receiver %s KiB, sender %s KiB\n' "$reference_rss" "$reference_sender_rss"
