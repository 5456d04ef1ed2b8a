#!/usr/bin/env bash
# Inside private mount and network namespaces: hides GoogleTest, as on a machine that never
# ran scripts/test, then runs the README's first command, scripts/serve DIR, in a fresh copy
# of the source tree, fetches a file from the server it starts and stops it with Ctrl-C.
# serve_fresh.sh TREE ROOT NAME OUTPUT
set -euo pipefail
tree=$1 root=$2 name=$3 output=$4

fail() { echo "FAIL: $*" >&2; exit 1; }

multiarch=$(gcc -print-multiarch)
for dir in /usr/include/gtest /usr/include/gmock "/usr/lib/$multiarch/cmake/GTest" \
    /usr/src/googletest /usr/src/gtest /usr/src/gmock; do
    [ -d "$dir" ] && mount -t tmpfs none "$dir"
done
for library in "/usr/lib/$multiarch"/lib{gtest,gmock}*; do
    [ -e "$library" ] && mount --bind /dev/null "$library"
done
[ ! -e /usr/include/gtest/gtest.h ] || fail "GoogleTest is still visible"
ip link set lo up

"$tree/scripts/serve" "$root" -rtimeout 1 >"$output.log" 2>&1 &
pid=$!
trap 'kill -KILL $pid 2>/dev/null || true' EXIT
# Configuring and building come first: bounded at four minutes.
for _ in $(seq 2400); do
    grep -qs ':0045 ' /proc/net/udp /proc/net/udp6 && break
    kill -0 $pid 2>/dev/null || { cat "$output.log"; fail "scripts/serve ended before serving"; }
    sleep 0.1
done
curl -sS --max-time 20 -o "$output" "tftp://127.0.0.1/$name" || { cat "$output.log"; exit 1; }
kill -INT $pid
for _ in $(seq 500); do kill -0 $pid 2>/dev/null || break; sleep 0.01; done
status=0
wait $pid || status=$?
cat "$output.log"
[ $status -eq 0 ] || fail "scripts/serve ended with status $status on Ctrl-C"
grep -q "TFTPD stopped succesfully" "$output.log" || fail "no stop line"
