#!/usr/bin/env bash
# The instructions local-lambda runs per synchronous invocation of the echo function, as
# valgrind's callgrind counts them in its own threads (the function's and the caller's are
# not counted): a figure that the machine's load does not move, unlike the serving
# benchmark's times.
#   bench/instructions.sh [LOCAL_LAMBDA] [INVOCATIONS]   (build/src/local/local-lambda, 2000)
set -euo pipefail
cd "$(dirname "$0")/.."
service=${1:-build/src/local/local-lambda}
count=${2:-2000}
out=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$out"' EXIT
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.out" "$service" --listen "127.0.0.1:$port" \
  >"$out/stdout" 2>/dev/null &
pid=$!
/usr/bin/python3 - "$port" "$count" "$pid" <<'PY'
import http.client, subprocess, sys, time
port, count, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
deadline = time.monotonic() + 60
while True:
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.connect()
        break
    except OSError:
        if time.monotonic() > deadline:
            sys.exit("local-lambda did not start under valgrind")
        time.sleep(0.2)
def invoke():
    conn.request("POST", "/2015-03-31/functions/function/invocations", b'{"Echo":"hello"}')
    reply = conn.getresponse()
    assert reply.read() == b'"hello"', reply.status
# Warmed first (the cold start, the first buffers), then counted from zero.
for _ in range(200):
    invoke()
subprocess.run(["callgrind_control", "--zero", pid], check=True, capture_output=True)
for _ in range(count):
    invoke()
subprocess.run(["callgrind_control", "--dump", pid], check=True, capture_output=True)
PY
total=$(callgrind_annotate "$out"/callgrind.out.1 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
echo "local-lambda: $((total / count)) instructions per invocation (callgrind, $count invocations after 200)"
