"""local-lambda as its users meet it: started as a process, called through a real AWS SDK
client and with curl, over 127.0.0.1 only, each case bounded in time.

Environment: LOCAL_LAMBDA (the executable), SCRIPTED_FUNCTION (tests/functions/scripted.py),
PROJECT_ROOT (for the README's run command).
"""
import base64
import collections
import concurrent.futures
import ctypes
import http.client
import json
import math
import os
import re
import resource
import shlex
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import zipfile

try:
    import boto3
    import botocore.config
    import botocore.exceptions
except ImportError:  # say which package, rather than skip
    raise SystemExit("local_lambda_test needs boto3: apt-get install python3-boto3")

LOCAL_LAMBDA = os.environ["LOCAL_LAMBDA"]
SCRIPTED = os.environ["SCRIPTED_FUNCTION"]
PROJECT_ROOT = os.environ.get("PROJECT_ROOT", "")


PR_SET_PDEATHSIG = 1  # <linux/prctl.h>

# The time the service's own lines carry before them, left out of `lines` (kept in `raw_lines`).
STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (?=local-lambda: )")


class Service:
    """A running local-lambda; its standard error is collected line by line."""

    def __init__(self, *args, command=None, env=None, data=None, kept_data=True, fd_limit=None, cwd=None):
        # A data folder the test can look into, or (kept_data=False) none given, so the
        # service makes one of its own.
        in_args = args[list(args).index("--data") + 1] if "--data" in args else None
        self._tmp = None if data or in_args or not kept_data else tempfile.TemporaryDirectory()
        self.data = data or in_args or (self._tmp.name if self._tmp else None)
        pass_data = ["--data", self.data] if self.data and not in_args else []
        argv = [LOCAL_LAMBDA, "--listen", "127.0.0.1:0", *pass_data, *args]
        if command:
            argv += ["--", *command]
        def before_exec():
            # A test killed by its time limit takes its service with it (the service
            # takes its functions); else a stray service outlives the run.
            ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
            if fd_limit:
                resource.setrlimit(resource.RLIMIT_NOFILE, (fd_limit, fd_limit))
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                                     preexec_fn=before_exec, cwd=cwd)
        self.lines = []
        self.raw_lines = []
        self.banner = []
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("local-lambda ended early: " + self.proc.stderr.read())
            self.banner.append(line.rstrip("\n"))
            if "try: curl" in line:
                break
        self.url = re.search(r"Invoke API on (http://\S+)", "\n".join(self.banner)).group(1)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.raw_lines.append(line.rstrip("\n"))
            self.lines.append(STAMP.sub("", self.raw_lines[-1]))

    def client(self, config=None):
        base = botocore.config.Config(retries={"total_max_attempts": 1}, connect_timeout=5, read_timeout=30)
        return boto3.client(
            "lambda", endpoint_url=self.url, region_name="us-east-1",
            aws_access_key_id="test", aws_secret_access_key="test",
            config=base.merge(config) if config else base)

    def wait_for_line(self, pattern, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in list(self.lines):
                if re.search(pattern, line):
                    return line
            time.sleep(0.02)
        raise AssertionError("no log line matching %r in:\n%s" % (pattern, "\n".join(self.lines)))

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            # What each thread of the service and of its children waits in, for the failure.
            waits = describe_waits(self.proc.pid)
            self.proc.kill()
            raise AssertionError("local-lambda did not stop within 15 s; its threads and children:\n%s\nlog:\n%s"
                                 % (waits, "\n".join(self.lines)))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        self._reader.join(timeout=5)
        if self._tmp:
            self._tmp.cleanup()
        # A sanitizer's report, from the service or a function, fails the test that made it.
        reports = [line for line in self.lines if "Sanitizer" in line or "runtime error:" in line]
        assert not reports, "\n".join(self.lines)


def describe_waits(pid):
    """Each thread of `pid` and of its children: its state, kernel wait channel and system call."""
    def read(path):
        try:
            with open(path) as f:
                return f.read().strip()
        except OSError:
            return "?"

    pids = [pid] + [int(p) for p in os.listdir("/proc") if p.isdigit()
                    and read("/proc/%s/stat" % p).rsplit(")", 1)[-1].split()[1:2] == [str(pid)]]
    out = []
    for p in pids:
        for tid in sorted(os.listdir("/proc/%d/task" % p) if os.path.isdir("/proc/%d/task" % p) else []):
            task = "/proc/%d/task/%s" % (p, tid)
            fields = read(task + "/stat").rsplit(")", 1)[-1].split() + ["?"] * 3
            out.append("%d/%s %s %s pgid=%s wchan=%s syscall=%s" % (p, tid, read(task + "/comm"), fields[0], fields[2],
                                                                  read(task + "/wchan"), read(task + "/syscall")[:40]))
    return "\n".join(out)


def write_script(folder, name, content, mode=0o755):
    """A file of `content` (bytes or text) in `folder`, with `mode`; its path."""
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(content if isinstance(content, bytes) else content.encode())
    os.chmod(path, mode)
    return path


def invoke(client, payload, **kwargs):
    reply = client.invoke(FunctionName="function", Payload=json.dumps(payload, separators=(",", ":")).encode(), **kwargs)
    body = reply["Payload"].read()
    return reply, body


class WithTheBootstrap(unittest.TestCase):
    """The real function, through boto3."""

    @classmethod
    def setUpClass(cls):
        cls.service = Service()
        cls.client = cls.service.client()

    @classmethod
    def tearDownClass(cls):
        code = cls.service.stop()
        cls.service.__exit__()
        assert code == 0, code

    def test_success(self):
        reply, body = invoke(self.client, {"Echo": "hi <&>"})
        self.assertEqual(reply["StatusCode"], 200)
        self.assertEqual(body, b'"hi <&>"')
        self.assertEqual(reply["ExecutedVersion"], "$LATEST")
        self.assertNotIn("FunctionError", reply)

    def test_function_error_and_log_tail(self):
        reply, body = invoke(self.client, {"ShouldFail": True, "Echo": "x"}, LogType="Tail")
        self.assertEqual(reply["FunctionError"], "Unhandled")
        self.assertEqual(json.loads(body), {"errorMessage": 'Failed to handle &main.Event{ShouldFail:true, Echo:"x"}',
                                            "errorType": "errorString"})
        request_id = reply["ResponseMetadata"]["RequestId"]
        tail = base64.b64decode(reply["LogResult"]).decode()
        self.assertIn("START RequestId: %s Version: $LATEST" % request_id, tail)
        self.assertIn('"errorType":"errorString"', tail)
        self.assertIn("END RequestId: %s" % request_id, tail)
        self.assertRegex(tail, r"REPORT RequestId: %s\tDuration: [\d.]+ ms\tBilled Duration: \d+ ms\t"
                               r"Memory Size: 128 MB\tMax Memory Used: \d+ MB" % request_id)

    def test_cold_start_lines_and_billing(self):
        with Service() as s:
            reply, _ = invoke(s.client(), {"Echo": "cold"})
            request_id = reply["ResponseMetadata"]["RequestId"]
            report = s.wait_for_line(r"^REPORT RequestId: %s" % request_id)
            lines = [l for l in s.lines if not l.startswith("local-lambda:")]
            self.assertRegex(lines[0], r"^INIT_START Runtime Version: provided:al2023\.\S+\t"
                                       r"Runtime Version ARN: arn:aws:lambda:us-east-1::runtime:\S+$")
            self.assertEqual(lines[1], "START RequestId: %s Version: $LATEST" % request_id)
            # A custom runtime's init is billed with the invocation that waited for it.
            duration, billed, init = (float(re.search(r"\b%s: ([\d.]+) ms" % field, report).group(1))
                                      for field in ("Duration", "Billed Duration", "Init Duration"))
            # From the printed durations, rounded to hundredths: the sum may land either side
            # of a whole millisecond.
            self.assertIn(billed, {max(1, math.ceil(duration + init - 0.01)), max(1, math.ceil(duration + init + 0.01))},
                          report)
            reply, _ = invoke(s.client(), {"Echo": "warm"})
            warm = s.wait_for_line(r"^REPORT RequestId: %s" % reply["ResponseMetadata"]["RequestId"])
            self.assertNotIn("Init Duration", warm)
            self.assertEqual(sum(l.startswith("INIT_START") for l in s.lines), 1)

    def test_nil_event(self):
        reply, body = invoke(self.client, None)
        self.assertEqual(reply["FunctionError"], "Unhandled")
        self.assertEqual(json.loads(body), {"errorMessage": "received nil event", "errorType": "errorString"})

    def test_event_and_dry_run(self):
        reply = self.client.invoke(FunctionName="function", InvocationType="Event", Payload=b'{"Echo":"later"}')
        self.assertEqual(reply["StatusCode"], 202)
        self.service.wait_for_line(r"END RequestId: %s" % reply["ResponseMetadata"]["RequestId"])
        reply = self.client.invoke(FunctionName="function", InvocationType="DryRun", Payload=b"{}")
        self.assertEqual(reply["StatusCode"], 204)

    def test_names_and_qualifiers(self):
        for name in ("function", "function:$LATEST", "000000000000:function:function",
                     "arn:aws:lambda:us-east-1:000000000000:function:function:$LATEST"):
            reply = self.client.invoke(FunctionName=name, Payload=b'{"Echo":"n"}')
            self.assertEqual(reply["Payload"].read(), b'"n"', name)
        with self.assertRaises(self.client.exceptions.ResourceNotFoundException):
            self.client.invoke(FunctionName="other", Payload=b"{}")
        with self.assertRaises(self.client.exceptions.ResourceNotFoundException):
            self.client.invoke(FunctionName="function", Qualifier="7", Payload=b"{}")

    def test_service_errors(self):
        """Each as Lambda answers it: code, message, status, a request id, and the reason."""
        too_large = "RequestEntityTooLargeException"
        cases = [
            ("sync payload over 6291456 bytes", dict(Payload=b'"' + b"a" * 6291456 + b'"'), too_large, 413,
             "Request must be smaller than 6291456 bytes for the InvokeFunction operation"),
            ("event payload over 1048576 bytes", dict(InvocationType="Event", Payload=b'"' + b"a" * 1048576 + b'"'),
             too_large, 413, "1048578 byte payload is too large for the Event invocation type (limit 1048576 bytes)"),
            ("payload that is not JSON", dict(Payload=b"{not json"), "InvalidRequestContentException", 400,
             "Could not parse request body into json: invalid character 'n' looking for beginning of object key string"),
            ("unknown function", dict(FunctionName="nosuch", Payload=b"{}"), "ResourceNotFoundException", 404,
             "Function not found: arn:aws:lambda:us-east-1:000000000000:function:nosuch"),
            ("unknown qualifier", dict(Qualifier="7", Payload=b"{}"), "ResourceNotFoundException", 404,
             "Function not found: arn:aws:lambda:us-east-1:000000000000:function:function:7"),
        ]
        for name, args, code, status, message in cases:
            with self.subTest(name):
                args.setdefault("FunctionName", "function")
                with self.assertRaises(botocore.exceptions.ClientError) as raised:
                    self.client.invoke(**args)
                error = raised.exception.response
                self.assertEqual(error["Error"]["Code"], code)
                self.assertEqual(error["Error"]["Message"], message)
                self.assertEqual(error["ResponseMetadata"]["HTTPStatusCode"], status)
                self.assertRegex(error["ResponseMetadata"]["RequestId"] or "", r"^[0-9a-f-]{36}$")
        # Just under the Event limit is taken.
        reply = self.client.invoke(FunctionName="function", InvocationType="Event",
                                   Payload=b'"' + b"a" * (1048576 - 2) + b'"')
        self.assertEqual(reply["StatusCode"], 202)
        # It runs in the one environment: the next test must find it free again.
        self.service.wait_for_line(r"^END RequestId: %s" % reply["ResponseMetadata"]["RequestId"])

    def test_largest_payload_round_trips(self):
        echo = "a" * (6291456 - len('{"Echo":""}'))
        reply, body = invoke(self.client, {"Echo": echo})
        self.assertEqual(len(body), len(echo) + 2)


class ManyAtOnce(unittest.TestCase):
    def test_every_invocation_is_delivered_and_answered_once(self):
        # Eight environments kept busy by a client each, with keep-alive connections: an
        # environment's runtime that answers and asks again before its invocation's thread
        # comes back must not be handed that invocation a second time.
        clients, each = 8, 300
        with Service("--concurrency", str(clients)) as s:
            host, port = re.match(r"http://([^:]+):(\d+)", s.url).groups()
            wrong = []

            def run(c):
                conn = http.client.HTTPConnection(host, int(port), timeout=10)
                for i in range(each):
                    echo = "%d-%d" % (c, i)
                    conn.request("POST", "/2015-03-31/functions/function/invocations", body=json.dumps({"Echo": echo}))
                    reply = conn.getresponse()
                    body = reply.read()
                    if reply.status != 200 or body != json.dumps(echo).encode():
                        wrong.append((echo, reply.status, body[:200]))
                conn.close()

            threads = [threading.Thread(target=run, args=(c,)) for c in range(clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=120)
            self.assertEqual(wrong, [])
            s.wait_for_line(r"^REPORT RequestId: ", timeout=5)
            time.sleep(0.2)
            starts = collections.Counter(line.split()[2] for line in s.lines if line.startswith("START RequestId: "))
            self.assertEqual(len(starts), clients * each)
            self.assertEqual([i for i, n in starts.items() if n != 1], [])


    def test_more_callers_than_environments_get_answers_or_429(self):
        # 64 callers on 8 environments: each invocation is answered, or refused at once as
        # Lambda refuses one past the reserved concurrency; none waits out its time.
        callers, each = 64, 20
        with Service("--concurrency", "8") as s:
            host, port = re.match(r"http://([^:]+):(\d+)", s.url).groups()
            statuses = collections.Counter()
            lock = threading.Lock()

            def run(c):
                conn = http.client.HTTPConnection(host, int(port), timeout=30)
                for i in range(each):
                    echo = "%d-%d" % (c, i)
                    try:
                        conn.request("POST", "/2015-03-31/functions/function/invocations", body=json.dumps({"Echo": echo}))
                        reply = conn.getresponse()
                        body = reply.read()
                        ok = reply.status == 200 and body == json.dumps(echo).encode()
                        refused = reply.status == 429 and b"ReservedFunctionConcurrentInvocationLimitExceeded" in body
                        outcome = "answered" if ok else "refused" if refused else "wrong %d" % reply.status
                    except (OSError, http.client.HTTPException) as e:
                        outcome = type(e).__name__
                        conn = http.client.HTTPConnection(host, int(port), timeout=30)
                    with lock:
                        statuses[outcome] += 1
                conn.close()

            threads = [threading.Thread(target=run, args=(c,)) for c in range(callers)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=120)
            self.assertEqual(set(statuses) - {"answered", "refused"}, set(), statuses)
            self.assertEqual(sum(statuses.values()), callers * each)
            self.assertGreater(statuses["answered"], 0)

    def test_without_reserved_concurrency_a_function_scales_to_the_accounts(self):
        # Overlapping invocations each get an environment, as on Lambda, up to the account's
        # concurrency; reserved concurrency caps them, and gone again, they scale again.
        def overlapping(client, n, name="function"):
            with concurrent.futures.ThreadPoolExecutor(n) as pool:
                futures = [pool.submit(client.invoke, FunctionName=name, Payload=b'{"sleep":0.5}') for _ in range(n)]
                outcomes = collections.Counter()
                for future in futures:
                    try:
                        reply = future.result(timeout=30)
                        outcomes["ran" if "FunctionError" not in reply else "failed"] += 1
                    except client.exceptions.TooManyRequestsException as refused:
                        outcomes[refused.response.get("Reason", "429")] += 1
                return outcomes

        with Service("--account-concurrency", "3", command=[SCRIPTED]) as s:
            c = s.client()
            self.assertEqual(overlapping(c, 3), {"ran": 3})
            self.assertEqual(overlapping(c, 4), {"ran": 3, "ConcurrentInvocationLimitExceeded": 1})
            self.assertIn("scales to 3 at once", "\n".join(s.banner))
            c.put_function_concurrency(FunctionName="function", ReservedConcurrentExecutions=1)
            self.assertEqual(overlapping(c, 2), {"ran": 1, "ReservedFunctionConcurrentInvocationLimitExceeded": 1})
            c.delete_function_concurrency(FunctionName="function")
            self.assertEqual(overlapping(c, 3), {"ran": 3})
        with Service("--concurrency", "2", command=[SCRIPTED]) as s:
            c = s.client()
            self.assertEqual(c.get_function_concurrency(FunctionName="function")["ReservedConcurrentExecutions"], 2)
            self.assertEqual(overlapping(c, 3), {"ran": 2, "ReservedFunctionConcurrentInvocationLimitExceeded": 1})

    def test_an_answered_caller_is_not_refused_while_its_environment_finishes(self):
        # At concurrency 1 a caller answered at once may ask again, on a new connection,
        # before its environment is free: the service waits for it rather than answer 429.
        with Service("--concurrency", "1") as s:
            host, port = re.match(r"http://([^:]+):(\d+)", s.url).groups()
            statuses = collections.Counter()
            for i in range(300):
                conn = http.client.HTTPConnection(host, int(port), timeout=10)
                conn.request("POST", "/2015-03-31/functions/function/invocations", body=json.dumps({"Echo": str(i)}))
                reply = conn.getresponse()
                reply.read()
                statuses[reply.status] += 1
                conn.close()
            self.assertEqual(statuses, {200: 300})


class RawPayloads(unittest.TestCase):
    def test_the_function_decodes_what_came(self):
        with Service("--raw-payloads") as s:
            client = s.client()
            for payload, error in ((b"", {"errorMessage": "EOF", "errorType": "errorString"}),
                                   (b'{"Echo":"x"', {"errorMessage": "unexpected EOF", "errorType": "errorString"}),
                                   (b"{x", {"errorMessage": "invalid character 'x' looking for beginning of object key string",
                                            "errorType": "SyntaxError"})):
                reply = client.invoke(FunctionName="function", Payload=payload)
                self.assertEqual(reply["FunctionError"], "Unhandled", payload)
                self.assertEqual(json.loads(reply["Payload"].read()), error)
        with Service() as s:
            reply = s.client().invoke(FunctionName="function", Payload=b"")
            self.assertEqual(reply["Payload"].read(), b'""')  # {} decodes to an empty Echo


class WithScriptedFunctions(unittest.TestCase):
    """Failures of the function, with a small function of the test's own as the command."""

    def test_timeout_replaces_the_environment(self):
        with Service("--timeout", "1", command=[SCRIPTED]) as s:
            client = s.client()
            reply, body = invoke(client, {"sleep": 5})
            request_id = reply["ResponseMetadata"]["RequestId"]
            self.assertEqual(reply["FunctionError"], "Unhandled")
            self.assertEqual(json.loads(body), {
                "errorMessage": "RequestId: %s Error: Task timed out after 1.00 seconds" % request_id,
                "errorType": "Sandbox.Timedout"})
            reply, body = invoke(client, {"echo": "after"})
            self.assertEqual(json.loads(body), {"echo": "after"})
            # A fresh environment: the second invocation reports a cold start too.
            s.wait_for_line(r"REPORT RequestId: %s\t.*\tInit Duration: " % reply["ResponseMetadata"]["RequestId"])

    def test_runtime_that_stops_reading_still_times_out(self):
        with Service("--timeout", "1", command=[SCRIPTED]) as s:
            client = s.client()
            invoke(client, {"echo": 0})
            pid = int(re.match(r"pid (\d+) ready", s.wait_for_line(r"pid \d+ ready")).group(1))
            os.kill(pid, signal.SIGSTOP)  # it will not read the next invocation's 6 MB
            reply, body = invoke(client, {"echo": "a" * 6000000})
            self.assertEqual(json.loads(body)["errorType"], "Sandbox.Timedout")
            _, body = invoke(client, {"echo": "after"})
            self.assertEqual(json.loads(body), {"echo": "after"})

    def test_runtime_exit_replaces_the_environment(self):
        with Service(command=[SCRIPTED]) as s:
            client = s.client()
            reply, body = invoke(client, {"exit": 3})
            request_id = reply["ResponseMetadata"]["RequestId"]
            self.assertEqual(json.loads(body), {
                "errorMessage": "RequestId: %s Error: Runtime exited with error: exit status 3" % request_id,
                "errorType": "Runtime.ExitError"})
            self.assertEqual(reply["FunctionError"], "Unhandled")
            _, body = invoke(client, {"echo": "after"})
            self.assertEqual(json.loads(body), {"echo": "after"})
            s.wait_for_line(r"exiting with 3")

    def test_init_error_reaches_the_waiting_invocation(self):
        with tempfile.TemporaryDirectory() as tmp, \
                Service(command=[SCRIPTED, "--init-error", os.path.join(tmp, "failed-once")]) as s:
            client = s.client()
            reply, body = invoke(client, {"echo": 1})
            self.assertEqual(reply["FunctionError"], "Unhandled")
            self.assertEqual(json.loads(body), {"errorMessage": "init failed on purpose", "errorType": "Test.InitError"})
            # The runtime read its 202 and went on until the grace ran out.
            s.wait_for_line(r"^init error answered with 202$")
            s.wait_for_line(r"^INIT_REPORT Init Duration: [\d.]+ ms\tPhase: init\tStatus: error\t"
                            r"Error Type: Test.InitError$")
            _, body = invoke(client, {"echo": 2})
            self.assertEqual(json.loads(body), {"echo": 2})
            self.assertEqual(sum(l.startswith("INIT_START") for l in s.lines), 2)

    def test_a_runtime_that_never_asks_times_out_at_the_init_limit(self):
        with tempfile.TemporaryDirectory() as tmp:
            script = write_script(tmp, "silent", "#!/bin/sh\nexec sleep 60\n")
            with Service("--timeout", "3", command=[script]) as s:
                reply, body = invoke(s.client(), {"echo": 1})
                request_id = reply["ResponseMetadata"]["RequestId"]
                said = "RequestId: %s Error: Task timed out after 10.00 seconds" % request_id
                self.assertEqual(json.loads(body), {"errorMessage": said, "errorType": "Sandbox.Timedout"})
                s.wait_for_line("^%s$" % re.escape(said))
                s.wait_for_line(r"^INIT_REPORT Init Duration: [\d.]+ ms\tPhase: init\tStatus: timeout$")

    def test_exit_during_init_is_reported(self):
        with tempfile.TemporaryDirectory() as tmp:
            script = write_script(tmp, "exits", "#!/bin/sh\necho leaving\nexit 4\n")
            with Service(command=[script]) as s:
                reply, body = invoke(s.client(), {"echo": 1})
                self.assertEqual(json.loads(body)["errorType"], "Runtime.ExitError")
                s.wait_for_line(r"^INIT_REPORT Init Duration: [\d.]+ ms\tPhase: init\tStatus: error\t"
                                r"Error Type: Runtime.ExitError$")

    def test_response_over_the_limit(self):
        with Service(command=[SCRIPTED]) as s:
            client = s.client()
            reply, body = invoke(client, {"big": 6291557})
            self.assertEqual(reply["FunctionError"], "Unhandled")
            self.assertEqual(json.loads(body)["errorType"], "Function.ResponseSizeTooLarge")
            reply, body = invoke(client, {"big": 6291556})
            self.assertEqual(len(body), 6291556)

    def test_environment_and_context(self):
        with Service("--function-name", "fn", "--memory", "256", "--region", "eu-west-1", command=[SCRIPTED]) as s:
            client = s.client()
            reply = client.invoke(FunctionName="fn", Payload=b'{"env":true}')
            seen = json.loads(reply["Payload"].read())
            env = seen["env"]
            self.assertEqual(seen["cwd"], os.path.dirname(os.path.abspath(SCRIPTED)))
            for key, value in {"AWS_LAMBDA_FUNCTION_NAME": "fn", "AWS_LAMBDA_FUNCTION_MEMORY_SIZE": "256",
                               "AWS_LAMBDA_FUNCTION_VERSION": "$LATEST", "AWS_REGION": "eu-west-1", "TZ": ":UTC",
                               "LAMBDA_TASK_ROOT": seen["cwd"], "AWS_LAMBDA_LOG_GROUP_NAME": "/aws/lambda/fn",
                               "AWS_LAMBDA_INITIALIZATION_TYPE": "on-demand",
                               "LD_LIBRARY_PATH": "%s/lib:%s:/opt/lib" % (seen["cwd"], seen["cwd"])}.items():
                self.assertEqual(env.get(key), value, key)
            self.assertRegex(env["AWS_LAMBDA_RUNTIME_API"], r"^127\.0\.0\.1:\d+$")
            self.assertRegex(env["AWS_LAMBDA_LOG_STREAM_NAME"], r"^\d{4}/\d\d/\d\d/\[\$LATEST\][0-9a-f]{32}$")
            context = base64.b64encode(json.dumps({"custom": {"k": "v"}}).encode()).decode()
            start_ms = time.time() * 1000
            reply = client.invoke(FunctionName="fn", Payload=b'{"context":true}', ClientContext=context)
            seen = json.loads(reply["Payload"].read())
            self.assertEqual(json.loads(seen["client_context"]), {"custom": {"k": "v"}})
            self.assertEqual(seen["arn"], "arn:aws:lambda:eu-west-1:000000000000:function:fn")
            # The ARN as the caller invoked it: qualified where it was.
            arn = "arn:aws:lambda:eu-west-1:000000000000:function:fn"
            for name, qualifier, want in (("fn:$LATEST", None, arn + ":$LATEST"), ("fn", "$LATEST", arn + ":$LATEST"),
                                          (arn, None, arn), (arn + ":$LATEST", None, arn + ":$LATEST")):
                extra = {"Qualifier": qualifier} if qualifier else {}
                reply = client.invoke(FunctionName=name, Payload=b'{"context":true}', **extra)
                self.assertEqual(json.loads(reply["Payload"].read())["arn"], want, (name, qualifier))
            self.assertRegex(seen["trace_id"], r"^Root=1-[0-9a-f]{8}-[0-9a-f]{24};")
            self.assertAlmostEqual(int(seen["deadline_ms"]), start_ms + 3000, delta=1500)

    def test_concurrency(self):
        with Service("--concurrency", "3", command=[SCRIPTED]) as s:
            client = s.client()
            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                slow = [pool.submit(invoke, client, {"sleep": 1.5, "n": i}) for i in range(3)]
                s.wait_for_line(r"(?s).*", timeout=1)
                deadline = time.monotonic() + 10
                while len([l for l in s.lines if l.startswith("START")]) < 3 and time.monotonic() < deadline:
                    time.sleep(0.02)
                with self.assertRaises(client.exceptions.TooManyRequestsException) as busy:
                    invoke(client, {"n": 9})
                error = busy.exception.response
                self.assertEqual(error["Error"]["Message"], "Rate Exceeded.")
                self.assertEqual(error["Reason"], "ReservedFunctionConcurrentInvocationLimitExceeded")
                self.assertEqual(error["ResponseMetadata"]["HTTPStatusCode"], 429)
                self.assertTrue(error["ResponseMetadata"]["RequestId"])
                results = sorted(json.loads(f.result()[1])["n"] for f in slow)
            self.assertEqual(results, [0, 1, 2])
            # Each environment's own lines carry its stream; Lambda's lines stay as they are.
            ready = [re.match(r"^\[([0-9a-f]{8})\] pid (\d+) ready$", l) for l in s.lines if "ready" in l]
            self.assertEqual(len({m.group(2) for m in ready}), 3)
            self.assertEqual(len({m.group(1) for m in ready}), 3)
            self.assertTrue(all(l.startswith(("INIT_START", "START", "END", "REPORT", "local-lambda")) or l.startswith("[")
                                for l in s.lines), s.lines)

    def test_stop_leaves_no_process(self):
        # Ctrl-C, a stop, and a closed terminal alike.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal.Signals(sig).name):
                s = Service(command=[SCRIPTED])
                invoke(s.client(), {"echo": 1})
                pid = int(re.match(r"pid (\d+) ready", s.wait_for_line(r"pid \d+ ready")).group(1))
                self.assertEqual(s.stop(sig), 0)
                s.__exit__()
                deadline = time.monotonic() + 5
                while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertFalse(os.path.exists("/proc/%d" % pid), "the environment's process outlived the service")

    def test_a_stop_during_start_up_ends_it_and_leaves_nothing(self):
        # A package large enough that unpacking it takes a while: the signal comes while the
        # task root is being filled.
        with tempfile.TemporaryDirectory() as tmp:
            package = os.path.join(tmp, "big.zip")
            with zipfile.ZipFile(package, "w", zipfile.ZIP_DEFLATED) as z:
                z.write(SCRIPTED, "bootstrap")
                with z.open("padding", "w", force_zip64=True) as f:
                    block = bytes(1 << 20)
                    for _ in range(200):
                        f.write(block)
            run_tmp = os.path.join(tmp, "run")
            os.mkdir(run_tmp)
            proc = subprocess.Popen([LOCAL_LAMBDA, "--listen", "127.0.0.1:0", "--zip", package],
                                    env=dict(os.environ, TMPDIR=run_tmp), stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
            try:
                deadline = time.monotonic() + 10
                while not os.listdir(run_tmp) and proc.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.001)
                proc.send_signal(signal.SIGTERM)
                out, err = proc.communicate(timeout=15)
            finally:
                proc.kill()
            if proc.returncode == -signal.SIGTERM and os.environ.get("SANITIZED") == "1":
                # A sanitizer's own thread, started before main, does not block the signal.
                self.skipTest("the sanitizer runtime's thread took SIGTERM")
            self.assertEqual(proc.returncode, 0, err)
            self.assertIn("local-lambda: stopping before start-up has ended", err)
            self.assertNotIn("Invoke API on", out)
            self.assertEqual(os.listdir(run_tmp), [])


# Makes local-lambda slow to open /proc/PID/status, which it does once it has launched a
# function and before it records the process: what it does at that moment can be seen.
SLOW_STATUS_OPEN = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>
static int pass(const char *name, const char *path, int flags, va_list ap) {
  int (*real)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, name);
  mode_t mode = (flags & O_CREAT) ? va_arg(ap, mode_t) : 0;
  size_t n = strlen(path);
  if (strncmp(path, "/proc/", 6) == 0 && n > 7 && strcmp(path + n - 7, "/status") == 0) usleep(3000000);
  return real(path, flags, mode);
}
int open(const char *path, int flags, ...) { va_list ap; va_start(ap, flags); int r = pass("open", path, flags, ap); va_end(ap); return r; }
int open64(const char *path, int flags, ...) { va_list ap; va_start(ap, flags); int r = pass("open64", path, flags, ap); va_end(ap); return r; }
"""


# Makes local-lambda's log readers late: each of their 100 ms waits on a pipe first sleeps
# 100 ms, so what a function printed is read after what it did next (yet within the 200 ms
# an invocation's end waits for its lines).
SLOW_LOG_POLL = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>
int poll(struct pollfd *fds, nfds_t n, int timeout) {
  int (*real)(struct pollfd *, nfds_t, int) = (int (*)(struct pollfd *, nfds_t, int))dlsym(RTLD_NEXT, "poll");
  if (n == 1 && timeout == 100) usleep(100000);
  return real(fds, n, timeout);
}
"""


def preloaded(tmp, source):
    """A shared object built from `source` in `tmp`, for LD_PRELOAD."""
    path = write_script(tmp, "shim.c", source, 0o644)
    shim = os.path.join(tmp, "shim.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-o", shim, path, "-ldl"], check=True)
    return shim


class WhileItStarts(unittest.TestCase):
    @unittest.skipIf(os.environ.get("SANITIZED") == "1", "a sanitizer's runtime must come before any preloaded library")
    def test_a_stop_before_the_process_is_recorded_ends_it(self):
        # The function serves its first invocation while the service has yet to record its
        # process; a stop then must still end that process, and not wait for it forever.
        with tempfile.TemporaryDirectory() as tmp:
            s = Service(env=dict(os.environ, LD_PRELOAD=preloaded(tmp, SLOW_STATUS_OPEN)))
            try:
                started = time.monotonic()
                _, body = invoke(s.client(), {"Echo": "early"})
                self.assertEqual(body, b'"early"')
                self.assertLess(time.monotonic() - started, 2.5, "the invocation came after the process was recorded")
                self.assertEqual(s.stop(), 0)
            finally:
                s.__exit__()

    @unittest.skipIf(os.environ.get("SANITIZED") == "1", "a sanitizer's runtime must come before any preloaded library")
    def test_what_the_init_printed_is_the_inits_however_late_it_is_read(self):
        # The function prints its line during its init and then asks for work; read only after
        # the invocation was sent, the line is still the init's, of no request.
        with tempfile.TemporaryDirectory() as tmp:
            with Service("--log-format", "json", command=[SCRIPTED],
                         env=dict(os.environ, LD_PRELOAD=preloaded(tmp, SLOW_LOG_POLL))) as s:
                request_id = s.client().invoke(FunctionName="function", Payload=b"{}")["ResponseMetadata"]["RequestId"]
                line = s.wait_for_line(r'"message":"pid \d+ ready"')
                self.assertNotIn("requestId", json.loads(line), line)
                s.wait_for_line(r'"type":"platform.report".*"requestId":"%s"' % request_id)


class LikeLambdaStartsIt(unittest.TestCase):
    """How functions are started: signals, the command, variables, entry points."""

    def test_signals_and_path_lookup(self):
        # sh and python3 are found on PATH; grep reports the state both were started in.
        shell = "grep -E '^Sig(Blk|Ign)' /proc/self/status >&2; exec python3 %s" % shlex.quote(SCRIPTED)
        with Service(command=["sh", "-c", shell]) as s:
            _, body = invoke(s.client(), {"echo": 1})
            self.assertEqual(json.loads(body), {"echo": 1})
            self.assertEqual(s.wait_for_line(r"^SigBlk:"), "SigBlk:\t0000000000000000")
            self.assertEqual(s.wait_for_line(r"^SigIgn:"), "SigIgn:\t0000000000000000")
        code = subprocess.run([LOCAL_LAMBDA, "--", "no-such-command-here"], capture_output=True, text=True, timeout=10)
        self.assertEqual(code.returncode, 2)
        self.assertIn("cannot run no-such-command-here: not found on PATH", code.stderr)

    def test_variables(self):
        with tempfile.TemporaryDirectory() as tmp:
            flat, sam = os.path.join(tmp, "flat.json"), os.path.join(tmp, "sam.json")
            with open(flat, "w") as f:
                json.dump({"B": "2", "TZ": "Europe/Paris"}, f)
            with open(sam, "w") as f:
                json.dump({"Parameters": {"C": "3"}, "function": {"D": "4", "C": "33"}, "other": {"E": "5"}}, f)
            env = dict(os.environ, AWS_ACCESS_KEY_ID="AKIDEXAMPLE", AWS_SECRET_ACCESS_KEY="secret",
                       AWS_SESSION_TOKEN="token", AWS_DEFAULT_REGION="eu-central-1")
            with Service("--env", "A=1", "--env-file", flat, "--env-file", sam, "--env", "B=22",
                         command=[SCRIPTED], env=env) as s:
                _, body = invoke(s.client(), {"env": True})
                seen = json.loads(body)["env"]
            for name, value in {"A": "1", "B": "22", "C": "33", "D": "4", "TZ": "Europe/Paris",
                                "AWS_ACCESS_KEY_ID": "AKIDEXAMPLE", "AWS_SECRET_ACCESS_KEY": "secret",
                                "AWS_SESSION_TOKEN": "token", "AWS_DEFAULT_REGION": "eu-central-1",
                                "AWS_REGION": "us-east-1"}.items():
                self.assertEqual(seen.get(name), value, name)
            self.assertNotIn("E", seen)
            reserved = os.path.join(tmp, "reserved.json")
            with open(reserved, "w") as f:
                json.dump({"LAMBDA_TASK_ROOT": "/x"}, f)
            for args, message in ((["--env", "AWS_REGION=x"], "AWS_REGION is reserved: Lambda sets it for every function"),
                                  (["--env", "1X=y"], '"1X" is not a variable name'),
                                  (["--env", "novalue"], '--env wants NAME=VALUE, not "novalue"'),
                                  (["--env-file", reserved], "LAMBDA_TASK_ROOT is reserved"),
                                  (["--env-file", os.path.join(tmp, "missing.json")], "--env-file: cannot read")):
                with self.subTest(args=args):
                    run = subprocess.run([LOCAL_LAMBDA, "--listen", "127.0.0.1:0", *args], capture_output=True,
                                         text=True, timeout=10)
                    self.assertEqual(run.returncode, 2)
                    self.assertIn(message, run.stderr)

    def test_entry_points_that_cannot_start(self):
        with tempfile.TemporaryDirectory() as tmp:
            def script(name, content, mode=0o755):
                return write_script(tmp, name, content, mode)
            not_executable = script("interpreter", b"#!/bin/sh\n", 0o644)
            cases = [
                ("CRLF line ends", script("crlf", b"#!/bin/sh\r\necho hi\r\n"), "no such file or directory"),
                ("not a program", script("garbage", b"\x00\x01garbage"), "exec format error"),
                ("interpreter not executable", script("indirect", b"#!" + not_executable.encode() + b"\n"),
                 "permission denied"),
            ]
            for name, path, reason in cases:
                with self.subTest(name), Service(command=[path]) as s:
                    reply, body = invoke(s.client(), {"echo": 1})
                    request_id = reply["ResponseMetadata"]["RequestId"]
                    self.assertEqual(reply["FunctionError"], "Unhandled")
                    self.assertEqual(json.loads(body), {
                        "errorMessage": "RequestId: %s Error: fork/exec %s: %s" % (request_id, path, reason),
                        "errorType": "Runtime.InvalidEntrypoint"})
                    s.wait_for_line(r"^REPORT RequestId: %s" % request_id)
                    lines = [l for l in s.lines if not l.startswith(("local-lambda:", "INIT_START"))]
                    self.assertRegex(lines[0], r"^INIT_REPORT Init Duration: [\d.]+ ms\tPhase: init\tStatus: error\t"
                                               r"Error Type: Runtime.InvalidEntrypoint$")
                    self.assertEqual(lines[1], "START RequestId: %s Version: $LATEST" % request_id)
                    self.assertEqual(lines[2], "END RequestId: %s" % request_id)
                    duration = float(re.search(r"Duration: ([\d.]+) ms", lines[3]).group(1))
                    self.assertGreater(duration, 0)

    def test_memory_is_enforced_or_said_not_to_be(self):
        with Service("--memory", "128", command=[SCRIPTED]) as s:
            banner = "\n".join(s.banner)
            client = s.client()
            if "memory not enforced" in banner:
                self.assertRegex(banner, r"memory not enforced \(.+\): --memory is only reported")
                self.skipTest("this machine lets the service make no memory cgroup: " + banner)
            self.assertIn("memory enforced: each environment is held to 128 MB", banner)
            reply, body = invoke(client, {"allocate": 64})
            self.assertNotIn("FunctionError", reply)
            reply, body = invoke(client, {"allocate": 300})
            request_id = reply["ResponseMetadata"]["RequestId"]
            self.assertEqual(reply["FunctionError"], "Unhandled")
            self.assertEqual(json.loads(body), {
                "errorMessage": "RequestId: %s Error: Runtime exited with error: signal: killed" % request_id,
                "errorType": "Runtime.ExitError"})
            report = s.wait_for_line(r"^REPORT RequestId: %s" % request_id)
            self.assertIn("\tMemory Size: 128 MB\tMax Memory Used: 128 MB", report)
            _, body = invoke(client, {"echo": "after"})
            self.assertEqual(json.loads(body), {"echo": "after"})

    def test_client_context_reaches_synchronous_invocations_only(self):
        context = base64.b64encode(b'{"custom":{"k":"v"}}').decode()
        with Service(command=[SCRIPTED]) as s:
            client = s.client()
            client.invoke(FunctionName="function", Payload=b'{"context":true}', ClientContext=context)
            s.wait_for_line(r'^client context: {"custom":{"k":"v"}}$')
            reply = client.invoke(FunctionName="function", InvocationType="Event", Payload=b'{"context":true}',
                                  ClientContext=context)
            s.wait_for_line(r"^END RequestId: %s" % reply["ResponseMetadata"]["RequestId"])
            s.wait_for_line(r"^client context: None$")


class CommandLine(unittest.TestCase):
    def test_bad_options(self):
        for args, message in ((["--timeout", "0"], "--timeout wants"), (["--memory", "64"], "--memory wants"),
                              (["--concurrency", "x"], "--concurrency wants"), (["--bogus"], "unknown option --bogus"),
                              (["--listen", "nowhere"], "--listen wants"), (["--"], "-- needs a command"),
                              (["--env", "BIG=" + "b" * 5000], "exceeded the 4KB limit")):
            proc = subprocess.run([LOCAL_LAMBDA, *args], capture_output=True, text=True, timeout=10)
            self.assertEqual(proc.returncode, 2, args)
            self.assertEqual(proc.stderr.count("\n"), 1, proc.stderr)
            self.assertIn(message, proc.stderr)

    def test_services_side_by_side_with_folders_of_their_own(self):
        with Service(kept_data=False) as a, Service(kept_data=False) as b:
            folders = []
            for service in (a, b):
                reply, body = invoke(service.client(), {"Echo": "side"})
                self.assertEqual(body, b'"side"')
                banner = "\n".join(service.banner)
                folder = re.search(r"data in (\S+): this run's own", banner).group(1)
                self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
                folders.append(folder)
            self.assertNotEqual(folders[0], folders[1])
            for service in (a, b):
                self.assertEqual(service.stop(signal.SIGINT), 0)
            for folder in folders:
                self.assertFalse(os.path.exists(folder), folder)

    @unittest.skipUnless(PROJECT_ROOT, "PROJECT_ROOT not given")
    def test_readme_lists_the_options_help_lists(self):
        proc = subprocess.run([LOCAL_LAMBDA, "--help"], capture_output=True, text=True, timeout=10)
        self.assertEqual(proc.returncode, 0)
        listed = [line for line in proc.stdout.splitlines()[proc.stdout.splitlines().index("") + 1:] if line]
        readme = open(os.path.join(PROJECT_ROOT, "README.md")).read()
        section = readme.split("\n### Options\n", 1)[1].split("\n### ", 1)[0]
        block = [line[4:] for line in section.splitlines() if line.startswith("      ")]
        self.assertTrue(listed and all(line.startswith("  ") for line in listed), proc.stdout)
        self.assertEqual(block, listed)

    @unittest.skipUnless(PROJECT_ROOT, "PROJECT_ROOT not given")
    def test_readme_run_command_answers_its_curl(self):
        readme = open(os.path.join(PROJECT_ROOT, "README.md")).read()
        command = re.search(r"^    (scripts/run.*)$", readme, re.M).group(1)
        # Another service runs beside it, as a user's own scripts/run in another terminal
        # would; the tests never take the default port, which may be that user's.
        other = Service(kept_data=False)
        proc = subprocess.Popen(shlex.split(command) + ["--listen", "127.0.0.1:0"], cwd=PROJECT_ROOT,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(other.__exit__)
        try:
            curl = None
            deadline = time.monotonic() + 240
            while time.monotonic() < deadline and curl is None:
                line = proc.stdout.readline()
                if not line:
                    break
                if "try: " in line:
                    curl = line.split("try: ", 1)[1].strip()
            self.assertIsNotNone(curl, "the run command printed no curl command")
            out = subprocess.run(shlex.split(curl), capture_output=True, text=True, timeout=30)
            self.assertEqual(out.stdout, '"hello"')
        finally:
            proc.send_signal(signal.SIGINT)
            self.assertEqual(proc.wait(timeout=20), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
