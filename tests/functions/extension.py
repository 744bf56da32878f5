#!/usr/bin/python3
"""An external extension for testing the local service's Extensions API. It registers
under its file name for INVOKE and SHUTDOWN and writes each answer and event it gets as a
JSON line to $EXTENSION_LOG. $EXTENSION_MODE picks a misbehaviour: "crash" exits on its
first INVOKE, "init-error" reports an init error (type Extension.TestInit), "exit-error"
reports an exit error on its first INVOKE, "hang" never asks for the event after its
first INVOKE, "twice" registers twice, "telemetry" subscribes to every event of the
Telemetry API and writes each batch it is sent; $EXTENSION_DELAY is the seconds it takes
per INVOKE and $EXTENSION_LINES the lines it writes to stderr before its last one on each;
$EXTENSION_BUFFERING, when given, is the subscription's buffering (JSON), and
with $EXTENSION_DEAF its subscriber never answers; $EXTENSION_SCHEMA is its schemaVersion,
$EXTENSION_PROTOCOL HTTP or TCP (newline-delimited events, each noted as a batch of one),
and with $EXTENSION_LOGS_API it subscribes through the Logs API. Its registration notes the
names of the variables it was started with.
"""
import http.server
import json
import os
import threading
import sys
import time
import urllib.error
import urllib.request

ROOT = "http://" + os.environ["AWS_LAMBDA_RUNTIME_API"]
API = ROOT + "/2020-01-01/extension/"
NAME = os.path.basename(sys.argv[0])
MODE = os.environ.get("EXTENSION_MODE", "")
DELAY = float(os.environ.get("EXTENSION_DELAY", "0"))
LINES = int(os.environ.get("EXTENSION_LINES", "0"))


def note(**record):
    with open(os.environ["EXTENSION_LOG"], "a") as f:
        f.write(json.dumps(dict(record, extension=NAME)) + "\n")


def call(method, path, body=None, headers=None):
    request = urllib.request.Request((ROOT if path.startswith("/") else API) + path, method=method, headers=headers or {},
                                     data=None if body is None else json.dumps(body).encode())
    try:
        with urllib.request.urlopen(request) as reply:
            return reply.status, dict(reply.headers), json.loads(reply.read() or b"null")
    except urllib.error.HTTPError as refused:
        return refused.code, dict(refused.headers), json.loads(refused.read() or b"null")


status, headers, body = call("POST", "register", {"events": ["INVOKE", "SHUTDOWN"]},
                             {"Lambda-Extension-Name": NAME, "Lambda-Extension-Accept-Feature": "accountId"})
note(registered=status, body=body, variables=sorted(os.environ))
ID = headers.get("Lambda-Extension-Identifier", "")
if MODE == "twice":
    status, _, body = call("POST", "register", {"events": ["INVOKE"]}, {"Lambda-Extension-Name": NAME})
    note(registered_again=status, body=body)
if MODE == "telemetry":
    class Subscriber(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            batch = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
            if os.environ.get("EXTENSION_DEAF"):
                time.sleep(30)  # a subscriber that never answers
            note(telemetry=batch)
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass
    buffering = json.loads(os.environ.get("EXTENSION_BUFFERING") or '{"timeoutMs": 25}')
    if os.environ.get("EXTENSION_PROTOCOL") == "TCP":
        import socket
        listener = socket.create_server(("127.0.0.1", 0))

        shutting_down = threading.Event()

        def take_lines():
            conn, _ = listener.accept()
            # The service sends what it has before SHUTDOWN: once that has come, what is
            # left is in this socket already, and a quiet spell means it has all been read.
            conn.settimeout(0.2)
            pending = b""
            while True:
                try:
                    data = conn.recv(65536)
                except socket.timeout:
                    if shutting_down.is_set():
                        return
                    continue
                if not data:
                    return
                pending += data
                *lines, pending = pending.split(b"\n")
                for line in lines:
                    note(telemetry=[json.loads(line)])
        reader = threading.Thread(target=take_lines, daemon=True)
        reader.start()
        destination = {"protocol": "TCP", "port": listener.getsockname()[1]}
    else:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Subscriber)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        destination = {"protocol": "HTTP", "URI": "http://sandbox.localdomain:%d/events" % server.server_address[1]}
    logs_api = bool(os.environ.get("EXTENSION_LOGS_API"))
    status, _, body = call("PUT", "/2020-08-15/logs" if logs_api else "/2022-07-01/telemetry", {
        "schemaVersion": os.environ.get("EXTENSION_SCHEMA") or ("2021-03-18" if logs_api else "2022-12-13"),
        "types": ["platform", "function", "extension"], "buffering": buffering, "destination": destination},
        {"Lambda-Extension-Identifier": ID})
    note(subscribed=status, body=body)
if MODE == "init-error":
    status, _, _ = call("POST", "init/error", {"errorMessage": "cannot start", "errorType": "Extension.TestInit"},
                        {"Lambda-Extension-Identifier": ID, "Lambda-Extension-Function-Error-Type": "Extension.TestInit"})
    note(init_error=status)
    sys.exit(1)
while True:
    status, headers, event = call("GET", "event/next", None, {"Lambda-Extension-Identifier": ID})
    note(status=status, event=event)
    if status != 200:
        sys.exit(2)
    if event["eventType"] == "SHUTDOWN":
        if MODE == "telemetry" and os.environ.get("EXTENSION_PROTOCOL") == "TCP":
            shutting_down.set()
            reader.join(timeout=1.5)
        sys.exit(0)
    if MODE == "crash":
        sys.exit(3)
    if MODE == "exit-error":
        status, _, _ = call("POST", "exit/error", {}, {"Lambda-Extension-Identifier": ID,
                                                      "Lambda-Extension-Function-Error-Type": "Extension.TestExit"})
        note(exit_error=status)
        sys.exit(4)
    if MODE == "hang":
        time.sleep(120)
    time.sleep(DELAY)
    sys.stderr.write("".join("extension line %d of %d\n" % (n, LINES) for n in range(LINES)))
    print("extension %s done with %s" % (NAME, event["requestId"]), file=sys.stderr, flush=True)
