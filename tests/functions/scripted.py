#!/usr/bin/python3
"""A function for the custom runtime whose behaviour each payload picks, for testing the
local service: {"sleep": S} sleeps, {"exit": N} exits, {"context": true} answers with the
client context it was given, {"env": true} with its environment and working directory,
{"fail": true} reports an error (its message padded with {"pad": N} bytes), {"big": N} answers with a JSON string of N bytes;
{"spawn": MARKER} starts a process that sleeps with MARKER on its command line and shares
the log; {"twice": true} answers twice and says how the second answer was taken;
{"cause": N} reports an error whose X-Ray cause header is N bytes; {"allocate": MB} holds
that much memory and answers; {"stream": [TEXT, ...]} answers as a stream of those pieces
(after the first, waiting for the file {"wait_for": PATH} when given, or {"gap": S} between
pieces; of the Content-Type {"stream_type": TYPE} when given), ending with {"error": [TYPE, MESSAGE]} in its trailers, or {"bad_trailer": true};
{"stream_bytes": N} streams N bytes in pieces of 1 MB; {"bad_stream": true} begins a stream
and breaks its chunked framing; anything else is echoed back. An HTTP front's event is
read by its body: {"answer": X} answers X (as raw text with "raw": true), the words above
act as they do, and any other body answers a 200 whose body is the event.

With --init-error MARKER, the first environment (the one that finds no MARKER file)
reports an init error instead of serving, says how it was answered, and waits to be ended.
"""
import base64
import http.client
import json
import os
import subprocess
import sys
import time
import urllib.error
import urllib.request

API = "http://" + os.environ["AWS_LAMBDA_RUNTIME_API"] + "/2018-06-01/runtime/"


def post(path, body, headers=None):
    request = urllib.request.Request(API + path, data=body.encode(), method="POST", headers=headers or {})
    with urllib.request.urlopen(request) as reply:
        reply.read()
        return reply.status


def stream(request_id, pieces, wait_for=None, gap=0, error=None, bad_trailer=False, content_type=None):
    """Answers with a streamed response in the chunked coding, piece by piece."""
    conn = http.client.HTTPConnection(os.environ["AWS_LAMBDA_RUNTIME_API"], timeout=120)
    conn.putrequest("POST", "/2018-06-01/runtime/invocation/%s/response" % request_id)
    conn.putheader("Lambda-Runtime-Function-Response-Mode", "streaming")
    conn.putheader("Transfer-Encoding", "chunked")
    if content_type:
        conn.putheader("Content-Type", content_type)
    conn.putheader("Trailer", "Lambda-Runtime-Function-Error-Type, Lambda-Runtime-Function-Error-Body")
    conn.endheaders()
    for i, piece in enumerate(pieces):
        if i == 1 and wait_for:
            while not os.path.exists(wait_for):
                time.sleep(0.01)
        elif i > 0 and gap:
            time.sleep(gap)
        data = piece if isinstance(piece, bytes) else piece.encode()
        conn.send(b"%x\r\n%s\r\n" % (len(data), data))
    trailer = b""
    if error:
        document = json.dumps({"errorMessage": error[1], "errorType": error[0]}).encode()
        trailer = b"Lambda-Runtime-Function-Error-Type: %s\r\nLambda-Runtime-Function-Error-Body: %s\r\n" % (
            error[0].encode(), base64.b64encode(document))
    elif bad_trailer:
        trailer = b"Lambda-Runtime-Function-Error-Type: Test.Bad\r\nLambda-Runtime-Function-Error-Body: %%%\r\n"
    conn.send(b"0\r\n" + trailer + b"\r\n")
    reply = conn.getresponse()
    print("stream answered with %d" % reply.status, file=sys.stderr, flush=True)
    reply.read()
    conn.close()


if len(sys.argv) == 3 and sys.argv[1] == "--init-error" and not os.path.exists(sys.argv[2]):
    open(sys.argv[2], "w").close()
    print("init failing on purpose", file=sys.stderr, flush=True)
    status = post("init/error", json.dumps({"errorMessage": "init failed on purpose", "errorType": "Test.InitError"}),
                  {"Lambda-Runtime-Function-Error-Type": "Test.InitError"})
    print("init error answered with %d" % status, file=sys.stderr, flush=True)
    time.sleep(30)  # ended by the service once its grace has passed
    sys.exit(0)

print("pid %d ready" % os.getpid(), file=sys.stderr, flush=True)
while True:
    with urllib.request.urlopen(API + "invocation/next") as reply:
        request_id = reply.headers["Lambda-Runtime-Aws-Request-Id"]
        headers = dict(reply.headers)
        event = json.loads(reply.read() or b"null")
    if isinstance(event, dict) and ("httpMethod" in event or "routeKey" in event):
        # An HTTP front's event: its body, when it is a JSON object, says what to do, and
        # {"answer": X} answers X as it stands; anything else answers the event itself.
        http_event = event
        try:
            body = base64.b64decode(event["body"]) if event.get("isBase64Encoded") else (event.get("body") or "")
            event = json.loads(body or "{}")
        except ValueError:
            event = {}
        if not isinstance(event, dict):
            event = {}
        if "answer" in event:
            answer = event["answer"]
            post("invocation/%s/response" % request_id, answer if event.get("raw") else json.dumps(answer))
            continue
        if not any(key in event for key in ("sleep", "fail", "exit", "stream")):
            event = {"statusCode": 200, "headers": {"Content-Type": "application/json"}, "body": json.dumps(http_event)}
    if isinstance(event, dict) and "spawn" in event:
        subprocess.Popen([sys.executable, "-c", "import time; time.sleep(1000)", event["spawn"]])
    if isinstance(event, dict) and event.get("twice"):
        post("invocation/%s/response" % request_id, '"first"')
        try:
            post("invocation/%s/response" % request_id, '"second"')
            print("second answer taken", file=sys.stderr, flush=True)
        except urllib.error.HTTPError as refused:
            print("second answer refused with %d %s" % (refused.code, json.loads(refused.read())["errorType"]),
                  file=sys.stderr, flush=True)
        continue
    if isinstance(event, dict) and "cause" in event:
        cause = json.dumps({"working_directory": "/", "exceptions": [], "paths": [], "pad": "p" * event["cause"]})
        post("invocation/%s/error" % request_id, json.dumps({"errorMessage": "big cause", "errorType": "Test"}),
             {"Lambda-Runtime-Function-Xray-Error-Cause": cause})
        continue
    if isinstance(event, dict) and "allocate" in event:
        held = bytearray(event["allocate"] << 20)
        for i in range(0, len(held), 4096):
            held[i] = 1
        del held
    if isinstance(event, dict) and "stream" in event:
        stream(request_id, event["stream"], event.get("wait_for"), event.get("gap", 0), event.get("error"),
               event.get("bad_trailer", False), event.get("stream_type"))
        if "sleep" in event:
            time.sleep(event["sleep"])
        continue
    if isinstance(event, dict) and event.get("bad_stream"):
        conn = http.client.HTTPConnection(os.environ["AWS_LAMBDA_RUNTIME_API"], timeout=30)
        conn.putrequest("POST", "/2018-06-01/runtime/invocation/%s/response" % request_id)
        conn.putheader("Lambda-Runtime-Function-Response-Mode", "streaming")
        conn.putheader("Transfer-Encoding", "chunked")
        conn.endheaders()
        conn.send(b"5\r\nhello\r\nzz\r\n")
        # Held until the service closes it, as a runtime waits for its answer.
        try:
            while conn.sock.recv(65536):
                pass
        except OSError:
            pass
        conn.close()
        continue
    if isinstance(event, dict) and "stream_bytes" in event:
        stream(request_id, [b"s" * min(1 << 20, event["stream_bytes"] - at)
                            for at in range(0, event["stream_bytes"], 1 << 20)])
        continue
    if isinstance(event, dict) and "sleep" in event:
        time.sleep(event["sleep"])
    if isinstance(event, dict) and "exit" in event:
        print("exiting with %d" % event["exit"], file=sys.stderr, flush=True)
        sys.exit(event["exit"])
    if isinstance(event, dict) and event.get("fail"):
        message = "failed on purpose" + "p" * event.get("pad", 0)
        post("invocation/%s/error" % request_id, json.dumps({"errorMessage": message, "errorType": "Test"}))
        continue
    if isinstance(event, dict) and "big" in event:
        try:
            post("invocation/%s/response" % request_id, '"' + "a" * (event["big"] - 2) + '"')
        except urllib.error.HTTPError as refused:
            print("response refused with %d" % refused.code, file=sys.stderr, flush=True)
        continue
    if isinstance(event, dict) and event.get("context"):
        print("client context: %s" % headers.get("Lambda-Runtime-Client-Context"), file=sys.stderr, flush=True)
        event = {"client_context": headers.get("Lambda-Runtime-Client-Context"),
                 "trace_id": headers.get("Lambda-Runtime-Trace-Id"),
                 "deadline_ms": headers.get("Lambda-Runtime-Deadline-Ms"),
                 "arn": headers.get("Lambda-Runtime-Invoked-Function-Arn")}
    if isinstance(event, dict) and event.get("env"):
        event = {"env": dict(os.environ), "cwd": os.getcwd()}
    post("invocation/%s/response" % request_id, json.dumps(event))
