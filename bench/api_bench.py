#!/usr/bin/python3
"""The HTTP front's cost: a request through --api to a warm function against the same
invocation through the Lambda API, one caller at a time (the time of each) and eight at
once (requests per second), in alternating rounds on kept-alive connections. The function
is the echo bootstrap behind an HTTP API route; every answer is checked: the front's a 200
with an empty body (the function's "" as format 2.0 maps it), the Lambda API's the JSON "".

With wrk installed (Debian's wrk), the eight-at-once rounds are also run by wrk, whose
callers are not bound by one Python process; its answers are checked by status (any that is
not 200 fails the round) and each path's answer once by the Python caller.

    bench/api_bench.py [LOCAL_LAMBDA [BOOTSTRAP]] [--requests N] [--rounds R] [--seconds S]
"""
import argparse
import http.client
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TEMPLATE = """\
Resources:
  Echo:
    Type: AWS::Serverless::Function
    Properties:
      CodeUri: fn/
      Runtime: provided.al2023
      Events:
        Get:
          Type: HttpApi
          Properties:
            Path: /echo
            Method: POST
"""


def caller(port, path, body, n, check, times):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    for _ in range(n):
        start = time.perf_counter()
        conn.request("POST", path, body=body)
        reply = conn.getresponse()
        answer = reply.read()
        times.append(time.perf_counter() - start)
        check(reply.status, answer)
    conn.close()


def run(port, path, body, n, check, callers):
    times = []
    threads = [threading.Thread(target=caller, args=(port, path, body, n // callers, check, times))
               for _ in range(callers)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return statistics.median(times), len(times) / (time.perf_counter() - start)


def wrk_round(port, path, body, seconds, tmp):
    """Requests per second of eight callers on eight threads for `seconds`, every answer a 200."""
    script = os.path.join(tmp, "post.lua")
    open(script, "w").write('wrk.method = "POST"\nwrk.body = %s\n' % json.dumps(body.decode()))
    run = subprocess.run(["wrk", "-t8", "-c8", "-d%ds" % seconds, "-s", script, "http://127.0.0.1:%d%s" % (port, path)],
                         capture_output=True, text=True, check=True)
    assert "Non-2xx" not in run.stdout and "Socket errors" not in run.stdout, run.stdout
    return float(re.search(r"Requests/sec:\s+([\d.]+)", run.stdout).group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("local_lambda", nargs="?", default=os.path.join(HERE, "..", "build", "src", "local", "local-lambda"))
    parser.add_argument("bootstrap", nargs="?", default=os.path.join(HERE, "..", "build", "src", "bootstrap", "bootstrap"))
    parser.add_argument("--requests", type=int, default=4000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=5, help="of each wrk round")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        os.makedirs(os.path.join(tmp, "fn"))
        shutil.copy(args.bootstrap, os.path.join(tmp, "fn", "bootstrap"))
        open(os.path.join(tmp, "template.yaml"), "w").write(TEMPLATE)
        service = subprocess.Popen([args.local_lambda, "--listen", "127.0.0.1:0", "--api", "127.0.0.1:0",
                                    "--template", "template.yaml"], cwd=tmp, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True)
        banner = ""
        while "try: curl" not in banner:
            line = service.stdout.readline()
            if not line:
                sys.exit("local-lambda ended early")
            banner += line
        lambda_port = int(re.search(r"Invoke API on http://127\.0\.0\.1:(\d+)", banner).group(1))
        api_port = int(re.search(r"POST http://127\.0\.0\.1:(\d+)/echo", banner).group(1))
        # The Lambda API is given the very event the front makes, so both run the same work.
        event = subprocess.run([args.local_lambda, "event", "httpapi", "POST", "/echo", "--body", "{}"],
                               capture_output=True, text=True, check=True).stdout.encode()

        def front_answer(status, body):
            assert (status, body) == (200, b""), (status, body)

        def lambda_answer(status, body):
            assert (status, body) == (200, b'""'), (status, body)

        paths = {"api": (api_port, "/echo", b"{}", front_answer),
                 "lambda": (lambda_port, "/2015-03-31/functions/Echo/invocations", event, lambda_answer)}
        for name, (port, path, body, check) in paths.items():
            run(port, path, body, 200 * 8, check, 8)  # warm: eight environments, connections made
        results = {name: {1: [], 8: []} for name in paths}
        for _ in range(args.rounds):
            for callers in (1, 8):
                for name, (port, path, body, check) in paths.items():
                    results[name][callers].append(run(port, path, body, args.requests, check, callers))
        wrk = {name: [] for name in paths}
        if shutil.which("wrk"):
            for _ in range(args.rounds):
                for name, (port, path, body, check) in paths.items():
                    wrk[name].append(wrk_round(port, path, body, args.seconds, tmp))
        service.terminate()
        service.wait(timeout=20)
    one = [a[0] / l[0] for a, l in zip(results["api"][1], results["lambda"][1])]
    eight = [a[1] / l[1] for a, l in zip(results["api"][8], results["lambda"][8])]
    for callers in (1, 8):
        for name in paths:
            rows = results[name][callers]
            print("%-7s c%d: median %.1f us, %.0f requests/s" % (
                name, callers, statistics.median(r[0] for r in rows) * 1e6, statistics.median(r[1] for r in rows)))
    print("through --api against the Lambda API: time at c1 %s (target <= 1.1), throughput at c8 %s" % (
        ", ".join("%.2f" % r for r in one), ", ".join("%.2f" % r for r in eight)))
    if wrk["api"]:
        for name in paths:
            print("%-7s c8 (wrk): %s requests/s" % (name, ", ".join("%.0f" % r for r in wrk[name])))
        print("through --api against the Lambda API, c8 with wrk: %s" % ", ".join(
            "%.2f" % (a / l) for a, l in zip(wrk["api"], wrk["lambda"])))


if __name__ == "__main__":
    main()
