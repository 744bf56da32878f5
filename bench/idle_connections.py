#!/usr/bin/env python3
"""Idle connections against local-lambda: opens N plain connections that send nothing,
then reports the service's extra resident memory, its threads, how long an invocation on a
new connection takes among them, and what 100 new callers get, one after another, each on
a connection of its own: answered (their own Echo back), refused (429) or cut off. Past the
service's connection bound the longest-idle connections make room for them.

  bench/idle_connections.py LOCAL_LAMBDA [N ...]     (default N: 2000 10000 20000)

"""
import json
import os
import resource
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request


def status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def new_callers(port, count):
    """Each caller on a connection of its own: (answered, refused, cut off, median ms, max ms)."""
    answered = refused = cut = 0
    times = []
    for i in range(count):
        body = json.dumps({"Echo": "caller %d" % i}).encode()
        request = (b"POST /2015-03-31/functions/function/invocations HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body)) + body
        started = time.monotonic()
        got = b""
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(request)
                while chunk := s.recv(65536):
                    got += chunk
        except OSError:
            pass
        times.append((time.monotonic() - started) * 1000)
        if got.startswith(b"HTTP/1.1 200 ") and got.endswith(b'"caller %d"' % i):
            answered += 1
        elif got.startswith(b"HTTP/1.1 429 "):
            refused += 1
        else:
            cut += 1
    times.sort()
    return answered, refused, cut, times[len(times) // 2], times[-1]


def hold(port, count):
    """A helper: opens `count` connections, says so, and keeps them until its input ends."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    kept = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
    print("held", len(kept), flush=True)
    sys.stdin.read()


def main():
    if sys.argv[1] == "--hold":
        return hold(int(sys.argv[2]), int(sys.argv[3]))
    binary = sys.argv[1]
    counts = [int(n) for n in sys.argv[2:]] or [2000, 10000, 20000]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for count in counts:
        proc = subprocess.Popen([binary, "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True)
        url = None
        while url is None:
            line = proc.stdout.readline()
            if "Invoke API on " in line:
                url = line.split("Invoke API on ", 1)[1].split()[0]
        port = int(url.rsplit(":", 1)[1])
        invoke = url + "/2015-03-31/functions/function/invocations"
        urllib.request.urlopen(invoke, data=b'{"Echo":"warm"}').read()
        time.sleep(0.2)
        before = status(proc.pid, "VmRSS")
        # Held by helper processes of at most 10,000 connections each, so no one process
        # needs more descriptors than a usual hard limit gives. Past the service's bound
        # the longest-idle ones are closed by it; the helpers keep theirs regardless.
        held = []
        for start in range(0, count, 10000):
            helper = subprocess.Popen([sys.executable, __file__, "--hold", str(port), str(min(10000, count - start))],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            held.append(helper)
            if not helper.stdout.readline().startswith("held"):
                raise SystemExit("a helper could not open its connections")
        time.sleep(1)
        after = status(proc.pid, "VmRSS")
        threads = status(proc.pid, "Threads")
        started = time.monotonic()
        try:
            answer = urllib.request.urlopen(invoke, data=b'{"Echo":"among them"}').read()
        except (OSError, urllib.error.HTTPError) as e:
            answer = str(e).encode()
        took = (time.monotonic() - started) * 1000
        print("%d idle connections: %.1f MB more RSS (%d bytes each), %d threads; an invocation on a new "
              "connection among them answered %s in %.1f ms" % (count, (after - before) / 1024,
                                                               (after - before) * 1024 // count, threads,
                                                               answer.decode(), took))
        callers = new_callers(port, 100)
        print("  100 new callers among them: %d answered, %d refused, %d cut off; median %.1f ms, slowest %.1f ms"
              % callers)
        for helper in held:
            helper.stdin.close()
            helper.wait(timeout=20)
        proc.terminate()
        proc.wait(timeout=20)


if __name__ == "__main__":
    main()
