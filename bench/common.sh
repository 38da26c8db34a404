# shellcheck shell=bash
# Shared by the transfer benchmarks (sourced, not run): the private network, the programs
# to run, copies of the program and of the reference pair driven through FIFOs, waits with
# a bound, and the figures read from /proc.
#
# A script calls `enter_private_network "$@"` first, then `bench_setup BUILD_DIR` (a
# relative BUILD_DIR is taken from the checkout's root), which defines `program`,
# `reference_sender`, `reference_receiver` and a work folder `work` that is removed at exit
# with every process started through `spawn`.

set -euo pipefail

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
port=26183

# Runs the calling script again inside a network namespace of its own when root, so that
# the program's fixed port is free whatever else runs on the machine.
enter_private_network() {
  if [ "${FT_BENCH_PRIVATE_NET:-}" = 1 ]; then
    ip link set lo up
    return
  fi
  if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
    exec unshare -n env FT_BENCH_PRIVATE_NET=1 bash "$0" "$@"
  fi
  echo "not root: running in the shared network; port $port must be free" >&2
}

bench_setup() {
  build_dir=$1
  case $build_dir in /*) ;; *) build_dir=$bench_root/$build_dir ;; esac
  program=$build_dir/console/filetransfer
  reference_sender=$build_dir/bench/reference_sender
  reference_receiver=$build_dir/bench/reference_receiver
  local binary
  for binary in "$program" "$reference_sender" "$reference_receiver"; do
    if [ ! -x "$binary" ]; then
      echo "No $binary; build it first:" >&2
      echo "  cmake -S $bench_root -B $build_dir -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo" >&2
      echo "  cmake --build $build_dir --target filetransfer reference_sender reference_receiver" >&2
      exit 1
    fi
  done
  work=$(mktemp -d "${TMPDIR:-/tmp}/ft-bench-XXXXXX")
  pids=()
  trap cleanup EXIT
}
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# Decimal arithmetic and statistics.
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
maximum() { printf '%s\n' "$@" | sort -g | sed -n '$p'; }
minimum() { printf '%s\n' "$@" | sort -g | sed -n 1p; }

now() { echo "$EPOCHREALTIME"; }

# The time of the last write to `file` (its modification time, in seconds).
last_write() { stat -c %.9Y "$1"; }

# Whether the last `tail_bytes` of `file` hold `text`. (Not a pipe: under pipefail, a tail
# cut off by grep's early exit would make a match count as none.)
tail_holds() {
  local file=$1 text=$2 tail_bytes=${3:-65536}
  grep -qF -- "$text" < <(tail -c "$tail_bytes" "$file" 2>/dev/null)
}

# Waits until `file` holds a line with `text`, looking only at its last `tail_bytes`,
# where the awaited line is the latest; fails after `bound` seconds.
wait_for_line() {
  local file=$1 text=$2 bound=${3:-60} tail_bytes=${4:-65536}
  local deadline=$((${EPOCHREALTIME%.*} + bound))
  until tail_holds "$file" "$text" "$tail_bytes"; do
    if [ "${EPOCHREALTIME%.*}" -ge "$deadline" ]; then
      echo "did not finish: no \"$text\" in $file; its last lines:" >&2
      tail -n 5 "$file" >&2
      exit 1
    fi
    sleep 0.01
  done
}

# Figures of a running process, all threads together.
peak_rss_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
voluntary_switches() { cat /proc/"$1"/task/*/status | awk '/^voluntary_ctxt_switches:/ { s += $2 } END { print s }'; }
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / hz }' "/proc/$1/stat"
}
# "switches cpu rss" of a running process.
process_figures() { echo "$(voluntary_switches "$1") $(cpu_seconds "$1") $(peak_rss_kib "$1")"; }
# The same from the line that a reference half prints on standard error at exit.
reference_figures() {
  sed -n 's/^resources: voluntary_switches=\([0-9]*\) cpu_seconds=\([0-9.]*\) peak_rss_kib=\([0-9]*\)$/\1 \2 \3/p' "$1"
}

# The program's ends of a transfer, by which copy sends: with `sender_role` "connecting"
# (the default) the listening copy receives and the connecting copy sends; with
# "listening" the other way round. The reference pair is started the same way round.
sender_role=connecting
receive_end_line() { echo "文件接收完成：$1"; }
send_end_line() { if [ "$sender_role" = connecting ]; then echo "文件传输成功！"; else echo "文件传输完成！"; fi; }

# spawn NAME DIR COMMAND...: starts COMMAND in DIR with its standard input on a FIFO that
# this shell keeps open (write to it with `type_into NAME text`), its standard output in
# $work/NAME.log (or into the FIFO $work/NAME.out when that exists: a reader of the
# caller's sits there) and its standard error in $work/NAME.err. Sets spawned_pid.
declare -A input_fd
spawn() {
  local name=$1 dir=$2
  shift 2
  mkdir -p "$dir"
  rm -f "$work/$name.in"
  mkfifo "$work/$name.in"
  local fd
  exec {fd}<>"$work/$name.in"
  input_fd[$name]=$fd
  local out=$work/$name.log
  [ -p "$work/$name.out" ] && out=$work/$name.out
  (cd "$dir" && LC_ALL=C exec "$@") <"$work/$name.in" >"$out" 2>"$work/$name.err" &
  spawned_pid=$!
  pids+=("$spawned_pid")
}
type_into() { echo "$2" >&"${input_fd[$1]}"; }

# Ends a spawned process (it is sampled before) and closes its input.
finish() {
  local name=$1 pid=$2
  { kill -9 "$pid"; wait "$pid"; } 2>/dev/null || true
  local fd=${input_fd[$name]}
  exec {fd}>&-
}

# start_program_pair DIR_SENDER DIR_RECEIVER: two copies connected, the sending one as
# `sender`, the receiving one as `receiver`; sets sender_pid and receiver_pid. The
# listening copy is started first and told no address once its server has started; the
# other is given 127.0.0.1.
start_program_pair() {
  local listening=receiver connecting=sender listening_dir=$2 connecting_dir=$1
  if [ "$sender_role" = listening ]; then
    listening=sender connecting=receiver listening_dir=$1 connecting_dir=$2
  fi
  spawn "$listening" "$listening_dir" "$program"
  local listening_pid=$spawned_pid
  wait_for_line "$(log_of "$listening")" "服务已启动！" 30
  type_into "$listening" ""
  spawn "$connecting" "$connecting_dir" "$program"
  local connecting_pid=$spawned_pid
  # Typed ahead of the prompt, which ends without a line end and so may sit in a reader
  # of lines; the copy reads the address once it has asked for it.
  type_into "$connecting" "127.0.0.1"
  wait_for_line "$(log_of "$connecting")" "成功建立连接！" 30
  wait_for_line "$(log_of "$listening")" "已与127.0.0.1建立连接！" 30
  if [ "$sender_role" = listening ]; then
    sender_pid=$listening_pid receiver_pid=$connecting_pid
  else
    sender_pid=$connecting_pid receiver_pid=$listening_pid
  fi
}

# start_reference_pair DIR_SENDER DIR_RECEIVER [--buffered-lines]: the reference halves,
# connected and the sender waiting for its path; sets sender_pid and receiver_pid.
# shellcheck disable=SC2034 # the pids are the caller's
start_reference_pair() {
  local sender_dir=$1 receiver_dir=$2
  shift 2
  if [ "$sender_role" = listening ]; then
    spawn sender "$sender_dir" "$reference_sender" --listen "$port" "$@"
    sender_pid=$spawned_pid
    wait_for_line "$(log_of sender)" "listening on" 30
    spawn receiver "$receiver_dir" "$reference_receiver" --connect 127.0.0.1 "$port" "$@"
    receiver_pid=$spawned_pid
  else
    spawn receiver "$receiver_dir" "$reference_receiver" --listen "$port" "$@"
    receiver_pid=$spawned_pid
    wait_for_line "$(log_of receiver)" "listening on" 30
    spawn sender "$sender_dir" "$reference_sender" --connect 127.0.0.1 "$port" "$@"
    sender_pid=$spawned_pid
  fi
  wait_for_line "$(log_of sender)" "connected" 30
}

# Where a spawned process's output can be read: its log, or what the caller's reader
# makes of it.
log_of() { echo "$work/$1.log"; }

# Waits for a reference half to exit by itself; fails after `bound` seconds.
wait_for_exit() {
  local pid=$1 bound=${2:-60}
  local deadline=$((${EPOCHREALTIME%.*} + bound))
  while kill -0 "$pid" 2>/dev/null; do
    if [ "${EPOCHREALTIME%.*}" -ge "$deadline" ]; then
      echo "did not finish: process $pid still runs" >&2
      exit 1
    fi
    sleep 0.01
  done
  wait "$pid" 2>/dev/null || { echo "process $pid failed" >&2; exit 1; }
}
