#!/usr/bin/env python3
"""Idle connections against local-lambda: opens N plain connections that send nothing,
then reports the service's extra resident memory, its threads, and how long an invocation
on a new connection takes among them.

  bench/idle_connections.py LOCAL_LAMBDA [N ...]     (default N: 2000 10000)
"""
import os
import resource
import socket
import subprocess
import sys
import time
import urllib.request


def status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def main():
    binary = sys.argv[1]
    counts = [int(n) for n in sys.argv[2:]] or [2000, 10000]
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
        held = []
        for _ in range(count):
            held.append(socket.create_connection(("127.0.0.1", port)))
        time.sleep(1)
        after = status(proc.pid, "VmRSS")
        threads = status(proc.pid, "Threads")
        started = time.monotonic()
        answer = urllib.request.urlopen(invoke, data=b'{"Echo":"among them"}').read()
        took = (time.monotonic() - started) * 1000
        print("%d idle connections: %.1f MB more RSS (%d bytes each), %d threads; an invocation on a new "
              "connection among them answered %s in %.1f ms" % (count, (after - before) / 1024,
                                                               (after - before) * 1024 // count, threads,
                                                               answer.decode(), took))
        for s in held:
            s.close()
        proc.terminate()
        proc.wait(timeout=20)


if __name__ == "__main__":
    main()
