#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The real programs end to end: the simulator on one side, qel-send on the
# other, and what the simulator understood.
#   tools_e2e.sh QEL_CAR_SIM QEL_SEND
set -uo pipefail
. "$(dirname "$0")/tools_lib.sh"

# 1. Pairs on the command line, through a fixed link name.
link="$work/car"
start_sim "$work/sim1.log" --link "$link" --frames 3 --idle-ms 60000 || exit 1
[ -L "$link" ] || fail "no link at $link"
"${run[@]}" "$send" "$link" 300 200 0 0 65535 65535 >"$work/send1.out" 2>"$work/send1.err"
expect_status "qel-send" $? 0
stop_sim
expect_status "simulator" "$sim_status" 0
expect_line "$work/sim1.log" "frame 1: a=300 b=200 check=f5 ok"
expect_line "$work/sim1.log" "frame 2: a=0 b=0 check=00 ok"
expect_line "$work/sim1.log" "frame 3: a=65535 b=65535 check=fc ok"
expect_last "$work/sim1.log" "received 3 frames: 3 good, 0 bad, 0 bytes skipped"
expect_match "$work/sim1.log" '^timing: [0-9.]+ frames/s|all at once, gap min [0-9]+\.[0-9]{3} ms, median [0-9]+\.[0-9]{3} ms, max [0-9]+\.[0-9]{3} ms$'
[ -e "$link" ] && fail "link left behind"
expect_line "$work/send1.out" "00 aa 2c 01 c8 00 f5 55 "
head -n 3 "$work/send1.out" | tr '\n' '|' | grep -qxF "Open Serial port success! |fcntl=0|set done!|" ||
  fail "start-up lines: $(head -n 3 "$work/send1.out")"
expect_match "$work/send1.err" "^qel-send: sent 3 frames to $link in [0-9]+\.[0-9]{3} s$"
[ "$(wc -l <"$work/send1.err")" -eq 1 ] || fail "stderr: $(cat "$work/send1.err")"

# 2. Lines from standard input are read exactly: two decimal fields
#    separated by blanks. Everything else, a log line ("TIME A B")
#    included, is reported, with invisible bytes shown, and skipped.
#    The simulator stays until qel-send is done: one that left after the
#    third frame would hang the line up under the lines still to be read.
start_sim "$work/sim2.log" --idle-ms 60000 || exit 1
zeros=0000000000000000000000000000000
printf '1 2\nforward\n\n3 70000\n40000\t 5\n1\v2\n1 2\0junk\n\0\n%s1 %s7\n12.5 9 10\n   \n' "$zeros" "$zeros" |
  "${run[@]}" "$send" "$device" - >"$work/send2.out" 2>"$work/send2.err"
expect_status "qel-send with malformed lines" $? 3
wait_until grep -q '^frame 3' "$work/sim2.log" || fail "malformed lines: $(cat "$work/sim2.log")"
kill -TERM "$sim_pid"
stop_sim
for n in 2 4 10; do expect_match "$work/send2.err" "^qel-send: line $n: expected \"A B\" with A and B in 0..65535, got \""; done
expect_line "$work/send2.err" 'qel-send: line 6: expected "A B" with A and B in 0..65535, got "1\v2"'
expect_line "$work/send2.err" 'qel-send: line 7: expected "A B" with A and B in 0..65535, got "1 2\0junk"'
expect_line "$work/send2.err" 'qel-send: line 8: expected "A B" with A and B in 0..65535, got "\0"'
expect_line "$work/send2.err" 'qel-send: line 10: expected "A B" with A and B in 0..65535, got "12.5 9 10"'
[ "$(grep -c ': line ' "$work/send2.err")" -eq 6 ] || fail "stderr: $(cat "$work/send2.err")"
expect_line "$work/sim2.log" "frame 1: a=1 b=2 check=03 ok"
expect_line "$work/sim2.log" "frame 2: a=40000 b=5 check=e1 ok"
expect_line "$work/sim2.log" "frame 3: a=1 b=7 check=08 ok"
expect_last "$work/sim2.log" "received 3 frames: 3 good, 0 bad, 0 bytes skipped"
expect_match "$work/send2.err" "^qel-send: sent 3 frames to $device in "

# 3. Garbage on the line is skipped, a torn frame is bad and says how, and
#    SIGTERM still ends the simulator with its summary.
start_sim "$work/sim3.log" || exit 1
printf '\x13\x37\x00\xaa\x2c\x01\x00\xaa\x2c\x01\xc8\x00\xf5\x55' >"$device"
wait_until grep -q '^frame 2' "$work/sim3.log" || fail "frames not decoded: $(cat "$work/sim3.log")"
kill -TERM "$sim_pid"
stop_sim
expect_status "simulator on SIGTERM" "$sim_status" 143
expect_line "$work/sim3.log" "frame 1: bad (a new frame began after 4 of 8 bytes)"
expect_line "$work/sim3.log" "frame 2: a=300 b=200 check=f5 ok"
expect_last "$work/sim3.log" "received 2 frames: 1 good, 1 bad, 2 bytes skipped"

# 4. A failed start-up: exit 1, the library's line on stdout, and the cause
#    on stderr, told apart.
touch "$work/plain-file"
mkdir "$work/dir"
check_startup() { # DEVICE STDERR STDOUT_FIRST_LINE
  "${run[@]}" "$send" "$1" 1 2 >"$work/send4.out" 2>"$work/send4.err"
  expect_status "qel-send on $1" $? 1
  [ "$(head -n 1 "$work/send4.out")" = "$3" ] || fail "$1: stdout $(cat "$work/send4.out")"
  [ "$(tail -n 1 "$work/send4.err")" = "$2" ] || fail "$1: stderr '$(cat "$work/send4.err")', not '$2'"
}
check_startup /dev/qel-no-such-port "qel-send: cannot open /dev/qel-no-such-port: No such file or directory" \
  "can't not open the Serial port! "
check_startup "$work/dir" "qel-send: cannot open $work/dir: Is a directory" "can't not open the Serial port! "
# Not a terminal: said once, before the library is asked.
check_startup "$work/plain-file" \
  "qel-send: cannot open $work/plain-file: not a terminal (a serial port or a pseudo-terminal is needed)" ""
[ "$(wc -l <"$work/send4.err")" -eq 1 ] || fail "not a terminal, said more than once: $(cat "$work/send4.err")"
# A link whose pseudo-terminal is gone says where it led.
ln -s "$work/pts-that-went" "$work/car-link"
check_startup "$work/car-link" "qel-send: cannot open $work/car-link: it links to $work/pts-that-went, which is gone" \
  "can't not open the Serial port! "
# No permission: root opens anything, so as root the run is made as nobody.
as_user=()
user_send=$send
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  # The build tree may sit where nobody can reach it: give nobody its own
  # copy of qel-send and of the library it loads.
  chmod 755 "$work"
  mkdir -m 755 "$work/as_nobody"
  cp "$send" "$work/as_nobody/qel-send"
  cp -L "$(dirname "$send")/../libqel_driver.so.1" "$work/as_nobody/"
  chmod -R a+rX "$work/as_nobody"
  as_user+=(env LD_LIBRARY_PATH="$work/as_nobody")
  user_send=$work/as_nobody/qel-send
fi
if [ "$(id -u)" -ne 0 ] || [ ${#as_user[@]} -gt 0 ]; then
  start_sim "$work/sim4.log" || exit 1
  group=$(stat -c %G "$device")
  # The message names the device's group, and whether joining it would help.
  for mode in 060:"; add the user to that group)" 000:", which may not read and write it either)"; do
    chmod "${mode%%:*}" "$device"
    "${as_user[@]}" "${run[@]}" "$user_send" "$device" 1 2 >"$work/send4.out" 2>"$work/send4.err"
    expect_status "qel-send without permission (mode ${mode%%:*})" $? 1
    expect_line "$work/send4.err" "qel-send: cannot open $device: permission denied ($device belongs to group $group${mode#*:}"
  done
  kill -TERM "$sim_pid"
  stop_sim
else
  echo "note: no permission case skipped (root without setpriv)"
fi

# 5. --quiet: the tool's own messages are all that is left, and there are
#    none when all went well.
start_quiet_sim "$work/sim5.log" "$work/car5" --quiet --frames 2 --idle-ms 60000 || exit 1
"${run[@]}" "$send" -q "$work/car5" 5 6 7 8 >"$work/send5.out" 2>"$work/send5.err"
expect_status "qel-send --quiet" $? 0
stop_sim
[ -s "$work/send5.out" ] && fail "qel-send --quiet wrote on stdout: $(cat "$work/send5.out")"
[ -s "$work/send5.err" ] && fail "qel-send --quiet wrote on stderr: $(cat "$work/send5.err")"
[ "$(wc -l <"$work/sim5.log")" -eq 2 ] || fail "qel-car-sim --quiet: $(cat "$work/sim5.log")"
expect_last "$work/sim5.log" "received 2 frames: 2 good, 0 bad, 0 bytes skipped"

# 6. A recording too big for the memory the run may take: a message and
#    status 5, not an abort. (Sanitizer builds cannot run under a limit.)
yes '0.5 1 2' | head -n 4000000 >"$work/huge.log"
if (ulimit -v 20000 && "${run[@]}" "$send" --version >/dev/null 2>&1); then
  (ulimit -v 20000 && exec "${run[@]}" "$send" --replay "$work/huge.log" /dev/null) >/dev/null 2>"$work/oom.err"
  expect_status "qel-send --replay of a huge file under a memory limit" $? 5
  expect_line "$work/oom.err" "qel-send: out of memory"
else
  echo "note: out-of-memory case skipped (qel-send does not start under a memory limit here)"
fi
rm -f "$work/huge.log"

# 7. --help and --version.
for tool in "$send" "$sim"; do
  name=$(basename "$tool")
  "${run[@]}" "$tool" --help >"$work/help" 2>&1
  expect_status "$name --help" $? 0
  for text in "Usage: $name" "2400, 4800, 9600, 38400, 115200, 460800" "Exit status:" "128+N" "TIME A B" "carried unchanged" \
    "what the car's controller makes" "--quiet" "--rate=RATE" "SIGTERM"; do
    grep -qF -- "$text" "$work/help" || fail "$name --help lacks '$text'"
  done
  if [ "$name" = qel-car-sim ]; then
    for text in "-i 0 stops at once" "stays ignored" "scripts stop the simulator with SIGTERM" "A absolute local date"; do
      grep -qF -- "$text" "$work/help" || fail "$name --help lacks '$text'"
    done
  fi
  "${run[@]}" "$tool" --version >"$work/version" 2>&1
  expect_status "$name --version" $? 0
  expect_match "$work/version" "^$name \(qel_driver\) [0-9]+\.[0-9]+\.[0-9]+$"
done

finish "tools end to end"
