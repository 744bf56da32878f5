#!/usr/bin/python3
"""The asynchronous queue under kill -9: local-lambda is started on one data folder, sent a
burst of Event invocations (succeeding and failing, payloads up to 300 KB), and killed
with SIGKILL at a random moment, over and over; for part of the run the folder's file
system is full. Then it is started once more and left to drain. Every event that was
answered 202 must have all its records, whole: its on-success record, or its on-failure
record and its dead-letter message (the failure destination and the dead-letter queue
share one target, so one file holds both kinds). Duplicates are allowed (delivery is at
least once) and counted.

    bench/kill9_soak.py [--kills N] [--seed S]

Run as root it puts the data folder on a tmpfs of its own, which it fills for the middle
third of the kills; otherwise it says so and keeps the disk as it is. It talks only to
127.0.0.1 and ends by itself. Exit status 0 when nothing was lost and no line is malformed.
"""
import argparse
import http.client
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOCAL_LAMBDA = os.environ.get("LOCAL_LAMBDA", os.path.join(ROOT, "build", "src", "local", "local-lambda"))
SCRIPTED = os.path.join(ROOT, "tests", "functions", "scripted.py")
sys.path.insert(0, os.path.join(ROOT, "tests"))
import queue_on_disk  # noqa: E402
SHARED = "arn:aws:sqs:us-east-1:000000000000:failed"  # on-failure destination and dead-letter queue
DONE = "arn:aws:sns:us-east-1:000000000000:done"


def target_file(data, arn):
    return os.path.join(data, "destinations", arn.replace("%", "%25").replace("/", "%2F") + ".jsonl")


def start(data):
    argv = [LOCAL_LAMBDA, "--listen", "127.0.0.1:0", "--data", data, "--retry-delays", "0.05,0.05",
            "--max-retry-attempts", "1", "--on-success", DONE, "--on-failure", SHARED, "--dead-letter", SHARED,
            "--concurrency", "2", "--", sys.executable, SCRIPTED]
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE if os.environ.get("SOAK_DEBUG") else subprocess.DEVNULL, text=True)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            raise SystemExit("kill9_soak: local-lambda did not start" + (": " + proc.stderr.read() if proc.stderr else ""))
        found = re.search(r"Invoke API on http://127\.0\.0\.1:(\d+)", line)
        if found:
            return proc, int(found.group(1))
    raise SystemExit("kill9_soak: no banner")


def send(port, payload):
    """The request id when the event was accepted (202), else None."""
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("POST", "/2015-03-31/functions/function/invocations", json.dumps(payload),
                     {"X-Amz-Invocation-Type": "Event"})
        reply = conn.getresponse()
        reply.read()
        conn.close()
        return reply.getheader("x-amzn-RequestId") if reply.status == 202 else None
    except OSError:
        return None  # killed while it was being answered: not known to be accepted


def lines(path):
    """(parsed lines, malformed count) of a target's file."""
    if not os.path.exists(path):
        return [], 0
    parsed, malformed = [], 0
    with open(path, "rb") as f:
        for raw in f:
            try:
                parsed.append(json.loads(raw))
            except ValueError:
                malformed += 1
    return parsed, malformed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kills", type=int, default=100)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    base = tempfile.mkdtemp(prefix="kill9-soak-")
    mounted = False
    if os.geteuid() == 0:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256m,mode=0700", "tmpfs", base]).returncode == 0
    if not mounted:
        print("kill9_soak: not root, or no tmpfs: the full-disk third of the run is left out")
    data = os.path.join(base, "data")
    filler = os.path.join(base, "filler")
    expected = {}  # request id -> whether it fails
    full_from, full_to = args.kills // 3, 2 * args.kills // 3
    started = time.monotonic()
    try:
        for kill in range(args.kills):
            if mounted and kill == full_from:
                # Everything the file system has left, taken.
                with open(filler, "wb") as f:
                    try:
                        while True:
                            f.write(b"\0" * (1 << 20))
                            f.flush()
                    except OSError:
                        pass
            if mounted and kill == full_to:
                os.unlink(filler)
            proc, port = start(data)
            for _ in range(rng.randrange(0, 12)):
                fails = rng.random() < 0.5
                payload = {"fail": fails, "n": len(expected), "blob": "b" * rng.choice((0, 100, 20000, 300000))}
                request_id = send(port, payload)
                if request_id:
                    expected[request_id] = fails
            time.sleep(rng.uniform(0, 0.4))
            proc.send_signal(signal.SIGKILL)
            proc.wait()
        # Once more, to drain what is queued.
        proc, port = start(data)
        deadline = time.monotonic() + 180
        def states():
            return queue_on_disk.queued_ids(data)
        while time.monotonic() < deadline and states():
            time.sleep(0.2)
        left = len(states())
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
        done, done_bad = lines(target_file(data, DONE))
        shared, shared_bad = lines(target_file(data, SHARED))
        records = {}
        dead = {}
        for line in done + shared:
            if "requestContext" in line:
                key = line["requestContext"]["requestId"]
                records[key] = records.get(key, 0) + 1
            elif "attributes" in line:
                key = line["attributes"]["RequestID"]
                dead[key] = dead.get(key, 0) + 1
        lost = [i for i, fails in expected.items() if records.get(i, 0) == 0 or (fails and dead.get(i, 0) == 0)]
        duplicates = sum(max(0, n - 1) for n in records.values()) + sum(max(0, n - 1) for n in dead.values())
        damaged = len(os.listdir(os.path.join(data, "damaged"))) if os.path.isdir(os.path.join(data, "damaged")) else 0
        print("kill9_soak: %d kills in %.0f s, %d events accepted (%d failing), %d still queued after the drain; "
              "%d lost, %d malformed lines, %d duplicate records, %d damaged files set aside%s"
              % (args.kills, time.monotonic() - started, len(expected), sum(expected.values()), left, len(lost),
                 done_bad + shared_bad, duplicates, damaged, "; disk full for kills %d to %d" % (full_from, full_to - 1)
                 if mounted else ""))
        return 0 if not lost and done_bad + shared_bad == 0 else 1
    finally:
        if mounted:
            subprocess.run(["umount", base])
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
