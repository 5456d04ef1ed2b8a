#!/usr/bin/env bash
# Inside private namespaces: starts a sorvel binary, fetches one file with curl, stops it
# by its PID. serve_one_file.sh SORVEL ROOT NAME OUTPUT
set -euo pipefail
sorvel=$1 root=$2 name=$3 output=$4
ip link set lo up
"$sorvel" -root "$root" >"$output.log" 2>&1 &
pid=$!
trap 'kill -KILL $pid 2>/dev/null || true' EXIT
for _ in $(seq 500); do grep -qs ':0045 ' /proc/net/udp /proc/net/udp6 && break; sleep 0.01; done
curl -sS --max-time 20 -o "$output" "tftp://127.0.0.1/$name"
kill -INT $pid
for _ in $(seq 500); do kill -0 $pid 2>/dev/null || break; sleep 0.01; done
wait $pid
cat "$output.log"
grep -q "RRQ for file '$name'" "$output.log"
