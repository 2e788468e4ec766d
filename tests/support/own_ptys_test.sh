#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# own_ptys.sh gives two tests that run at once ptys of their own: both get
# /dev/pts/0, and what each writes to that path reaches its own pty alone.
# Skipped (77) where the system allows no namespaces.
#   own_ptys_test.sh OWN_PTYS
set -uo pipefail
own=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
side='
import os, select, sys, time
work, me, peer = sys.argv[1:4]
master, slave = os.openpty()
open(f"{work}/{me}.path", "w").write(os.ttyname(slave))
def wait(name):
    for _ in range(2400):
        if os.path.exists(f"{work}/{name}"): return
        time.sleep(0.025)
    sys.exit(f"{me}: {name} never came")
wait(f"{peer}.path")
by_path = os.open(os.ttyname(slave), os.O_WRONLY | os.O_NOCTTY)
os.write(by_path, f"from {me};".encode())
open(f"{work}/{me}.written", "w").close()
wait(f"{peer}.written")
os.write(slave, b"end")
got = b""
while not got.endswith(b"end"):
    ready, _, _ = select.select([master], [], [], 60)
    if not ready: sys.exit(f"{me}: watchdog, got {got!r}")
    got += os.read(master, 4096)
print(f"{me} on {os.ttyname(slave)} got {got.decode()}")
'
note=$("$own" true 2>&1)
if [ -n "$note" ]; then echo "SKIP: $note"; exit 77; fi
"$own" /usr/bin/python3 -c "$side" "$work" a b >"$work/a.out" 2>&1 &
a=$!
"$own" /usr/bin/python3 -c "$side" "$work" b a >"$work/b.out" 2>&1 &
b=$!
wait "$a"; sa=$?
wait "$b"; sb=$?
cat "$work/a.out" "$work/b.out"
failures=0
for who in a b; do
  want="$who on /dev/pts/0 got from $who;end"
  grep -qxF "$want" "$work/$who.out" || { echo "FAIL: wanted '$want'"; failures=$((failures + 1)); }
done
[ "$sa" -eq 0 ] && [ "$sb" -eq 0 ] || { echo "FAIL: exit statuses $sa and $sb"; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] && echo "own ptys: two tests on /dev/pts/0 at once, each got its own bytes alone"
exit "$failures"
