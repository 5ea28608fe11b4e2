#!/usr/bin/env bash
# Resident memory (VmRSS) of the static server idle and while 64 keep-alive connections are
# held open, each after one request. Prints a row of the table scripts/bench makes.
#   bench/keepalive_memory.sh <build dir>
set -euo pipefail
build="${1:?build dir}"
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/site"
head -c 4096 /dev/urandom | base64 -w0 > "$work/site/index.html"
port=18951
"$build/bench/tamso_static_server" "$work/site" "$port" 2 &
server=$!
sleep 1
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$server/status"; }
idle=$(rss)

# The client holds its connections for at most 10 seconds and exits by itself.
python3 - "$port" > "$work/held" <<'PY' &
import socket, sys, time
port = int(sys.argv[1])
held = []
for _ in range(64):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(b"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    s.recv(65536)
    held.append(s)
print("held", flush=True)
time.sleep(10)
PY
for _ in $(seq 100); do grep -q held "$work/held" 2>/dev/null && break; sleep 0.1; done
sleep 1
loaded=$(rss)
echo "| static server VmRSS with 64 keep-alive connections, KiB (idle) | $loaded | $idle | $(awk "BEGIN { printf \"%.2f\", $loaded / $idle }") |"
