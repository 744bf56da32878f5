#!/usr/bin/env python3
"""Functions made through the API, against local-lambda: the time from CreateFunction to the
first answer of the new function, and the time per invocation through an alias against
$LATEST, interleaved in one run.

  bench/functions_bench.py LOCAL_LAMBDA BOOTSTRAP [ROUNDS] [INVOCATIONS]   (default 20, 2000)

BOOTSTRAP is the function's executable (build/src/bootstrap/bootstrap), zipped here as the
package. Invocations go over one keep-alive connection each, with pre-formatted requests,
so the figure is the service's and not a client library's.
"""
import base64
import http.client
import io
import json
import re
import statistics
import subprocess
import sys
import time
import zipfile


def package(bootstrap):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        entry = zipfile.ZipInfo("bootstrap")
        entry.external_attr = 0o100755 << 16
        z.writestr(entry, open(bootstrap, "rb").read())
    return out.getvalue()


def call(conn, method, path, body=None):
    conn.request(method, path, body=None if body is None else json.dumps(body),
                 headers={"Content-Type": "application/json"})
    reply = conn.getresponse()
    data = reply.read()
    if reply.status >= 300:
        raise RuntimeError("%s %s: %d %s" % (method, path, reply.status, data[:200]))
    return data


def main():
    binary, bootstrap = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    invocations = int(sys.argv[4]) if len(sys.argv) > 4 else 2000
    service = subprocess.Popen([binary, "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    try:
        port = None
        while port is None:
            line = service.stdout.readline()
            if not line:
                raise RuntimeError("local-lambda ended early")
            found = re.search(r"http://127\.0\.0\.1:(\d+)", line)
            port = int(found.group(1)) if found else None
        conn = http.client.HTTPConnection("127.0.0.1", port)
        zip_b64 = base64.b64encode(package(bootstrap)).decode()
        echo = json.dumps({"Echo": "hello"})
        # CreateFunction to its first answer, a new function each round.
        made = []
        for i in range(rounds):
            start = time.perf_counter()
            call(conn, "POST", "/2015-03-31/functions",
                 {"FunctionName": "made-%d" % i, "Role": "arn:aws:iam::000000000000:role/r",
                  "Runtime": "provided.al2023", "Handler": "bootstrap", "Code": {"ZipFile": zip_b64}})
            call(conn, "POST", "/2015-03-31/functions/made-%d/invocations" % i, echo)
            made.append((time.perf_counter() - start) * 1000)
        # Through an alias on version 1 against $LATEST, the same function, in rotation.
        call(conn, "POST", "/2015-03-31/functions/made-0/versions", {})
        call(conn, "POST", "/2015-03-31/functions/made-0/aliases", {"Name": "live", "FunctionVersion": "1"})
        paths = {"$LATEST": "/2015-03-31/functions/made-0/invocations",
                 "alias live": "/2015-03-31/functions/made-0%3Alive/invocations"}
        each = {name: [] for name in paths}
        for name, path in paths.items():
            call(conn, "POST", path, echo)  # its environment, started
        for turn in range(10):
            for name, path in (list(paths.items()) if turn % 2 == 0 else reversed(list(paths.items()))):
                start = time.perf_counter()
                for _ in range(invocations // 10):
                    call(conn, "POST", path, echo)
                each[name].append((time.perf_counter() - start) * 1e6 / (invocations // 10))
        print("CreateFunction to the first answer: median %.1f ms, %.1f to %.1f ms (%d functions)"
              % (statistics.median(made), min(made), max(made), rounds))
        latest, alias = statistics.median(each["$LATEST"]), statistics.median(each["alias live"])
        print("per invocation, %d each in 10 interleaved turns: $LATEST %.1f us, through an alias %.1f us (%.2fx)"
              % (invocations, latest, alias, alias / latest))
    finally:
        service.terminate()
        service.wait(timeout=30)


if __name__ == "__main__":
    main()
