"""local-lambda against hostile callers and misbehaving functions: each shape on raw sockets
over 127.0.0.1, with what the service must answer, that it goes on serving afterwards, and
that its threads, descriptors, child processes and memory come back to where they were.

Environment: as local_lambda_test.
"""
import base64
import concurrent.futures
import http.client
import json
import os
import re
import signal
import hashlib
import socket
import tempfile
import threading
import time
import unittest
import zipfile

import botocore.exceptions

from local_lambda_test import SCRIPTED, Service, invoke

PATH = "/2015-03-31/functions/function/invocations"
# A sanitizer keeps freed memory in quarantine for a while, so its builds get more room.
RSS_ROOM_KIB = (512 if os.environ.get("SANITIZED") == "1" else 64) * 1024


def holdings(pid):
    """(threads, open descriptors, child processes, resident KiB) of a process."""
    with open("/proc/%d/status" % pid) as f:
        status = dict(line.split(":", 1) for line in f)
    children = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    children += f.read().rsplit(")", 1)[1].split()[1] == str(pid)
            except OSError:
                pass
    return (int(status["Threads"]), len(os.listdir("/proc/%d/fd" % pid)), children,
            int(status["VmRSS"].split()[0]))


def processes_with(marker):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    if marker.encode() in f.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:
                pass
    return found


def exchange(port, data, timeout=10, half_close=False):
    """Sends raw bytes and reads until the service closes or `timeout`; returns what came
    and whether the connection was closed by the service (rather than timing out)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        got = b""
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                chunk = s.recv(65536)
                if not chunk:
                    return got, True
                got += chunk
        except socket.timeout:
            pass
        return got, False


def status_line(reply):
    return reply.split(b"\r\n", 1)[0].decode()


def request(body=b"{}", extra=b"", version=b"1.1"):
    return (b"POST " + PATH.encode() + b" HTTP/" + version + b"\r\nHost: x\r\nContent-Length: " +
            str(len(body)).encode() + b"\r\n" + extra + b"\r\n" + body)


class HostileCallers(unittest.TestCase):
    """The real bootstrap behind the service, attacked through its Invoke API: one environment,
    so that what a caller holds of it shows."""

    @classmethod
    def setUpClass(cls):
        cls.service = Service("--concurrency", "1")
        cls.port = int(cls.service.url.rsplit(":", 1)[1])
        invoke(cls.service.client(), {"Echo": "warm"})
        cls.baseline = holdings(cls.service.proc.pid)

    @classmethod
    def tearDownClass(cls):
        code = cls.service.stop()
        cls.service.__exit__()
        assert code == 0, code

    def assert_still_serving(self):
        _, body = invoke(self.service.client(), {"Echo": "still here"})
        self.assertEqual(body, b'"still here"')

    def assert_back_to_baseline(self):
        threads, fds, children, rss = holdings(self.service.proc.pid)
        deadline = time.monotonic() + 10
        while (threads > self.baseline[0] + 2 or fds > self.baseline[1] + 2) and time.monotonic() < deadline:
            time.sleep(0.1)
            threads, fds, children, rss = holdings(self.service.proc.pid)
        self.assertLessEqual(threads, self.baseline[0] + 2, "threads")
        self.assertLessEqual(fds, self.baseline[1] + 2, "descriptors")
        self.assertEqual(children, self.baseline[2], "child processes")
        self.assertLess(rss, self.baseline[3] + RSS_ROOM_KIB, "resident KiB")

    def test_framing_shapes(self):
        big = b"a" * (6291456 + 10)
        cases = [
            # (name, bytes, status line, whether the service must close the connection)
            ("two Content-Length values",
             b"POST " + PATH.encode() + b" HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}x",
             "HTTP/1.1 400 Bad Request", True),
            ("Content-Length beside chunked",
             b"POST " + PATH.encode() + b" HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"2\r\n{}\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request", True),
            ("unknown transfer coding",
             b"POST " + PATH.encode() + b" HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 400 Bad Request", True),
            ("Connection: close", request(extra=b"Connection: close\r\n"), "HTTP/1.1 200 OK", True),
            ("HTTP/1.0", request(version=b"1.0"), "HTTP/1.1 200 OK", True),
            ("wrong method", b"GET " + PATH.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
             False),
            ("unknown path", b"POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 404 Not Found",
             False),
            # RFC 9112 section 3.2: one Host, no more and no fewer.
            ("no Host", b"POST " + PATH.encode() + b" HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
             "HTTP/1.1 400 Bad Request", True),
            ("two Hosts", b"POST " + PATH.encode() + b" HTTP/1.1\r\nHost: a\r\nHost: b\r\nContent-Length: 2\r\n\r\n{}",
             "HTTP/1.1 400 Bad Request", True),
            ("two invocation types",
             request(extra=b"X-Amz-Invocation-Type: Event\r\nX-Amz-Invocation-Type: DryRun\r\n"),
             "HTTP/1.1 400 Bad Request", False),
            # Section 3.2.2: a server accepts the absolute form.
            ("absolute-form target",
             b"POST http://127.0.0.1" + PATH.encode() + b" HTTP/1.1\r\nHost: x\r\nContent-Length: 14\r\n"
             b"Connection: close\r\n\r\n{\"Echo\":\"abs\"}", "HTTP/1.1 200 OK", True),
            # An Event's limit is known from its head: 413 at once, no 100 Continue first.
            ("100-continue Event over its limit",
             b"POST " + PATH.encode() + b" HTTP/1.1\r\nHost: x\r\nX-Amz-Invocation-Type: Event\r\n"
             b"Content-Length: 2000000\r\nExpect: 100-continue\r\n\r\n", "HTTP/1.1 413 Content Too Large", True),
            # A chunked body is held to its request's own limit as it comes.
            ("chunked Event over its limit",
             b"POST " + PATH.encode() + b" HTTP/1.1\r\nHost: x\r\nX-Amz-Invocation-Type: Event\r\n"
             b"Transfer-Encoding: chunked\r\n\r\n" + b"%x\r\n" % 1100000 + b"a" * 1100000 + b"\r\n0\r\n\r\n",
             "HTTP/1.1 413 Content Too Large", True),
            ("chunked body over the limit",
             b"POST " + PATH.encode() + b" HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
             b"%x\r\n" % len(big) + big + b"\r\n0\r\n\r\n", "HTTP/1.1 413 Content Too Large", True),
            ("Content-Length over the limit, body sent", request(big), "HTTP/1.1 413 Content Too Large", False),
            ("100-continue over the limit, body held back",
             b"POST " + PATH.encode() + b" HTTP/1.1\r\nContent-Length: 7000000\r\nExpect: 100-continue\r\n\r\n",
             "HTTP/1.1 413 Content Too Large", True),
            ("malformed request line", b"POST  HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", True),
        ]
        for name, data, want, closes in cases:
            with self.subTest(name):
                reply, closed = exchange(self.port, data, timeout=3)
                self.assertEqual(status_line(reply), want)
                if name == "100-continue Event over its limit":
                    self.assertNotIn(b"100 Continue", reply)
                    self.assertIn(b"2000000 byte payload is too large for the Event invocation type", reply)
                if name == "absolute-form target":
                    self.assertTrue(reply.endswith(b'"abs"'), reply)
                self.assertIn(b"\r\nx-amzn-ErrorType: " if not want.endswith("OK") else b"\r\n", reply)
                self.assertEqual(closed, closes)
                if closes:
                    self.assertIn(b"\r\nConnection: close\r\n", reply)
        self.assert_still_serving()
        self.assert_back_to_baseline()

    def test_expect_100_continue_is_answered_before_the_body(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            body = json.dumps({"Echo": "e" * 2000000}).encode()
            s.sendall(b"POST " + PATH.encode() + b" HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\nExpect: 100-continue\r\n\r\n"
                      % len(body))
            s.settimeout(0.5)  # curl gives up waiting after 1 s
            self.assertEqual(s.recv(1024), b"HTTP/1.1 100 Continue\r\n\r\n")
            s.settimeout(10)
            s.sendall(body)
            reply = b""
            while not reply.endswith(b'e"'):
                reply += s.recv(1 << 20)
            self.assertEqual(status_line(reply), "HTTP/1.1 200 OK")

    def test_headers_forwarded_to_the_function_cannot_break_its_head(self):
        client = self.service.client()
        # Raw CR LF as JSON whitespace, and DEL inside a string: re-encoded, not passed on.
        for raw in (b"{\r\n\r\n}", b'{"custom":{"k":"\x7f"}}', b'{"env":{"a":"b"}}\r\n\r\nX-Injected: 1'):
            with self.subTest(raw=raw):
                context = base64.b64encode(raw).decode()
                if raw.endswith(b"1"):
                    with self.assertRaises(client.exceptions.InvalidRequestContentException):
                        client.invoke(FunctionName="function", Payload=b'{"Echo":"c"}', ClientContext=context)
                    continue
                reply = client.invoke(FunctionName="function", Payload=b'{"Echo":"c"}', ClientContext=context)
                self.assertNotIn("FunctionError", reply)
                self.assertEqual(reply["Payload"].read(), b'"c"')
        with self.assertRaises(client.exceptions.InvalidRequestContentException):
            client.invoke(FunctionName="function", Payload=b"{}", ClientContext="e30=" * 1000)
        # A trace id the function's runtime could not read back is refused up front.
        reply, _ = exchange(self.port, request(extra=b"X-Amzn-Trace-Id: " + b"t" * 65300 + b"\r\n"), timeout=3)
        self.assertEqual(status_line(reply), "HTTP/1.1 400 Bad Request")
        self.assertIn(b"InvalidParameterValueException", reply)
        reply, _ = exchange(self.port, request(extra=b"X-Amzn-Trace-Id: Root=1-" + b"t" * 2000 + b"\r\n"
                                               b"Connection: close\r\n"), timeout=3)
        self.assertEqual(status_line(reply), "HTTP/1.1 200 OK")
        self.assert_still_serving()

    def test_an_error_with_a_large_cause_reaches_the_caller(self):
        # The bootstrap sends its X-Ray cause header for a message of 100,000 bytes.
        reply, body = invoke(self.service.client(), {"ShouldFail": True, "Echo": "m" * 100000})
        self.assertEqual(reply["FunctionError"], "Unhandled")
        self.assertEqual(json.loads(body)["errorType"], "errorString")

    def test_empty_qualifier_is_not_the_function(self):
        # As the model has the name: a qualifier after the colon, or none.
        client = self.service.client()
        with self.assertRaises(botocore.exceptions.ClientError) as refused:
            client.invoke(FunctionName="function:", Payload=b"{}")
        self.assertEqual(refused.exception.response["Error"]["Code"], "ValidationException")

    def test_pipelined_requests_hold_memory_flat(self):
        body = json.dumps({"Echo": "p" * 1000000}).encode()
        one = (b"POST " + PATH.encode() + b" HTTP/1.1\r\nHost: x\r\nX-Amz-Invocation-Type: DryRun\r\n"
               b"Content-Length: %d\r\n\r\n"
               % len(body)) + body
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.sendall(one * 100)
            s.shutdown(socket.SHUT_WR)
            replies = b""
            while replies.count(b"HTTP/1.1 204 No Content") < 100:
                chunk = s.recv(65536)
                if not chunk:
                    break
                replies += chunk
        self.assertEqual(replies.count(b"HTTP/1.1 204 No Content"), 100)
        self.assert_back_to_baseline()

    def test_a_caller_that_does_not_read_holds_no_environment(self):
        # Answers go to the caller from the thread that takes them from the function, but
        # only what goes without waiting: a caller that sends and never reads must not keep
        # the environment from anyone else, and still gets every answer, whole and in order.
        # More than the connection's buffers hold, so answers stop fitting.
        echoes = ["%03d" % i + "r" * 40000 for i in range(400)]
        pipelined = b"".join(request(json.dumps({"Echo": e}).encode()) for e in echoes)
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            # Sent from a thread of its own: the service stops reading once it cannot answer.
            sender = threading.Thread(target=s.sendall, args=(pipelined,))
            sender.start()
            time.sleep(1)
            client = self.service.client()
            deadline = time.monotonic() + 10
            while True:
                try:
                    _, body = invoke(client, {"Echo": "meanwhile"})
                    break
                except client.exceptions.TooManyRequestsException:
                    self.assertLess(time.monotonic(), deadline, "the environment stayed taken")
                    time.sleep(0.05)
            self.assertEqual(body, b'"meanwhile"')
            # Read until every answer is whole, by its Content-Length: the last may be a 429.
            replies = b""
            answers = []
            while len(answers) < len(echoes):
                head_end = replies.find(b"\r\n\r\n")
                length = re.search(rb"Content-Length: (\d+)", replies[:head_end]) if head_end >= 0 else None
                if length and len(replies) >= head_end + 4 + int(length.group(1)):
                    end = head_end + 4 + int(length.group(1))
                    answers.append((replies[len(b"HTTP/1.1 "):head_end], replies[head_end + 4:end]))
                    replies = replies[end:]
                    continue
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                replies += chunk
            sender.join()
        self.assertEqual(len(answers), len(echoes))
        # The one environment may be taken by the other caller when one of these comes: a
        # few, or on a slow machine more, are refused as Lambda refuses them.
        for (head, body), echo in zip(answers, echoes):
            if head.startswith(b"429 "):
                self.assertIn(b"ReservedFunctionConcurrentInvocationLimitExceeded", body)
            else:
                self.assertEqual((head[:7], body), (b"200 OK\r", json.dumps(echo).encode()))
        self.assertGreater(sum(head.startswith(b"200 ") for head, _ in answers), len(echoes) // 2)
        self.assert_back_to_baseline()

    def test_idle_connections_hold_no_thread_and_deny_no_one(self):
        conns = []

        def open_idle(count):
            for i in range(count):
                conns.append(socket.create_connection(("127.0.0.1", self.port), timeout=5))
                if i % 2 == 0:  # half of them after a request, as kept-alive SDK connections are
                    conns[-1].sendall(request(extra=b"X-Amz-Invocation-Type: DryRun\r\n"))
                    self.assertEqual(status_line(conns[-1].recv(4096)), "HTTP/1.1 204 No Content")
            # Idle ones are given back to the loop once a worker's wait for their next request ends.
            deadline = time.monotonic() + 10
            while holdings(self.service.proc.pid)[0] > self.baseline[0] + 2 and time.monotonic() < deadline:
                time.sleep(0.1)
            return holdings(self.service.proc.pid)

        try:
            # The first thousand warm the workers' stacks and heaps; the next thousand show
            # what an idle connection itself holds, beyond its socket.
            _, fds_before, _, rss_before = open_idle(1000)
            threads, fds, _, rss = open_idle(1000)
            self.assertLessEqual(threads, self.baseline[0] + 2)
            # Counted from the first thousand, not from the class's baseline, which held the
            # warm-up client's connection: one that may close meanwhile on a slow machine.
            self.assertGreaterEqual(fds, fds_before + 1000)
            per_connection = (rss - rss_before) * 1024 / 1000
            # A receive buffer kept per idle connection would be 64 KiB each.
            self.assertLess(per_connection, 16384 if os.environ.get("SANITIZED") != "1" else 65536)
            started = time.monotonic()
            _, body = invoke(self.service.client(), {"Echo": "among the idle"})
            self.assertEqual(body, b'"among the idle"')
            # Not left in the backlog until an idle one closes (60 s).
            self.assertLess(time.monotonic() - started, 5)
            print("\n2000 idle connections: %.0f bytes each; an invocation among them took %.0f ms"
                  % (per_connection, 1000 * (time.monotonic() - started)))
        finally:
            for c in conns:
                c.close()
        self.assert_still_serving()
        self.assert_back_to_baseline()

    def test_callers_that_trickle_run_out_of_time(self):
        # One byte every 2 s, well inside each 30-s wait: the whole head has 30 s, a body 30 s
        # and a second for each 64 KiB it announces. Both trickle at once.
        head = b"POST " + PATH.encode() + b" HTTP/1.1\r\nHost: x\r\nX-Padding: " + b"p" * 40
        body_head = b"POST " + PATH.encode() + b" HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"

        def trickle(at_once, trickled):
            with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                s.sendall(at_once)
                started = time.monotonic()
                for byte in trickled:
                    try:
                        s.sendall(bytes([byte]))
                    except OSError:
                        break
                    s.settimeout(2)
                    try:
                        return s.recv(4096), time.monotonic() - started
                    except socket.timeout:
                        continue
                return b"", time.monotonic() - started
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            heads = pool.submit(trickle, b"", head)
            bodies = pool.submit(trickle, body_head, b"b" * 100)
            for future, said in ((heads, b"the request head did not come in time"),
                                 (bodies, b"the request body did not come in time")):
                reply, took = future.result()
                self.assertEqual(status_line(reply), "HTTP/1.1 408 Request Timeout")
                self.assertIn(said, reply)
                self.assertLess(took, 40)
        self.assert_still_serving()
        self.assert_back_to_baseline()


def big_package(path, padding_mib):
    """A zip of the scripted function and `padding_mib` MiB that do not compress."""
    with zipfile.ZipFile(path, "w") as z:
        entry = zipfile.ZipInfo("bootstrap")
        entry.external_attr = 0o100755 << 16
        z.writestr(entry, "#!/bin/sh\nexec /usr/bin/python3 %s\n" % SCRIPTED)
        z.writestr("padding", os.urandom(padding_mib << 20))
    return path


class UnreadAnswers(unittest.TestCase):
    """Callers that pipeline requests and read none of the answers: a connection holds one
    answer for its caller, and a package goes from its file, never whole in memory."""

    def test_callers_that_do_not_read_hold_one_answer_each(self):
        with tempfile.TemporaryDirectory() as tmp:
            packages = os.path.join(tmp, "packages")
            os.mkdir(packages)
            zip_path = big_package(os.path.join(tmp, "big.zip"), 53)
            large = big_package(os.path.join(packages, "large.zip"), 100)
            with Service("--zip", zip_path, "--packages", packages, "--memory", "1024") as s:
                port = int(s.url.rsplit(":", 1)[1])
                client = s.client()
                invoke(client, {"echo": "warm"})
                before = holdings(s.proc.pid)[3]
                get = b"GET /local-lambda/code/function HTTP/1.1\r\nHost: x\r\n\r\n"
                one_mb = request(json.dumps({"pad": "p" * (1 << 20)}).encode())

                def send(sock, data):
                    try:
                        sock.sendall(data)
                    except OSError:
                        pass  # closed by the test once it has looked

                downloads = socket.create_connection(("127.0.0.1", port), timeout=60)
                invokes = socket.create_connection(("127.0.0.1", port), timeout=60)
                senders = [threading.Thread(target=send, args=(downloads, get * 30)),
                           threading.Thread(target=send, args=(invokes, one_mb * 300))]
                try:
                    for t in senders:
                        t.start()
                    time.sleep(3)
                    held = holdings(s.proc.pid)[3] - before
                    print("\n30 unread downloads of a 53 MiB package and 300 unread 1 MiB invokes: %.1f MiB more"
                          % (held / 1024))
                    self.assertLess(held, RSS_ROOM_KIB + 16 * 1024, "resident KiB")
                    # The service serves others meanwhile.
                    _, body = invoke(client, {"echo": "meanwhile"})
                    self.assertEqual(json.loads(body), {"echo": "meanwhile"})
                finally:
                    for c in (downloads, invokes):
                        c.shutdown(socket.SHUT_RDWR)
                        c.close()
                    for t in senders:
                        t.join(timeout=30)
                # Any package the service took can be downloaded, whole, at Code.Location.
                client.create_function(FunctionName="large", Role="arn:aws:iam::000000000000:role/r",
                                       Code={"S3Bucket": "local-lambda", "S3Key": "large.zip"})
                for name, path in (("function", zip_path), ("large", large)):
                    location = client.get_function(FunctionName=name)["Code"]["Location"]
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                    conn.request("GET", location.split(str(port), 1)[1])
                    reply = conn.getresponse()
                    digest = hashlib.sha256()
                    while chunk := reply.read(1 << 20):
                        digest.update(chunk)
                    self.assertEqual((reply.status, digest.hexdigest()),
                                     (200, hashlib.sha256(open(path, "rb").read()).hexdigest()), name)
                    conn.close()


class LongTimeLimits(unittest.TestCase):
    def test_an_answered_invocation_holds_nothing_until_its_limit(self):
        # At Lambda's longest limit, what an invocation held (its payload and its answer, a
        # megabyte each here) goes with its answer, not 15 minutes later.
        echo = "a" * (1 << 20)
        body = json.dumps({"Echo": echo}).encode()
        # Memory to spare for a sanitized function's copies of a megabyte.
        with Service("--timeout", "900", "--memory", "2048") as service:
            port = int(service.url.rsplit(":", 1)[1])
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)

            def call():
                conn.request("POST", PATH, body)
                answer = conn.getresponse().read()
                self.assertEqual(len(answer), len(echo) + 2, answer[:200])

            for _ in range(20):
                call()
            before = holdings(service.proc.pid)[3]
            for _ in range(400):
                call()
            conn.close()
            self.assertLess(holdings(service.proc.pid)[3], before + RSS_ROOM_KIB, "resident KiB")


def served_again(port, timeout):
    """Whether a new caller is answered within `timeout`, asking again as it would."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        reply, _ = exchange(port, request(json.dumps({"Echo": "after"}).encode(), extra=b"Connection: close\r\n"))
        if reply.endswith(b'"after"'):
            return True
        time.sleep(0.1)
    return False


def sockets_of(pid):
    """How many sockets the process holds."""
    fds = "/proc/%d/fd" % pid
    count = 0
    for fd in os.listdir(fds):
        try:
            count += os.readlink(os.path.join(fds, fd)).startswith("socket:")
        except OSError:
            pass  # closed meanwhile
    return count


def cpu_seconds(pid):
    """User and system time a process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class PastTheConnectionBound(unittest.TestCase):
    # A descriptor limit of 400 leaves room for 400 - 256 - 16 = 128 connections.
    BOUND = 128

    def test_idle_callers_give_way_and_busy_ones_refuse(self):
        with Service(fd_limit=400) as s:
            port = int(s.url.rsplit(":", 1)[1])
            idle = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(self.BOUND)]
            # The first one has waited longest; then one that has been served and waits again.
            idle[1].sendall(request(extra=b"X-Amz-Invocation-Type: DryRun\r\n"))
            self.assertEqual(status_line(idle[1].recv(4096)), "HTTP/1.1 204 No Content")
            busy, new = [], []
            try:
                # New callers are served, each in the place of the idlest, oldest first.
                for i in range(3):
                    new.append(socket.create_connection(("127.0.0.1", port), timeout=5))
                    new[-1].sendall(request(json.dumps({"Echo": "new %d" % i}).encode()))
                    self.assertTrue(new[-1].recv(4096).endswith(b'"new %d"' % i))
                for c in (idle[0], idle[2], idle[3]):
                    c.settimeout(5)
                    self.assertEqual(c.recv(4096), b"", "closed for a new caller")
                idle[4].sendall(request(json.dumps({"Echo": "kept"}).encode()))
                self.assertTrue(idle[4].recv(4096).endswith(b'"kept"'))
                # Every caller so far hangs up, and the service lets them all go before the
                # next ones come: else those it has yet to close are places past the bound.
                held = sockets_of(s.proc.pid)
                for c in idle + new:
                    c.close()
                deadline = time.monotonic() + 20
                while sockets_of(s.proc.pid) > held - self.BOUND and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertLessEqual(sockets_of(s.proc.pid), held - self.BOUND)
                # With every connection in the middle of a request, a new caller is refused. Each
                # head asks to continue, so its answer says the service has read it.
                busy = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(self.BOUND)]
                for c in busy:
                    c.sendall(b"POST " + PATH.encode() + b" HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n"
                              b"Expect: 100-continue\r\n\r\n")
                for c in busy:
                    self.assertEqual(c.recv(4096), b"HTTP/1.1 100 Continue\r\n\r\n")
                for _ in range(5):
                    reply, closed = exchange(port, request(), timeout=5)
                    self.assertEqual(status_line(reply), "HTTP/1.1 429 Too Many Requests")
                    self.assertIn(b"TooManyRequestsException", reply)
                    self.assertTrue(closed)
                # One of them finishes its request and is answered as usual.
                busy[0].sendall(json.dumps({"Echo": "held"}).encode())
                self.assertTrue(busy[0].recv(4096).endswith(b'"held"'))
            finally:
                for c in idle + busy + new:
                    c.close()
            self.assertTrue(served_again(port, 5))

    def test_out_of_descriptors_it_waits_rather_than_spins(self):
        # 64 descriptors: the service's own and a few callers' use them up, and callers
        # refused meanwhile linger on the rest.
        with Service(fd_limit=64) as s:
            port = int(s.url.rsplit(":", 1)[1])
            conns = []
            try:
                for _ in range(100):
                    c = socket.create_connection(("127.0.0.1", port), timeout=5)
                    c.sendall(b"POST " + PATH.encode() + b" HTTP/1.1\r\nHost: x\r\n")
                    conns.append(c)
                s.wait_for_line(r"^local-lambda: out of file descriptors: new callers wait in the backlog")
                before = cpu_seconds(s.proc.pid)
                time.sleep(3)
                used = cpu_seconds(s.proc.pid) - before
                print("\nout of descriptors with 100 callers: %.2f s of CPU in 3 s" % used)
                self.assertLess(used, 0.5)
            finally:
                for c in conns:
                    c.close()
            self.assertEqual(sum("out of file descriptors" in line for line in s.lines), 1, s.lines)
            self.assertTrue(served_again(port, 10))


class MisbehavingFunctions(unittest.TestCase):
    def test_no_process_of_an_environment_survives(self):
        # A timeout, a runtime exit, and the service's stop, each with a child of the
        # function's that shares its log.
        for name, args, payload in (("timeout", ["--timeout", "1"], {"sleep": 30}),
                                    ("runtime exit", [], {"exit": 2}),
                                    ("stop", [], None)):
            with self.subTest(name):
                marker = "local-lambda-test-%s-%d" % (name.replace(" ", "-"), os.getpid())
                s = Service(*args, command=[SCRIPTED])
                try:
                    invoke(s.client(), {"spawn": marker})
                    self.assertEqual(len(processes_with(marker)), 1)
                    if payload is not None:
                        invoke(s.client(), payload)
                        deadline = time.monotonic() + 5
                        while processes_with(marker) and time.monotonic() < deadline:
                            time.sleep(0.05)
                        self.assertEqual(processes_with(marker), [], "outlived its environment")
                        invoke(s.client(), {"echo": 1})
                    started = time.monotonic()
                    self.assertEqual(s.stop(signal.SIGTERM), 0)
                    self.assertLess(time.monotonic() - started, 5, "stopping waited on a stray process")
                    self.assertEqual(processes_with(marker), [], "outlived the service")
                finally:
                    s.__exit__()

    def test_a_runtime_that_reconnects_for_every_request_leaves_nothing_behind(self):
        # The scripted function opens a new connection for each Runtime API request.
        with Service(command=[SCRIPTED]) as s:
            client = s.client()
            for _ in range(20):
                invoke(client, {"echo": 1})
            before = holdings(s.proc.pid)
            for _ in range(300):
                invoke(client, {"echo": 1})
            after = holdings(s.proc.pid)
            self.assertLessEqual(after[0], before[0] + 2, "threads")
            self.assertLessEqual(after[1], before[1] + 2, "descriptors")
            # A thread that has ended but is not joined keeps its stack: only memory shows it.
            # AddressSanitizer's quarantine holds freed memory longer than this test runs.
            if os.environ.get("SANITIZED") != "1":
                self.assertLess(after[3], before[3] + 4096, "resident KiB")

    def test_only_the_environments_own_processes_reach_its_runtime_api(self):
        with tempfile.TemporaryDirectory() as tmp:
            # The runtime as a child of the bootstrap, in its process group, as a shell
            # script that does not exec starts it.
            wrapper = os.path.join(tmp, "bootstrap")
            with open(wrapper, "w") as f:
                f.write("#!/bin/sh\n/usr/bin/python3 %s\n" % SCRIPTED)
            os.chmod(wrapper, 0o755)
            for command in ([SCRIPTED], [wrapper]):
                with self.subTest(command=command), Service(command=command) as s:
                    client = s.client()
                    _, body = invoke(client, {"env": True})
                    api = json.loads(body)["env"]["AWS_LAMBDA_RUNTIME_API"]
                    host, port = api.split(":")
                    # A stranger that asks for the next invocation is cut off, not served.
                    with socket.create_connection((host, int(port)), timeout=5) as stranger:
                        stranger.sendall(b"GET /2018-06-01/runtime/invocation/next HTTP/1.1\r\nHost: x\r\n\r\n")
                        try:
                            self.assertEqual(stranger.recv(4096), b"")
                        except ConnectionResetError:
                            pass  # closed with the request unread
                        s.wait_for_line(r"^local-lambda: refused a Runtime API connection from 127\.0\.0\.1:%d, "
                                        r"which no process of the environment holds$" % stranger.getsockname()[1])
                    # The caller's invocation reaches the function, not the stranger.
                    _, body = invoke(client, {"echo": "mine"})
                    self.assertEqual(json.loads(body), {"echo": "mine"})

    def test_a_second_answer_is_an_invalid_state_transition(self):
        with Service(command=[SCRIPTED]) as s:
            _, body = invoke(s.client(), {"twice": True})
            self.assertEqual(body, b'"first"')
            s.wait_for_line(r"second answer refused with 403 InvalidStateTransition")

    def test_a_cause_header_near_a_megabyte_is_taken(self):
        with Service(command=[SCRIPTED]) as s:
            reply, body = invoke(s.client(), {"cause": 1000000})
            self.assertEqual(reply["FunctionError"], "Unhandled")
            self.assertEqual(json.loads(body), {"errorMessage": "big cause", "errorType": "Test"})

    def test_stopping_refuses_new_callers_and_answers_running_ones(self):
        s = Service("--timeout", "30", command=[SCRIPTED])
        port = int(s.url.rsplit(":", 1)[1])
        try:
            invoke(s.client(), {"echo": 0})
            with socket.create_connection(("127.0.0.1", port), timeout=20) as running:
                running.sendall(request(json.dumps({"sleep": 20}).encode()))
                deadline = time.monotonic() + 10
                while sum(line.startswith("START") for line in s.lines) < 2 and time.monotonic() < deadline:
                    time.sleep(0.02)
                s.proc.send_signal(signal.SIGTERM)
                time.sleep(0.3)
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", port), timeout=2)
                reply = b""
                while b"\r\n\r\n" not in reply or not reply.endswith(b"}"):
                    chunk = running.recv(65536)
                    if not chunk:
                        break
                    reply += chunk
            self.assertEqual(status_line(reply), "HTTP/1.1 503 Service Unavailable")
            self.assertIn(b"x-amzn-ErrorType: ServiceException", reply)
            # Under the invocation's own request id, said as the service's fault.
            request_id = re.search(rb"x-amzn-RequestId: (\S+)\r\n", reply).group(1).decode()
            self.assertIn(b'"Type":"Service"', reply)
            self.assertEqual(s.proc.wait(timeout=15), 0)
            s.wait_for_line(r"^local-lambda: stopped before RequestId: %s ended$" % request_id)
            self.assertTrue(any(re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z local-lambda: stopped before", line)
                                for line in s.raw_lines), "the service's own lines carry the time")
        finally:
            s.__exit__()


if __name__ == "__main__":
    unittest.main(verbosity=2)
