#!/usr/bin/env python3
"""Streamed answers and extensions, against local-lambda, interleaved in one run:

- time to the first chunk: from an InvokeWithResponseStream request to its first
  PayloadChunk, with examples/ticker writing its first tick at once, against the floor of
  one chunked answer written directly by a loopback server that answers at once;
- the per-invocation cost of an extension: the time per synchronous invocation of the
  echo function with the test suite's extension (tests/functions/extension.py, which asks
  for its next event at once) and without one.

  bench/stream_bench.py LOCAL_LAMBDA TICKER [ROUNDS]   (default 300)

TICKER is build/tests/ticker_example. Requests go over one keep-alive connection each, so
the figures are the service's and not a client library's.
"""
import http.client
import http.server
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EXTENSION = os.path.join(HERE, "..", "tests", "functions", "extension.py")


def start(binary, *args, command=None):
    argv = [binary, "--listen", "127.0.0.1:0", *args] + (["--", *command] if command else [])
    service = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    while True:
        line = service.stdout.readline()
        if not line:
            raise RuntimeError("local-lambda ended early")
        found = re.search(r"Invoke API on http://127\.0\.0\.1:(\d+)", line)
        if found:
            return service, int(found.group(1))


def first_chunk(conn):
    """Milliseconds from sending a streamed invocation to the first body bytes after the head."""
    started = time.perf_counter()
    conn.request("POST", "/2021-11-15/functions/function/response-streaming-invocations", body=b'{"count": 1}')
    reply = conn.getresponse()
    reply.read1(1)
    ms = (time.perf_counter() - started) * 1000
    reply.read()
    return ms


class Direct(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # as the service's sockets: no write waits for an ACK

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self._headers_buffer.append(b"\r\n7\r\ntick 1\n\r\n0\r\n\r\n")  # head and chunk in one write
        self.flush_headers()
        self.wfile.flush()

    def log_message(self, *args):
        pass


def invoke(conn):
    started = time.perf_counter()
    conn.request("POST", "/2015-03-31/functions/function/invocations", body=b'{"Echo":"x"}')
    conn.getresponse().read()
    return (time.perf_counter() - started) * 1000


def main():
    binary, ticker = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 300
    direct = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Direct)
    threading.Thread(target=direct.serve_forever, daemon=True).start()
    with tempfile.TemporaryDirectory() as tmp:
        streaming, stream_port = start(binary, command=[ticker])
        plain, plain_port = start(binary)
        extended, extended_port = start(binary, "--extension", EXTENSION, "--env",
                                        "EXTENSION_LOG=" + os.path.join(tmp, "log"))
        try:
            through = http.client.HTTPConnection("127.0.0.1", stream_port)
            floor = http.client.HTTPConnection("127.0.0.1", direct.server_address[1])
            a = http.client.HTTPConnection("127.0.0.1", plain_port)
            b = http.client.HTTPConnection("127.0.0.1", extended_port)
            for warm in range(20):
                first_chunk(through), first_chunk(floor), invoke(a), invoke(b)
            firsts, floors, plains, extendeds = [], [], [], []
            for _ in range(rounds):
                firsts.append(first_chunk(through))
                floors.append(first_chunk(floor))
                plains.append(invoke(a))
                extendeds.append(invoke(b))
                os.truncate(os.path.join(tmp, "log"), 0)
        finally:
            for service in (streaming, plain, extended):
                service.terminate()
                service.wait(timeout=30)
    direct.shutdown()
    med = statistics.median
    print("first chunk through InvokeWithResponseStream: median %.3f ms (p90 %.3f)"
          % (med(firsts), statistics.quantiles(firsts, n=10)[-1]))
    print("first chunk written directly:                 median %.3f ms (p90 %.3f)"
          % (med(floors), statistics.quantiles(floors, n=10)[-1]))
    print("invocation without an extension:              median %.3f ms" % med(plains))
    print("invocation with one extension:                median %.3f ms (%+.3f ms)"
          % (med(extendeds), med(extendeds) - med(plains)))


if __name__ == "__main__":
    main()
