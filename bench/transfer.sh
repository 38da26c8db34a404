#!/usr/bin/env bash
# Transfer benchmark: two copies of the program on loopback, the listening one sending a
# file of random bytes to the connecting one, against raw TCP (socat) copying the same
# file. Prints the throughput of both, their ratio, and the peak memory and CPU time of
# each copy.
#
#   bench/transfer.sh [SIZE] [BUILD_DIR]
#     SIZE       bytes, with an optional IEC suffix: 1G (default), 5G, 200M
#     BUILD_DIR  where the program was built (default: build); it is not built here
#
# Needs port 26183 free (no other copy of the program running) and three times SIZE of
# free space in the temporary folder. MB/s counts 10^6 bytes.
set -euo pipefail

size_text=${1:-1G}
build_dir=${2:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
case $build_dir in /*) ;; *) build_dir=$root/$build_dir ;; esac
program=$build_dir/console/filetransfer
if [ ! -x "$program" ]; then
  echo "No program at $program; build it first:" >&2
  echo "  cmake -S $root -B $build_dir -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build $build_dir --target filetransfer" >&2
  exit 1
fi
for tool in socat numfmt cmp; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
size=$(numfmt --from=iec "$size_text")

work=$(mktemp -d "${TMPDIR:-/tmp}/ft-bench-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }

# Arithmetic on decimals.
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }

# Waits until `file` holds a line with `text`, looking only at its end, where the line
# in question is the latest; fails after `bound` seconds.
wait_for_line() {
  local file=$1 text=$2 bound=${3:-60} tail_bytes=${4:-65536}
  local deadline=$(($(date +%s) + bound))
  until tail -c "$tail_bytes" "$file" 2>/dev/null | grep -qF -- "$text"; do
    if [ "$(date +%s)" -ge "$deadline" ]; then
      echo "did not finish: no \"$text\" in $file; its last lines:" >&2
      tail -n 5 "$file" >&2
      exit 1
    fi
    sleep 0.01
  done
}

peak_rss_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

# User plus system CPU seconds of a running process.
cpu_seconds() {
  local ticks
  ticks=$(getconf CLK_TCK)
  awk -v hz="$ticks" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / hz }' "/proc/$1/stat"
}

mkdir -p "$work/a" "$work/b"
source=$work/a/payload.bin
echo "Writing $size_text ($size bytes) of random bytes..."
head -c "$size" /dev/urandom >"$source"

# Each copy reads its console from a FIFO that this script keeps open for writing.
mkfifo "$work/a.in" "$work/b.in"
exec 3<>"$work/a.in" 4<>"$work/b.in"
(cd "$work/a" && exec "$program") <"$work/a.in" >"$work/a.log" 2>&1 &
pids+=($!)
pid_a=$!
wait_for_line "$work/a.log" "服务已启动！" 30
echo "" >&3
(cd "$work/b" && exec "$program") <"$work/b.in" >"$work/b.log" 2>&1 &
pids+=($!)
pid_b=$!
wait_for_line "$work/b.log" "连接对方IP" 30
echo "127.0.0.1" >&4
wait_for_line "$work/b.log" "成功建立连接！" 30
wait_for_line "$work/a.log" "已与127.0.0.1建立连接！" 30

echo "Program: sending..."
start=$(now)
echo "$source" >&3
wait_for_line "$work/b.log" "文件接收完成：payload.bin" 3600 4096
end=$(now)
program_seconds=$(calc "$end - $start")
rss_a=$(peak_rss_kib "$pid_a")
rss_b=$(peak_rss_kib "$pid_b")
cpu_a=$(cpu_seconds "$pid_a")
cpu_b=$(cpu_seconds "$pid_b")
lines_b=$(wc -l <"$work/b.log")
{
  kill -9 "$pid_a" "$pid_b"
  wait "$pid_a" "$pid_b"
} 2>/dev/null || true
cmp "$source" "$work/b/Download/payload.bin" || { echo "the received file differs" >&2; exit 1; }
rm -f "$work/b/Download/payload.bin"

echo "Raw TCP (socat): copying..."
port=$((27000 + $$ % 1000))
socat -u "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" "OPEN:$work/raw.bin,creat,trunc" &
listener=$!
pids+=("$listener")
for _ in $(seq 100); do
  ss -ltn 2>/dev/null | grep -q ":$port " && break
  sleep 0.01
done
start=$(now)
socat -u "OPEN:$source" "TCP:127.0.0.1:$port"
wait "$listener"
end=$(now)
raw_seconds=$(calc "$end - $start")
cmp "$source" "$work/raw.bin" || { echo "the socat copy differs" >&2; exit 1; }

program_rate=$(calc "$size / $program_seconds / 1000000")
raw_rate=$(calc "$size / $raw_seconds / 1000000")
printf '\nFile: %s bytes (%s)\n' "$size" "$size_text"
printf 'Program:  %8.2f s  %9.1f MB/s   (path typed to completion line, %s lines on the receiver)\n' \
  "$program_seconds" "$program_rate" "$lines_b"
printf 'Raw TCP:  %8.2f s  %9.1f MB/s   (socat, loopback)\n' "$raw_seconds" "$raw_rate"
printf 'Ratio:    program at %.1f %% of raw TCP (%.1fx slower)\n' \
  "$(calc "100 * $program_rate / $raw_rate")" "$(calc "$raw_rate / $program_rate")"
printf 'Peak RSS: sender %s KiB, receiver %s KiB\n' "$rss_a" "$rss_b"
printf 'CPU time: sender %s s, receiver %s s\n' "$cpu_a" "$cpu_b"
