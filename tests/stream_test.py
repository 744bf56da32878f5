"""Streamed answers through local-lambda: InvokeWithResponseStream's event stream, read on a
raw connection and checked message by message with botocore's own event-stream parser,
pieces relayed as the function writes them, errors after the stream began, the tail, a
buffered function, the streamed limit, and callers that leave early; over 127.0.0.1 only.

Environment: as local_lambda_test.
"""
import base64
import http.client
import json
import os
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from botocore.eventstream import EventStreamBuffer

from local_lambda_test import SCRIPTED, Service

PATH = "/2021-11-15/functions/function/response-streaming-invocations"


def open_stream(service, payload, headers=None):
    """Sends an InvokeWithResponseStream request; gives the connection and its response."""
    url = urllib.parse.urlsplit(service.url)
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
    conn.request("POST", PATH, body=json.dumps(payload).encode(), headers=headers or {})
    return conn, conn.getresponse()


def messages_of(data):
    """Every event-stream message in `data`, parsed (and CRC-checked) by botocore, as
    (headers, payload); the parser raises on a bad prelude, length or checksum."""
    parser = EventStreamBuffer()
    parser.add_data(data)
    return [(m.headers, m.payload) for m in parser]


def chunks_and_end(messages):
    chunks = [payload for headers, payload in messages if headers[":event-type"] == "PayloadChunk"]
    ends = [json.loads(payload) for headers, payload in messages if headers[":event-type"] == "InvokeComplete"]
    return chunks, ends


class ThroughTheEventStream(unittest.TestCase):
    def setUp(self):
        self.service = Service(command=[SCRIPTED])
        self.addCleanup(self.service.__exit__)

    def test_pieces_reach_the_caller_as_the_function_writes_them(self):
        with tempfile.TemporaryDirectory() as tmp:
            go_on = os.path.join(tmp, "go-on")
            pieces = ["first ", "second ", "third ", "fourth ", "fifth"]
            conn, reply = open_stream(self.service, {"stream": pieces, "wait_for": go_on})
            self.assertEqual(reply.status, 200)
            self.assertEqual(reply.headers["Content-Type"], "application/vnd.amazon.eventstream")
            self.assertEqual(reply.headers["X-Amz-Executed-Version"], "$LATEST")
            self.assertEqual(reply.headers["Transfer-Encoding"], "chunked")
            # The first piece comes while the function waits before writing the second.
            parser = EventStreamBuffer()
            while True:
                parser.add_data(reply.read1(65536))
                first = next(iter(parser), None)
                if first is not None:
                    break
            self.assertEqual((first.headers[":event-type"], first.headers[":content-type"],
                              first.headers[":message-type"], first.payload),
                             ("PayloadChunk", "application/octet-stream", "event", b"first "))
            open(go_on, "w").close()
            rest = messages_of(reply.read())
            conn.close()
        chunks, ends = chunks_and_end(rest)
        self.assertEqual(b"".join(chunks), "".join(pieces[1:]).encode())
        self.assertEqual(ends, [{}])
        self.assertEqual(rest[-1][0][":event-type"], "InvokeComplete")
        self.assertEqual(rest[-1][0][":content-type"], "application/json")

    def test_errors_after_the_stream_began_end_it_as_lambda_reports_them(self):
        cases = [
            ({"stream": ["part"], "error": ["Test.Broke", "broke halfway"]},
             {"ErrorCode": "Test.Broke", "ErrorDetails": "broke halfway"}),
            ({"stream": ["part"], "bad_trailer": True},
             {"ErrorCode": "Test.Bad",
              "ErrorDetails": "the stream failed, and its Lambda-Runtime-Function-Error-Body trailer is not Base64"}),
            ({"bad_stream": True}, None),
        ]
        # Trailers of every size up to what a head may hold, each taken at once.
        for size in (40000, 300000, 600000, 780000):
            cases.append(({"stream": ["part"], "error": ["Test.Big", "m" * size]},
                          {"ErrorCode": "Test.Big", "ErrorDetails": "m" * size}))
        for payload, end in cases:
            with self.subTest(payload=str(payload)[:80]):
                started = time.monotonic()
                conn, reply = open_stream(self.service, payload)
                chunks, ends = chunks_and_end(messages_of(reply.read()))
                conn.close()
                if end is None:
                    # Its framing broke after the first chunk: the stream ends with the reason.
                    self.assertEqual(chunks, [b"hello"])
                    self.assertEqual(ends[0]["ErrorCode"], "Runtime.InvalidStream")
                    self.assertIn("bad chunk size", ends[0]["ErrorDetails"])
                    continue
                self.assertEqual((chunks, ends), ([b"part"], [end]))
                self.assertLess(time.monotonic() - started, 2.5, "the function's time limit is 3 s")
        self.service.wait_for_line(r"^stream answered with 202$")

    def test_a_timeout_while_streaming_ends_the_stream(self):
        service = Service("--timeout", "1", command=[SCRIPTED])
        self.addCleanup(service.__exit__)
        conn, reply = open_stream(service, {"stream": ["before", "never"], "wait_for": "/nonexistent"})
        chunks, ends = chunks_and_end(messages_of(reply.read()))
        conn.close()
        self.assertEqual(chunks, [b"before"])
        self.assertEqual(ends[0]["ErrorCode"], "Sandbox.Timedout")
        self.assertIn("Task timed out after 1.00 seconds", ends[0]["ErrorDetails"])

    def test_a_buffered_function_streams_its_whole_answer_and_the_tail(self):
        conn, reply = open_stream(self.service, {"Echo": "whole"}, {"X-Amz-Log-Type": "Tail"})
        chunks, ends = chunks_and_end(messages_of(reply.read()))
        conn.close()
        self.assertEqual(b"".join(chunks), b'{"Echo": "whole"}')
        self.assertIn("START RequestId: ", base64.b64decode(ends[0]["LogResult"]).decode())
        conn, reply = open_stream(self.service, {"fail": True})
        chunks, ends = chunks_and_end(messages_of(reply.read()))
        conn.close()
        self.assertEqual((chunks, ends), ([], [{"ErrorCode": "Test", "ErrorDetails": "failed on purpose"}]))

    def test_a_streaming_function_through_invoke_answers_whole(self):
        client = self.service.client()
        reply = client.invoke(FunctionName="function", Payload=json.dumps({"stream": ["a", "b", "c"]}).encode())
        self.assertEqual(reply["Payload"].read(), b"abc")
        self.assertNotIn("FunctionError", reply)
        reply = client.invoke(FunctionName="function", Payload=json.dumps(
            {"stream": ["a"], "error": ["Test.Broke", "broke"]}).encode())
        self.assertEqual((reply["FunctionError"], json.loads(reply["Payload"].read())),
                         ("Unhandled", {"errorMessage": "broke", "errorType": "Test.Broke"}))

    def test_past_the_streamed_limit_the_stream_ends_with_lambdas_error(self):
        # Past its first 6 MB a stream goes at 2 MB a second: 20 MB take 7 s.
        self.service = Service("--timeout", "30", command=[SCRIPTED])
        self.addCleanup(self.service.__exit__)
        started = time.monotonic()
        conn, reply = open_stream(self.service, {"stream_bytes": 21 << 20})
        chunks, ends = chunks_and_end(messages_of(reply.read()))
        conn.close()
        self.assertLessEqual(sum(map(len, chunks)), 20971520)
        self.assertGreaterEqual(time.monotonic() - started, 6.5, "the bandwidth rule held the stream back")
        self.assertEqual(ends, [{"ErrorCode": "Function.ResponseSizeTooLarge",
                                 "ErrorDetails": "Response payload size exceeded maximum allowed payload size "
                                                 "(20971520 bytes)."}])
        # Through Invoke, a streamed answer is held to a whole answer's limit.
        reply = self.service.client().invoke(FunctionName="function",
                                             Payload=json.dumps({"stream_bytes": 7 << 20}).encode())
        self.assertEqual(json.loads(reply["Payload"].read())["errorType"], "Function.ResponseSizeTooLarge")
        # The environment serves on.
        conn, reply = open_stream(self.service, {"stream": ["still here"]})
        self.assertEqual(chunks_and_end(messages_of(reply.read()))[0], [b"still here"])
        conn.close()

    def test_a_caller_that_leaves_mid_stream_leaves_the_environment_usable(self):
        with tempfile.TemporaryDirectory() as tmp:
            go_on = os.path.join(tmp, "go-on")
            conn, reply = open_stream(self.service, {"stream": ["one", "two" * 100000], "wait_for": go_on})
            reply.read1(16)
            conn.close()
            open(go_on, "w").close()
            self.service.wait_for_line(r"^stream answered with 202$")
        conn, reply = open_stream(self.service, {"stream": ["after"]})
        self.assertEqual(chunks_and_end(messages_of(reply.read()))[0], [b"after"])
        conn.close()

    def test_requests_the_stream_refuses(self):
        # As the model has them: a stream is RequestResponse or DryRun, never queued.
        for headers, code in (({"X-Amz-Invocation-Type": "Event"}, "ValidationException"),
                              ({"X-Amz-Log-Type": "All"}, "ValidationException")):
            with self.subTest(headers=headers):
                conn, reply = open_stream(self.service, {}, headers)
                self.assertEqual((reply.status, reply.headers["x-amzn-ErrorType"]), (400, code))
                reply.read()
                conn.close()
        conn, reply = open_stream(self.service, {}, {"X-Amz-Invocation-Type": "DryRun"})
        self.assertEqual(reply.status, 204)
        conn.close()



class TheTickerExample(unittest.TestCase):
    """examples/ticker, a C++ function that streams through the runtime layer."""

    def setUp(self):
        ticker = os.environ.get("TICKER")
        if not ticker:
            raise SystemExit("stream_test needs TICKER, the built examples/ticker")
        self.service = Service(command=[ticker])
        self.addCleanup(self.service.__exit__)

    def test_each_tick_reaches_the_caller_as_it_is_flushed(self):
        conn, reply = open_stream(self.service, {"count": 5, "gap_ms": 300})
        parser = EventStreamBuffer()
        arrived = []  # (when, message)
        while True:
            data = reply.read1(65536)
            if not data:
                break
            parser.add_data(data)
            arrived += [(time.monotonic(), m) for m in parser]
        conn.close()
        chunks = [m.payload for _, m in arrived if m.headers[":event-type"] == "PayloadChunk"]
        self.assertEqual(b"".join(chunks), b"".join(b"tick %d\n" % i for i in range(1, 6)))
        self.assertEqual(json.loads(arrived[-1][1].payload), {})
        # Four gaps of 300 ms lie between the first tick and the end: it was not held back.
        self.assertGreaterEqual(arrived[-1][0] - arrived[0][0], 1.0)

    def test_a_failure_after_the_first_ticks_ends_the_stream_with_it(self):
        conn, reply = open_stream(self.service, {"count": 5, "fail_at": 2})
        chunks, ends = chunks_and_end(messages_of(reply.read()))
        conn.close()
        self.assertEqual(b"".join(chunks), b"tick 1\ntick 2\n")
        self.assertEqual(ends, [{"ErrorCode": "TickerStopped", "ErrorDetails": "stopped at tick 2"}])
        # Failing before any tick is an invocation error as any other.
        reply = self.service.client().invoke(FunctionName="function", Payload=b'{"count": "many"}')
        self.assertEqual(reply["FunctionError"], "Unhandled")
        self.assertEqual(json.loads(reply["Payload"].read())["errorType"], "InvalidEvent")

    def test_through_the_js_sdk(self):
        js = os.path.join(os.path.dirname(os.path.abspath(__file__)), "js")
        if not os.path.isdir(os.path.join(js, "node_modules", "@aws-sdk", "client-lambda")):
            raise SystemExit("stream_test needs the JS SDK in tests/js/node_modules: scripts/setup installs it")
        for payload, chunks, complete in (
                ({"count": 3, "gap_ms": 300}, ["tick 1\n", "tick 2\n", "tick 3\n"], {}),
                ({"count": 3, "fail_at": 1}, ["tick 1\n"],
                 {"ErrorCode": "TickerStopped", "ErrorDetails": "stopped at tick 1"})):
            with self.subTest(payload=payload):
                run = subprocess.run(["node", os.path.join(js, "stream.mjs"), self.service.url, "function",
                                      json.dumps(payload)], capture_output=True, text=True, timeout=60, cwd=js)
                self.assertEqual(run.returncode, 0, run.stderr)
                lines = [json.loads(line) for line in run.stdout.splitlines()]
                self.assertEqual(lines[0], {"status": 200, "version": "$LATEST",
                                            "contentType": "application/vnd.amazon.eventstream"})
                self.assertEqual([line["chunk"] for line in lines if "chunk" in line], chunks)
                end = lines[-1]["complete"]
                self.assertIn("START RequestId: ", base64.b64decode(end.pop("LogResult")).decode())
                self.assertEqual(end, complete)
                if payload.get("gap_ms"):
                    # The first tick came while the function still had two gaps to sleep.
                    self.assertGreaterEqual(lines[-1]["ms"] - lines[1]["ms"], 500)

    def test_through_invoke_the_ticks_come_whole(self):
        reply = self.service.client().invoke(FunctionName="function", Payload=b'{"count": 3}')
        self.assertEqual(reply["Payload"].read(), b"tick 1\ntick 2\ntick 3\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
