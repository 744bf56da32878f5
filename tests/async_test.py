"""Asynchronous invocation through local-lambda as Lambda runs it: retries, event age,
destinations, the dead-letter queue, a queue that survives kill -9, and the configuration
API, through boto3 and the AWS CLI v2 against the real process, over 127.0.0.1 only.

Environment: as local_lambda_test.
"""
import base64
import collections
import concurrent.futures
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import zipfile

import botocore.config
import botocore.exceptions

import queue_on_disk
from local_lambda_test import SCRIPTED, Service

FAILED = "arn:aws:sqs:us-east-1:000000000000:failed"
DLQ = "arn:aws:sqs:us-east-1:000000000000:dlq"
DONE = "arn:aws:sns:us-east-1:000000000000:done"
ARN = "arn:aws:lambda:us-east-1:000000000000:function:function"
FAST = ("--retry-delays", "0.05,0.05")


def queued_files(data, suffix=""):
    """The events the queue in the data folder `data` holds: the ids of those in its log,
    and the names of its files ending in `suffix`."""
    return sorted(queue_on_disk.logged_ids(data)) + [n for n in queue_on_disk.state_files(data) if n.endswith(suffix)]


def target_file(arn):
    """The file of a target ARN: the whole ARN, '%' and '/' percent-escaped."""
    return arn.replace("%", "%25").replace("/", "%2F") + ".jsonl"


def json_lines(path, count, timeout=20, log=()):
    """The first `count` JSON lines of the file at `path`, waiting for them."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path) as f:
                lines = [json.loads(line) for line in f if line.strip()]
            if len(lines) >= count:
                return lines
        time.sleep(0.02)
    raise AssertionError("%s has fewer than %d lines; log:\n%s" % (path, count, "\n".join(log)))


def lines_of(service, arn, count, timeout=20):
    """The first `count` JSON lines of a target's file, waiting for them."""
    return json_lines(os.path.join(service.data, "destinations", target_file(arn)), count, timeout, service.lines)


def event(client, payload):
    reply = client.invoke(FunctionName="function", InvocationType="Event", Payload=json.dumps(payload).encode())
    assert reply["StatusCode"] == 202, reply
    return reply["ResponseMetadata"]["RequestId"]


def starts(service, request_id):
    return sum(line == "START RequestId: %s Version: $LATEST" % request_id for line in service.lines)


class RetriesAndRecords(unittest.TestCase):
    def test_outcomes_reach_their_destinations(self):
        """One table: what each event does, how often it runs, and what is recorded where."""
        cases = [
            # (name, service args, command, payload, attempts, condition)
            ("error, retried twice", [], None, {"ShouldFail": True, "Echo": "x"}, 3, "RetriesExhausted"),
            ("error, no retries", ["--max-retry-attempts", "0"], None, {"ShouldFail": True, "Echo": "y"}, 1,
             "RetriesExhausted"),
            ("timeout", ["--timeout", "1", "--max-retry-attempts", "1"], [SCRIPTED], {"sleep": 5}, 2,
             "RetriesExhausted"),
            ("runtime exit", ["--max-retry-attempts", "1"], [SCRIPTED], {"exit": 3}, 2, "RetriesExhausted"),
            ("success", [], None, {"Echo": "fine"}, 1, "Success"),
        ]
        for name, args, command, payload, attempts, condition in cases:
            with self.subTest(name), Service(*FAST, *args, "--on-success", DONE, "--on-failure", FAILED,
                                             "--dead-letter", DLQ, command=command) as s:
                request_id = event(s.client(), payload)
                success = condition == "Success"
                (record,) = lines_of(s, DONE if success else FAILED, 1)
                self.assertEqual(starts(s, request_id), attempts)
                self.assertEqual(record["version"], "1.0")
                self.assertRegex(record["timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
                self.assertEqual(record["requestContext"], {"requestId": request_id, "functionArn": ARN + ":$LATEST",
                                                            "condition": condition, "approximateInvokeCount": attempts})
                self.assertEqual(record["requestPayload"], payload)
                context = {"statusCode": 200, "executedVersion": "$LATEST"}
                if not success:
                    context["functionError"] = "Unhandled"
                self.assertEqual(record["responseContext"], context)
                if success:
                    self.assertEqual(record["responsePayload"], "fine")
                    self.assertFalse(os.path.exists(os.path.join(s.data, "destinations", target_file(DLQ))))
                    continue
                self.assertIn("errorType", record["responsePayload"])
                (dead,) = lines_of(s, DLQ, 1)
                self.assertEqual(json.loads(dead["body"]), payload)
                self.assertEqual(dead["attributes"]["RequestID"], request_id)
                self.assertEqual(dead["attributes"]["ErrorCode"], "200")
                self.assertEqual(dead["attributes"]["ErrorMessage"], record["responsePayload"]["errorMessage"])
                retries = [l for l in s.lines if re.match(r"local-lambda: RequestId: %s attempt \d failed; retrying in "
                                                          r"0.05 s$" % request_id, l)]
                self.assertEqual(len(retries), attempts - 1)
                s.wait_for_line(r"^local-lambda: RequestId: %s given up after %d attempts?: RetriesExhausted$"
                                % (request_id, attempts))

    def test_an_event_too_old_for_its_next_attempt_is_given_up(self):
        # The retry falls due after the event's age limit of 60 s.
        with Service("--retry-delays", "61,61", "--max-event-age", "60", "--on-failure", FAILED) as s:
            request_id = event(s.client(), {"ShouldFail": True})
            (record,) = lines_of(s, FAILED, 1, timeout=90)
            self.assertEqual(record["requestContext"]["condition"], "EventAgeExceeded")
            self.assertEqual(record["requestContext"]["approximateInvokeCount"], 1)
            self.assertEqual(starts(s, request_id), 1)

    def test_events_waiting_for_a_retry_hold_no_response_in_memory(self):
        with Service("--retry-delays", "600,600", command=[SCRIPTED]) as s:
            event(s.client(), {"n": 0})
            s.wait_for_line(r"^END RequestId")
            with open("/proc/%d/status" % s.proc.pid) as f:
                before = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
            for i in range(40):
                event(s.client(), {"fail": True, "pad": 5000000, "n": i})
            deadline = time.monotonic() + 60
            while sum("attempt 1 failed" in l for l in s.lines) < 40 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(sum("attempt 1 failed" in l for l in s.lines), 40)
            with open("/proc/%d/status" % s.proc.pid) as f:
                after = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
            # 40 error documents of 5 MB would be 200 MB; a sanitizer's quarantine keeps
            # freed memory, so only a plain build can tell.
            if os.environ.get("SANITIZED") != "1":
                self.assertLess(after - before, 64 * 1024, "KiB held by events waiting for their retry")

    def test_events_wait_for_a_busy_environment(self):
        with Service("--on-success", DONE, command=[SCRIPTED]) as s:
            client = s.client()
            ids = [event(client, {"sleep": 0.3, "n": i}) for i in range(5)]
            records = lines_of(s, DONE, 5)
            self.assertEqual(sorted(r["requestContext"]["requestId"] for r in records), sorted(ids))
            self.assertEqual(sorted(r["responsePayload"]["n"] for r in records), list(range(5)))

    def test_events_run_side_by_side_as_far_as_the_function_scales(self):
        # The most invocations open at once, read from the order of START and END lines.
        for args, most in (((), 4), (("--concurrency", "2"), 2), (("--concurrency", "1"), 1)):
            with self.subTest(args=args), Service("--on-success", DONE, *args, command=[SCRIPTED]) as s:
                client = s.client()
                ids = [event(client, {"sleep": 1, "n": i}) for i in range(4)]
                self.assertEqual(len(lines_of(s, DONE, 4)), 4)
                open_now = widest = 0
                for line in list(s.lines):
                    if line.startswith("START RequestId: ") and line.split()[2] in ids:
                        open_now += 1
                        widest = max(widest, open_now)
                    elif line.startswith("END RequestId: ") and line.split()[2] in ids:
                        open_now -= 1
                self.assertEqual(widest, most, s.lines)

    def test_the_deprecated_invoke_async_queues_an_event(self):
        with Service("--on-success", DONE, command=[SCRIPTED]) as s:
            reply = s.client().invoke_async(FunctionName="function", InvokeArgs=b'{"n": 7}')
            self.assertEqual(reply["Status"], 202)
            self.assertEqual(lines_of(s, DONE, 1)[0]["responsePayload"], {"n": 7})

    def test_the_function_as_its_own_destination(self):
        with Service(*FAST, "--on-failure", ARN, "--max-retry-attempts", "0", command=[SCRIPTED]) as s:
            request_id = event(s.client(), {"fail": True})
            # The record comes back as an event of its own, echoed by the function.
            line = s.wait_for_line(r"^START RequestId: (?!%s)" % request_id)
            self.assertTrue(line)
            deadline = time.monotonic() + 10
            while sum(l.startswith("END RequestId") for l in s.lines) < 2 and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertEqual(sum(l.startswith("END RequestId") for l in s.lines), 2)


class SurvivesAStop(unittest.TestCase):
    def test_kill_9_loses_nothing_and_runs_nothing_twice(self):
        with tempfile.TemporaryDirectory() as data:
            args = ("--data", data, "--retry-delays", "1.5,1.5", "--on-success", DONE, "--on-failure", FAILED)
            first = Service(*args, command=[SCRIPTED])
            client = first.client()
            failing = [event(client, {"fail": True, "n": i}) for i in range(3)]
            waiting = [event(client, {"sleep": 0.2, "n": i}) for i in range(6)]
            # The failing ones have had an attempt and wait for their retry; some sleepers wait.
            deadline = time.monotonic() + 10
            while sum(bool(re.search(r"attempt 1 failed", l)) for l in first.lines) < 3 and time.monotonic() < deadline:
                time.sleep(0.02)
            first.proc.send_signal(signal.SIGKILL)
            first.proc.wait(timeout=10)
            first.__exit__()
            queued = queue_on_disk.queued_ids(data)
            self.assertGreater(len(queued), 0)
            done_before = {r["requestContext"]["requestId"]
                           for r in lines_of_file(os.path.join(data, "destinations", target_file(DONE)))}
            second = Service(*args, command=[SCRIPTED])
            try:
                self.assertIn("(%d events found there)" % len(queued), "\n".join(second.banner))
                records = lines_of(second, DONE, 6) + lines_of(second, FAILED, 3)
                ids = [r["requestContext"]["requestId"] for r in records]
                self.assertEqual(sorted(ids), sorted(failing + waiting), "each event recorded once")
                for r in records:
                    if r["requestContext"]["requestId"] in failing:
                        self.assertEqual(r["requestContext"]["approximateInvokeCount"], 3)
                # What was recorded before the kill did not run again.
                for request_id in done_before:
                    self.assertEqual(starts(second, request_id), 0)
                # An event leaves the queue just after its record is written.
                deadline = time.monotonic() + 5
                while queued_files(data) and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertEqual(queued_files(data), [])
            finally:
                second.__exit__()


class RecordsThatCannotBeWritten(unittest.TestCase):
    def test_an_event_stays_queued_until_its_records_are_written(self):
        with tempfile.TemporaryDirectory() as data:
            args = ("--data", data, *FAST, "--max-retry-attempts", "0", "--on-failure", FAILED, "--dead-letter", DLQ)
            os.makedirs(os.path.join(data, "destinations"))
            # The failure destination's file cannot be written: a folder stands in its place.
            blocker = os.path.join(data, "destinations", target_file(FAILED))
            os.mkdir(blocker)
            # The dead-letter file ends in a line a crash cut short.
            dlq = os.path.join(data, "destinations", target_file(DLQ))
            with open(dlq, "w") as f:
                f.write('{"body":"{}","attributes":{"RequestID":"cut sh')
            first = Service(*args)
            request_id = event(first.client(), {"ShouldFail": True, "Echo": "kept"})
            first.wait_for_line(r"cannot write %s: Is a directory; the events whose records these are stay queued"
                                % re.escape(blocker))
            first.wait_for_line(r"the last line of the file of %s was torn .*: 46 bytes cut" % re.escape(DLQ))
            (dead,) = lines_of(first, DLQ, 1)
            # Tried again after a back-off, and said once.
            time.sleep(2.5)
            self.assertEqual(sum("Is a directory" in l for l in first.lines), 1, first.lines)
            self.assertEqual(dead["attributes"]["RequestID"], request_id)
            # Still queued, across a kill -9; the dead-letter line is not written again.
            self.assertTrue(os.path.exists(os.path.join(data, "queue", request_id[0], request_id + ".state")))
            first.proc.send_signal(signal.SIGKILL)
            first.proc.wait(timeout=10)
            first.__exit__()
            os.rmdir(blocker)
            with Service(*args) as second:
                (record,) = lines_of(second, FAILED, 1)
                self.assertEqual(record["requestContext"]["requestId"], request_id)
                self.assertEqual(record["requestContext"]["condition"], "RetriesExhausted")
                self.assertEqual(record["responsePayload"]["errorType"], "errorString")
                deadline = time.monotonic() + 5
                while queued_files(data) and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertEqual(queued_files(data), [])
                self.assertEqual(len(lines_of_file(dlq)), 1)
                self.assertEqual(starts(second, request_id), 0, "a decided event is not run again")


def lines_of_file(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


class OneServicePerFolder(unittest.TestCase):
    """What an operator meets when a second service starts beside a first."""

    def test_a_second_service_on_the_same_folder_or_port_is_refused_saying_why(self):
        with Service() as s:
            run = subprocess.run([os.environ["LOCAL_LAMBDA"], "--listen", "127.0.0.1:0", "--data", s.data],
                                 capture_output=True, text=True, timeout=10)
            self.assertEqual(run.returncode, 2)
            self.assertIn("is in use by another local-lambda (pid %d); give this one --data" % s.proc.pid, run.stderr)
            port = s.url.rsplit(":", 1)[1]
            with tempfile.TemporaryDirectory() as other:
                run = subprocess.run([os.environ["LOCAL_LAMBDA"], "--listen", "127.0.0.1:" + port, "--data", other],
                                     capture_output=True, text=True, timeout=10)
            self.assertEqual(run.returncode, 2)
            self.assertIn("cannot listen on 127.0.0.1:%s: Address already in use (another service has it: --listen "
                          "127.0.0.1:0 takes a free port, and the banner says which)" % port, run.stderr)

    def test_a_task_root_a_killed_service_left_is_swept_by_the_next_of_any_kind(self):
        with tempfile.TemporaryDirectory() as tmp:
            roots = os.path.join(tmp, "roots")
            os.mkdir(roots)
            zipped = os.path.join(tmp, "fn.zip")
            open(zipped, "wb").write(package_of(SCRIPTED))
            env = dict(os.environ, TMPDIR=roots)
            killed = Service("--zip", zipped, env=env)
            killed.proc.send_signal(signal.SIGKILL)
            killed.proc.wait(timeout=10)
            killed.__exit__()
            self.assertEqual(len([n for n in os.listdir(roots) if n.startswith("local-lambda-task-")]), 1)
            # One that unpacks nothing of its own.
            with Service(env=env):
                self.assertEqual([n for n in os.listdir(roots) if n.startswith("local-lambda-task-")], [])


class ConfigurationApi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service(*FAST)
        cls.client = cls.service.client()
        # The service checks values itself: boto3 would refuse some before sending.
        cls.raw = cls.service.client(botocore.config.Config(parameter_validation=False,
                                                            retries={"total_max_attempts": 1}))

    @classmethod
    def tearDownClass(cls):
        cls.service.__exit__()

    def test_event_invoke_config_round_trip(self):
        c = self.client
        with self.assertRaises(c.exceptions.ResourceNotFoundException):
            c.get_function_event_invoke_config(FunctionName="function")
        self.assertEqual(c.list_function_event_invoke_configs(FunctionName="function")["FunctionEventInvokeConfigs"], [])
        put = c.put_function_event_invoke_config(FunctionName="function", MaximumRetryAttempts=1,
                                                 DestinationConfig={"OnFailure": {"Destination": FAILED}})
        self.assertEqual(put["FunctionArn"], ARN + ":$LATEST")
        self.assertEqual((put["MaximumRetryAttempts"], put["MaximumEventAgeInSeconds"]), (1, 21600))
        self.assertEqual(put["DestinationConfig"]["OnFailure"], {"Destination": FAILED})
        self.assertIn("LastModified", put)
        updated = c.update_function_event_invoke_config(FunctionName="function", MaximumEventAgeInSeconds=120)
        self.assertEqual((updated["MaximumRetryAttempts"], updated["MaximumEventAgeInSeconds"]), (1, 120))
        self.assertEqual(c.get_function_event_invoke_config(FunctionName=ARN)["MaximumEventAgeInSeconds"], 120)
        self.assertEqual(len(c.list_function_event_invoke_configs(FunctionName="function")["FunctionEventInvokeConfigs"]), 1)
        # It is used: one retry, then the failure record.
        request_id = event(c, {"ShouldFail": True})
        (record,) = lines_of(self.service, FAILED, 1)
        self.assertEqual(record["requestContext"]["requestId"], request_id)
        self.assertEqual(record["requestContext"]["approximateInvokeCount"], 2)
        self.assertEqual(c.delete_function_event_invoke_config(FunctionName="function")["ResponseMetadata"]["HTTPStatusCode"], 204)
        with self.assertRaises(c.exceptions.ResourceNotFoundException):
            c.delete_function_event_invoke_config(FunctionName="function")

    def test_errors(self):
        cases = [
            ("retries above 2", dict(FunctionName="function", MaximumRetryAttempts=5), "ValidationException",
             "1 validation error detected: Value '5' at 'maximumRetryAttempts' failed to satisfy constraint: "
             "Member must have value less than or equal to 2"),
            ("age below 60", dict(FunctionName="function", MaximumEventAgeInSeconds=59), "ValidationException",
             "1 validation error detected: Value '59' at 'maximumEventAgeInSeconds' failed to satisfy constraint: "
             "Member must have value greater than or equal to 60"),
            ("a destination that is no ARN", dict(FunctionName="function",
                                                  DestinationConfig={"OnSuccess": {"Destination": "../../etc/passwd"}}),
             "InvalidParameterValueException", "The destination ARN ../../etc/passwd is invalid."),
            ("unknown function", dict(FunctionName="nosuch"), "ResourceNotFoundException",
             "Function not found: arn:aws:lambda:us-east-1:000000000000:function:nosuch"),
        ]
        for name, args, code, message in cases:
            with self.subTest(name):
                with self.assertRaises(botocore.exceptions.ClientError) as raised:
                    self.raw.put_function_event_invoke_config(**args)
                self.assertEqual(raised.exception.response["Error"]["Code"], code)
                self.assertEqual(raised.exception.response["Error"]["Message"], message)
        # A destination of the wrong kind is named by its own field and type.
        for field in ("OnSuccess", "OnFailure"):
            host, port = self.service.url[len("http://"):].rsplit(":", 1)
            conn = http.client.HTTPConnection(host, int(port), timeout=10)
            conn.request("PUT", "/2019-09-25/functions/function/event-invoke-config",
                         json.dumps({"DestinationConfig": {field: "x"}}))
            reply = conn.getresponse()
            self.assertEqual(reply.status, 400)
            self.assertEqual(json.loads(reply.read())["message"],
                             "cannot decode JSON string into field %s of type %s" % (field, field))
            conn.close()
        with self.assertRaises(self.client.exceptions.ResourceNotFoundException):
            self.client.get_function(FunctionName="nosuch")
        with self.assertRaises(botocore.exceptions.ClientError) as raised:
            self.raw.update_function_configuration(FunctionName="function", Timeout=901)
        self.assertEqual(raised.exception.response["Error"]["Code"], "ValidationException")
        with self.assertRaises(self.client.exceptions.InvalidParameterValueException):
            self.client.update_function_configuration(FunctionName="function",
                                                      Environment={"Variables": {"AWS_REGION": "x"}})

    def test_function_configuration(self):
        c = self.client
        got = c.get_function(FunctionName="function")["Configuration"]
        self.assertEqual((got["FunctionName"], got["FunctionArn"], got["Runtime"], got["Handler"]),
                         ("function", ARN, "provided.al2023", "bootstrap"))
        self.assertEqual((got["State"], got["LastUpdateStatus"]), ("Active", "Successful"))
        self.assertEqual(c.list_functions()["Functions"][0]["FunctionArn"], ARN)
        c.get_waiter("function_active_v2").wait(FunctionName="function", WaiterConfig={"Delay": 1, "MaxAttempts": 2})
        updated = c.update_function_configuration(FunctionName="function", Timeout=7, MemorySize=256,
                                                  Environment={"Variables": {"GREETING": "hi"}},
                                                  DeadLetterConfig={"TargetArn": DLQ})
        c.get_waiter("function_updated_v2").wait(FunctionName="function", WaiterConfig={"Delay": 1, "MaxAttempts": 2})
        self.assertEqual((updated["Timeout"], updated["MemorySize"]), (7, 256))
        self.assertEqual(updated["Environment"], {"Variables": {"GREETING": "hi"}})
        self.assertEqual(updated["DeadLetterConfig"], {"TargetArn": DLQ})
        got = c.get_function_configuration(FunctionName="function")
        self.assertEqual((got["Timeout"], got["MemorySize"]), (7, 256))
        # New environments use it: the next invocation reports the new memory size.
        reply = c.invoke(FunctionName="function", Payload=b'{"Echo":"m"}')
        self.service.wait_for_line(r"^REPORT RequestId: %s\t.*\tMemory Size: 256 MB" % reply["ResponseMetadata"]["RequestId"])
        c.update_function_configuration(FunctionName="function", DeadLetterConfig={"TargetArn": ""})
        # Lambda's bound on variables: 4 KB as JSON, which would otherwise fail every later start.
        with self.assertRaises(c.exceptions.InvalidParameterValueException) as refused:
            c.update_function_configuration(FunctionName="function", Environment={"Variables": {"BIG": "b" * 5000}})
        self.assertIn("exceeded the 4KB limit", refused.exception.response["Error"]["Message"])
        self.assertEqual(c.get_function_configuration(FunctionName="function")["Environment"],
                         {"Variables": {"GREETING": "hi"}})


class ConfigurationFields(unittest.TestCase):
    """Every field UpdateFunctionConfiguration takes is kept, or refused by name."""

    def setUp(self):
        self.service = Service(command=[SCRIPTED])
        self.addCleanup(self.service.__exit__)
        self.client = self.service.client()

    def raw(self, method, path, body=None):
        host, port = self.service.url.split("//")[1].split(":")
        conn = http.client.HTTPConnection(host, int(port), timeout=10)
        try:
            conn.request(method, path, body=None if body is None else json.dumps(body))
            reply = conn.getresponse()
            return reply.status, dict(reply.getheaders()), json.loads(reply.read() or b"null")
        finally:
            conn.close()

    def test_the_json_log_format_prints_platform_events_and_records(self):
        path = "/2015-03-31/functions/function/configuration"
        status, _, config = self.raw("PUT", path, {"LoggingConfig": {"LogFormat": "JSON"}})
        self.assertEqual((status, config["LoggingConfig"]["LogFormat"]), (200, "JSON"))
        request_id = self.client.invoke(FunctionName="function", Payload=b'{"n": 1}')["ResponseMetadata"]["RequestId"]
        self.service.wait_for_line(r'"type":"platform.report".*"requestId":"%s"' % request_id)
        lines = [json.loads(line) for line in self.service.lines if line.startswith("{")]
        mine = [line for line in lines if request_id in json.dumps(line)]
        self.assertEqual([line.get("type") for line in mine], ["platform.start", "platform.report"])
        self.assertEqual(mine[0]["record"], {"requestId": request_id, "version": "$LATEST"})
        report = mine[1]["record"]
        self.assertEqual((report["status"], sorted(report["metrics"])),
                         ("success", ["billedDurationMs", "durationMs", "initDurationMs", "maxMemoryUsedMB",
                                      "memorySizeMB"]))
        self.assertIn("platform.initStart", [line.get("type") for line in lines])
        # The function's own line of its init, as a record of no request.
        ready = next(line for line in lines if line.get("message", "").startswith("pid "))
        self.assertEqual((ready["level"], "requestId" in ready), ("INFO", False))
        self.assertNotIn("REPORT RequestId: " + request_id, "\n".join(self.service.lines))
        for refused, code in (({"LogFormat": "XML"}, "ValidationException"),
                              ({"ApplicationLogLevel": "DEBUG"}, "InvalidParameterValueException")):
            status, headers, _ = self.raw("PUT", path, {"LoggingConfig": refused})
            self.assertEqual((status, headers["x-amzn-ErrorType"]), (400, code))
        # Back to text: new environments print the lines Lambda prints as text.
        self.raw("PUT", path, {"LoggingConfig": {"LogFormat": "Text"}})
        request_id = self.client.invoke(FunctionName="function", Payload=b'{"n": 2}')["ResponseMetadata"]["RequestId"]
        self.service.wait_for_line(r"^REPORT RequestId: %s\t" % request_id)

    def test_fields_are_kept_and_the_handler_reaches_the_function(self):
        c = self.client
        before = c.get_function_configuration(FunctionName="function")["RevisionId"]
        updated = c.update_function_configuration(
            FunctionName="function", Handler="main.handle", Description="a test", Runtime="provided.al2",
            TracingConfig={"Mode": "Active"}, EphemeralStorage={"Size": 1024}, Role="arn:aws:iam::000000000000:role/r",
            RevisionId=before)
        got = c.get_function_configuration(FunctionName="function")
        for answer in (updated, got):
            self.assertEqual((answer["Handler"], answer["Description"], answer["Runtime"], answer["TracingConfig"],
                              answer["EphemeralStorage"], answer["Role"]),
                             ("main.handle", "a test", "provided.al2", {"Mode": "Active"}, {"Size": 1024},
                              "arn:aws:iam::000000000000:role/r"))
        self.assertNotEqual(got["RevisionId"], before)
        reply = c.invoke(FunctionName="function", Payload=b'{"env":true}')
        self.assertEqual(json.loads(reply["Payload"].read())["env"]["_HANDLER"], "main.handle")
        # A revision that is no longer the latest changes nothing.
        with self.assertRaises(c.exceptions.PreconditionFailedException):
            c.update_function_configuration(FunctionName="function", Description="late", RevisionId=before)
        self.assertEqual(c.get_function_configuration(FunctionName="function")["Description"], "a test")

    def test_fields_that_cannot_be_honoured_are_refused_by_name(self):
        path = "/2015-03-31/functions/function/configuration"
        invalid, value = "InvalidParameterValueException", "ValidationException"
        for body, code, named in (
                ({"Layers": ["arn:aws:lambda:us-east-1:000000000000:layer:l:1"]}, invalid, "Layers"),
                ({"VpcConfig": {"SubnetIds": ["s"]}}, invalid, "VpcConfig"),
                ({"ImageConfig": {"Command": ["x"]}}, invalid, "ImageConfig"),
                ({"Runtime": "python3.12"}, invalid, "Runtime python3.12"),
                ({"TracingConfig": {"Mode": "Sometimes"}}, value, "'Sometimes' at 'tracingConfig.mode'"),
                ({"Handler": "two words"}, value, "'two words' at 'handler'"),
                ({"Description": "d" * 257}, value, "at 'description'"),
                ({"EphemeralStorage": {"Size": 100}}, value, "'100' at 'ephemeralStorage.size'"),
                ({"Role": "admin"}, value, "'admin' at 'role'"),
                ({"DeadLetterConfig": {"TargetArn": "", "Other": 1}}, invalid, "DeadLetterConfig.Other"),
                ({"Timeout": 5, "Bogus": 1}, invalid, "Bogus is not a field of UpdateFunctionConfiguration")):
            status, headers, answer = self.raw("PUT", path, body)
            self.assertEqual((status, headers["x-amzn-ErrorType"]), (400, code), body)
            self.assertIn(named, answer["message"], body)
        # Nothing of them was kept, not even the Timeout beside the unknown field.
        got = self.client.get_function_configuration(FunctionName="function")
        self.assertEqual((got["Timeout"], got["Runtime"], got["Handler"]), (3, "provided.al2023", "bootstrap"))

    def test_answers_carry_what_the_model_names_and_no_more(self):
        import botocore.session
        model = botocore.session.get_session().get_service_model("lambda")
        members = set(model.shape_for("FunctionConfiguration").members)
        # Newer than the model on this machine, and returned by Lambda for every function.
        members |= {"LoggingConfig", "RuntimeVersionConfig"}
        status, headers, listed = self.raw("GET", "/2015-03-31/functions/")
        self.assertEqual(status, 200)
        # Every answer has its Date, refusals and invocations too.
        import email.utils
        for method, path, body in (("GET", "/2015-03-31/functions/", None),
                                   ("GET", "/2015-03-31/functions/nobody", None),
                                   ("POST", "/2015-03-31/functions/function/invocations", {"Echo": "d"})):
            _, answer_headers, _ = self.raw(method, path, body)
            self.assertRegex(answer_headers["Date"], r"^[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT$")
            self.assertLess(abs(email.utils.parsedate_to_datetime(answer_headers["Date"]).timestamp() - time.time()), 5)
        answers = {"ListFunctions": listed["Functions"][0],
                   "GetFunction": self.raw("GET", "/2015-03-31/functions/function")[2]["Configuration"],
                   "GetFunctionConfiguration": self.raw("GET", "/2015-03-31/functions/function/configuration")[2],
                   "UpdateFunctionConfiguration": self.raw("PUT", "/2015-03-31/functions/function/configuration",
                                                           {"Description": "x"})[2]}
        for operation, answer in answers.items():
            self.assertLessEqual(set(answer), members, operation)
            for key in ("FunctionName", "FunctionArn", "Runtime", "Role", "Handler", "Timeout", "MemorySize",
                        "LastModified", "Version", "RevisionId", "State", "LastUpdateStatus", "PackageType",
                        "Architectures", "EphemeralStorage", "SnapStart", "LoggingConfig", "RuntimeVersionConfig"):
                self.assertIn(key, answer, operation)
            self.assertEqual(answer["PackageType"], "Zip")
            self.assertEqual(answer["SnapStart"], {"ApplyOn": "None", "OptimizationStatus": "Off"})
            self.assertEqual(answer["LoggingConfig"], {"LogFormat": "Text", "LogGroup": "/aws/lambda/function"})
            # Lambda's form: 2019-10-08T19:31:11.285+0000
            self.assertRegex(answer["LastModified"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+0000$")


def package_of(script, text=None):
    """A deployment zip whose bootstrap is `script`, or `text`."""
    import io
    import zipfile
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        entry = zipfile.ZipInfo("bootstrap")
        entry.external_attr = 0o100755 << 16
        z.writestr(entry, text if text is not None else open(script, "rb").read())
    return out.getvalue()


class FunctionsApi(unittest.TestCase):
    """Functions made and ended through the API, beside the one given at start."""

    def setUp(self):
        self.service = Service()
        self.addCleanup(self.service.__exit__)
        self.client = self.service.client()
        self.raw = self.service.client(botocore.config.Config(parameter_validation=False))

    def create(self, client=None, **fields):
        args = dict(FunctionName="second", Role="arn:aws:iam::000000000000:role/r", Runtime="provided.al2023",
                    Handler="main.handle", Code={"ZipFile": package_of(SCRIPTED)})
        args.update(fields)
        return (client or self.client).create_function(**args)

    def test_a_made_function_runs_its_own_code_and_settings_and_ends(self):
        c = self.client
        made = self.create(Timeout=5, MemorySize=256, Environment={"Variables": {"COLOUR": "blue"}},
                           Architectures=["x86_64"])
        self.assertEqual(made["ResponseMetadata"]["HTTPStatusCode"], 201)
        import base64
        import hashlib
        package = package_of(SCRIPTED)
        self.assertEqual((made["CodeSha256"], made["CodeSize"]),
                         (base64.b64encode(hashlib.sha256(package).digest()).decode(), len(package)))
        self.assertEqual((made["FunctionName"], made["FunctionArn"], made["Timeout"], made["MemorySize"]),
                         ("second", "arn:aws:lambda:us-east-1:000000000000:function:second", 5, 256))
        reply = c.invoke(FunctionName="second", Payload=b'{"env":true}')
        env = json.loads(reply["Payload"].read())["env"]
        self.assertEqual((env["COLOUR"], env["AWS_LAMBDA_FUNCTION_NAME"], env["_HANDLER"],
                          env["AWS_LAMBDA_FUNCTION_MEMORY_SIZE"]), ("blue", "second", "main.handle", "256"))
        # The first function is still the echo function, and both are listed, by name.
        self.assertEqual(c.invoke(FunctionName="function", Payload=b'{"Echo":"one"}')["Payload"].read(), b'"one"')
        self.assertEqual([f["FunctionName"] for f in c.list_functions()["Functions"]], ["function", "second"])
        self.assertEqual(c.get_function(FunctionName="second")["Configuration"]["Handler"], "main.handle")
        updated = c.update_function_configuration(FunctionName="second", Timeout=9)
        self.assertEqual(updated["Timeout"], 9)
        # Its asynchronous invocations run on its own queue.
        queued = c.invoke(FunctionName="second", InvocationType="Event", Payload=b'{"a":1}')
        self.assertEqual(queued["StatusCode"], 202)
        # With more than one function, each line names the function it is of.
        self.service.wait_for_line(r"^\[second\] END RequestId: %s$" % queued["ResponseMetadata"]["RequestId"])
        request_id = c.invoke(FunctionName="function", Payload=b'{"Echo":"one"}')["ResponseMetadata"]["RequestId"]
        self.service.wait_for_line(r"^\[function\] START RequestId: %s Version: \$LATEST$" % request_id)
        c.delete_function(FunctionName="second")
        for call in (lambda: c.invoke(FunctionName="second", Payload=b"{}"),
                     lambda: c.get_function(FunctionName="second"),
                     lambda: c.delete_function(FunctionName="second")):
            with self.assertRaises(c.exceptions.ResourceNotFoundException):
                call()
        self.assertEqual([f["FunctionName"] for f in c.list_functions()["Functions"]], ["function"])
        # The name is free again.
        self.create()
        self.assertEqual(c.invoke(FunctionName="second", Payload=b'{"Echo":"again"}')["Payload"].read(),
                         b'{"Echo": "again"}')

    def test_new_code_runs_in_new_environments(self):
        c = self.client
        made = self.create()
        self.assertNotIn("CODE_VERSION", json.loads(c.invoke(FunctionName="second", Payload=b'{"env":true}')
                                                    ["Payload"].read())["env"])
        second = package_of(None, "#!/bin/sh\nCODE_VERSION=2 exec /usr/bin/python3 %s\n" % SCRIPTED)
        with self.assertRaises(c.exceptions.PreconditionFailedException):
            c.update_function_code(FunctionName="second", ZipFile=second, RevisionId="not-the-latest")
        for refused in ({"ZipFile": b"not a zip"}, {"S3Bucket": "b", "S3Key": "k"}):
            with self.assertRaises(c.exceptions.InvalidParameterValueException):
                self.raw.update_function_code(FunctionName="second", **refused)
        updated = c.update_function_code(FunctionName="second", ZipFile=second, RevisionId=made["RevisionId"])
        self.assertNotEqual(updated["CodeSha256"], made["CodeSha256"])
        self.assertNotEqual(updated["RevisionId"], made["RevisionId"])
        self.assertEqual(updated["CodeSize"], len(second))
        c.get_waiter("function_updated_v2").wait(FunctionName="second", WaiterConfig={"Delay": 1, "MaxAttempts": 2})
        env = json.loads(c.invoke(FunctionName="second", Payload=b'{"env":true}')["Payload"].read())["env"]
        self.assertEqual(env["CODE_VERSION"], "2")
        # A change of configuration after it keeps the new code.
        c.update_function_configuration(FunctionName="second", Timeout=8)
        env = json.loads(c.invoke(FunctionName="second", Payload=b'{"env":true}')["Payload"].read())["env"]
        self.assertEqual(env["CODE_VERSION"], "2")
        # The function given at start takes new code too: here the same script.
        c.update_function_code(FunctionName="function", ZipFile=second)
        env = json.loads(c.invoke(FunctionName="function", Payload=b'{"env":true}')["Payload"].read())["env"]
        self.assertEqual((env["CODE_VERSION"], env["AWS_LAMBDA_FUNCTION_NAME"]), ("2", "function"))

    def test_code_location_serves_the_package_each_version_runs(self):
        import urllib.error
        import urllib.request
        c = self.client
        self.create()
        second = package_of(None, "#!/bin/sh\nCODE_VERSION=2 exec /usr/bin/python3 %s\n" % SCRIPTED)
        c.publish_version(FunctionName="second")
        c.update_function_code(FunctionName="second", ZipFile=second)

        def served(**names):
            location = c.get_function(**names)["Code"]["Location"]
            self.assertTrue(location.startswith(self.service.url + "/local-lambda/code/second"), location)
            with urllib.request.urlopen(location, timeout=10) as reply:
                self.assertEqual(reply.headers["Content-Type"], "application/zip")
                return reply.read()
        self.assertEqual(served(FunctionName="second"), second)
        self.assertEqual(served(FunctionName="second", Qualifier="1"), package_of(SCRIPTED))
        # The function given at start runs a command here: no package to serve.
        self.assertEqual(c.get_function(FunctionName="function")["Code"]["Location"], "")
        status = None
        try:
            urllib.request.urlopen(self.service.url + "/local-lambda/code/function", timeout=10)
        except urllib.error.HTTPError as e:
            status = (e.code, e.headers["x-amzn-ErrorType"])
        self.assertEqual(status, (404, "ResourceNotFoundException"))

    def test_published_versions_keep_running_their_own_code(self):
        c = self.client
        self.create()
        one = c.publish_version(FunctionName="second", Description="first")
        self.assertEqual((one["Version"], one["FunctionArn"], one["Description"]),
                         ("1", "arn:aws:lambda:us-east-1:000000000000:function:second:1", "first"))
        # Nothing changed: no new number.
        self.assertEqual(c.publish_version(FunctionName="second")["Version"], "1")
        second = package_of(None, "#!/bin/sh\nCODE_VERSION=2 exec /usr/bin/python3 %s\n" % SCRIPTED)
        latest = c.update_function_code(FunctionName="second", ZipFile=second)
        with self.assertRaises(c.exceptions.InvalidParameterValueException):
            c.publish_version(FunctionName="second", CodeSha256=one["CodeSha256"])
        self.assertEqual(c.publish_version(FunctionName="second", CodeSha256=latest["CodeSha256"])["Version"], "2")

        def run(**where):
            reply = c.invoke(Payload=b'{"env":true}', **where)
            env = json.loads(reply["Payload"].read())["env"]
            return reply["ExecutedVersion"], env.get("CODE_VERSION"), env["AWS_LAMBDA_FUNCTION_VERSION"]
        self.assertEqual(run(FunctionName="second:1"), ("1", None, "1"))
        self.assertEqual(run(FunctionName="second", Qualifier="2"), ("2", "2", "2"))
        self.assertEqual(run(FunctionName="arn:aws:lambda:us-east-1:000000000000:function:second:1"), ("1", None, "1"))
        self.assertEqual(run(FunctionName="second"), ("$LATEST", "2", "$LATEST"))
        got = c.get_function_configuration(FunctionName="second", Qualifier="1")
        self.assertEqual((got["Version"], got["FunctionArn"].rsplit(":", 1)[1]), ("1", "1"))
        self.assertEqual([v["Version"] for v in c.list_versions_by_function(FunctionName="second")["Versions"]],
                         ["$LATEST", "1", "2"])
        for missing in (dict(FunctionName="second:3"), dict(FunctionName="second", Qualifier="3")):
            with self.assertRaises(c.exceptions.ResourceNotFoundException):
                c.invoke(Payload=b"{}", **missing)
        # Each version is served as itself: its START line, its log stream, its event invoke
        # configuration (an alias's being its version's) and its records.
        c.create_alias(FunctionName="second", Name="live", FunctionVersion="1")
        for where in (dict(FunctionName="second:1"), dict(FunctionName="second", Qualifier="live")):
            reply = c.invoke(Payload=b'{"env":true}', LogType="Tail", **where)
            tail = base64.b64decode(reply["LogResult"]).decode()
            self.assertIn("START RequestId: %s Version: 1\n" % reply["ResponseMetadata"]["RequestId"], tail)
            self.assertIn("/[1]", json.loads(reply["Payload"].read())["env"]["AWS_LAMBDA_LOG_STREAM_NAME"])
        put = c.put_function_event_invoke_config(
            FunctionName="second", Qualifier="1", MaximumRetryAttempts=0,
            DestinationConfig={"OnFailure": {"Destination": FAILED}})
        self.assertEqual(put["FunctionArn"], "arn:aws:lambda:us-east-1:000000000000:function:second:1")
        self.assertEqual(c.get_function_event_invoke_config(FunctionName="second", Qualifier="live")["FunctionArn"],
                         "arn:aws:lambda:us-east-1:000000000000:function:second:live")
        with self.assertRaises(c.exceptions.ResourceNotFoundException):
            c.get_function_event_invoke_config(FunctionName="second")
        self.assertEqual([x["FunctionArn"].rsplit(":", 1)[1] for x in
                          c.list_function_event_invoke_configs(FunctionName="second")["FunctionEventInvokeConfigs"]],
                         ["1"])
        request_id = c.invoke(FunctionName="second:1", InvocationType="Event", Payload=b'{"fail":true}')[
            "ResponseMetadata"]["RequestId"]
        record, = json_lines(os.path.join(self.service.data, "versions", "second", "1", "destinations",
                                          target_file(FAILED)), 1, log=self.service.lines)
        self.assertEqual((record["requestContext"]["requestId"], record["requestContext"]["functionArn"],
                          record["responseContext"]["executedVersion"]),
                         (request_id, "arn:aws:lambda:us-east-1:000000000000:function:second:1", "1"))
        c.delete_function_event_invoke_config(FunctionName="second", Qualifier="1")
        c.delete_alias(FunctionName="second", Name="live")
        # A version's configuration does not change.
        with self.assertRaises(c.exceptions.ResourceNotFoundException):
            c.update_function_configuration(FunctionName="second:1", Timeout=9)
        # The function given at start publishes too.
        self.assertEqual(c.publish_version(FunctionName="function")["Version"], "1")
        self.assertEqual(c.invoke(FunctionName="function:1", Payload=b'{"Echo":"v1"}')["Payload"].read(), b'"v1"')

    def test_aliases_route_to_their_versions_by_weight(self):
        c = self.client
        self.create()
        c.publish_version(FunctionName="second")
        second = package_of(None, "#!/bin/sh\nCODE_VERSION=2 exec /usr/bin/python3 %s\n" % SCRIPTED)
        c.update_function_code(FunctionName="second", ZipFile=second)
        c.publish_version(FunctionName="second")
        live = c.create_alias(FunctionName="second", Name="live", FunctionVersion="1", Description="d")
        self.assertEqual((live["AliasArn"], live["FunctionVersion"], live["Description"]),
                         ("arn:aws:lambda:us-east-1:000000000000:function:second:live", "1", "d"))

        def ran(name, qualifier=None):
            args = dict(FunctionName=name, Payload=b'{"env":true}', **({"Qualifier": qualifier} if qualifier else {}))
            reply = c.invoke(**args)
            json.loads(reply["Payload"].read())
            return reply["ExecutedVersion"]
        self.assertEqual({ran("second:live"), ran("second", "live"), ran(live["AliasArn"])}, {"1"})
        with self.assertRaises(c.exceptions.ResourceConflictException):
            c.create_alias(FunctionName="second", Name="live", FunctionVersion="2")
        for refused in (dict(Name="123", FunctionVersion="1"), dict(Name="x", FunctionVersion="9"),
                        dict(Name="y", FunctionVersion="1", RoutingConfig={"AdditionalVersionWeights": {"1": 0.5}}),
                        dict(Name="z", FunctionVersion="1", RoutingConfig={"AdditionalVersionWeights": {"2": 1.5}})):
            with self.assertRaises(botocore.exceptions.ClientError, msg=refused):
                self.raw.create_alias(FunctionName="second", **refused)
        # Half of the invocations go to version 2; 200 draws fall far from none or all.
        updated = c.update_alias(FunctionName="second", Name="live",
                                 RoutingConfig={"AdditionalVersionWeights": {"2": 0.5}}, RevisionId=live["RevisionId"])
        self.assertEqual(updated["RoutingConfig"], {"AdditionalVersionWeights": {"2": 0.5}})
        counts = collections.Counter(ran("second:live") for _ in range(200))
        self.assertEqual(set(counts), {"1", "2"})
        self.assertGreater(min(counts.values()), 40, counts)
        with self.assertRaises(c.exceptions.PreconditionFailedException):
            c.update_alias(FunctionName="second", Name="live", FunctionVersion="2", RevisionId=live["RevisionId"])
        c.update_alias(FunctionName="second", Name="live", FunctionVersion="2", RoutingConfig={"AdditionalVersionWeights": {}})
        self.assertEqual(c.get_alias(FunctionName="second", Name="live")["FunctionVersion"], "2")
        self.assertEqual(ran("second:live"), "2")
        self.assertEqual([a["Name"] for a in c.list_aliases(FunctionName="second")["Aliases"]], ["live"])
        self.assertEqual(c.list_aliases(FunctionName="second", FunctionVersion="1")["Aliases"], [])
        # A version an alias sends to stays; $LATEST goes only with the function.
        with self.assertRaises(c.exceptions.ResourceConflictException):
            c.delete_function(FunctionName="second", Qualifier="2")
        with self.assertRaises(c.exceptions.InvalidParameterValueException):
            c.delete_function(FunctionName="second", Qualifier="$LATEST")
        c.delete_function(FunctionName="second:1")
        self.assertEqual([v["Version"] for v in c.list_versions_by_function(FunctionName="second")["Versions"]],
                         ["$LATEST", "2"])
        with self.assertRaises(c.exceptions.ResourceNotFoundException):
            c.invoke(FunctionName="second:1", Payload=b"{}")
        # Its number is not given again.
        c.update_function_configuration(FunctionName="second", Timeout=11)
        self.assertEqual(c.publish_version(FunctionName="second")["Version"], "3")
        c.delete_alias(FunctionName="second", Name="live")
        for call in (lambda: c.get_alias(FunctionName="second", Name="live"),
                     lambda: c.invoke(FunctionName="second:live", Payload=b"{}")):
            with self.assertRaises(c.exceptions.ResourceNotFoundException):
                call()

    def test_a_failure_destination_that_is_another_function_runs_it_with_the_record(self):
        c = self.client
        target = self.create()["FunctionArn"]
        c.put_function_event_invoke_config(FunctionName="second", DestinationConfig={"OnSuccess": {"Destination": DONE}})
        c.put_function_event_invoke_config(FunctionName="function", MaximumRetryAttempts=0,
                                           DestinationConfig={"OnFailure": {"Destination": target}})
        failed = event(c, {"ShouldFail": True})
        # The second function ran with the first one's failure record as its event, and its
        # own success record, in its own folder, carries that record as its answer.
        path = os.path.join(self.service.data, "functions", "second", "destinations", target_file(DONE))
        deadline = time.monotonic() + 20
        while not (os.path.exists(path) and open(path).read().strip()) and time.monotonic() < deadline:
            time.sleep(0.05)
        (record,) = [json.loads(line) for line in open(path) if line.strip()]
        handed = record["requestPayload"]
        self.assertEqual((handed["requestContext"]["requestId"], handed["requestContext"]["condition"]),
                         (failed, "RetriesExhausted"))
        self.assertEqual(record["responsePayload"], handed)

    def test_a_package_without_a_bootstrap_is_taken_and_fails_at_invoke(self):
        import io
        import zipfile
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w") as z:
            z.writestr("README", "no bootstrap here")
        self.assertEqual(self.create(Code={"ZipFile": out.getvalue()})["State"], "Active")
        reply = self.client.invoke(FunctionName="second", Payload=b"{}")
        self.assertEqual(reply["FunctionError"], "Unhandled")
        self.assertEqual(json.loads(reply["Payload"].read())["errorType"], "Runtime.InvalidEntrypoint")

    def test_invocations_racing_creates_and_deletes_are_each_answered(self):
        # What runs when its function is deleted finishes as itself.
        self.create(Timeout=10)
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            running = pool.submit(lambda: self.client.invoke(FunctionName="second", Payload=b'{"sleep":1.5}'))
            time.sleep(0.5)
            self.client.delete_function(FunctionName="second")
            reply = running.result(timeout=20)
        self.assertEqual((reply["StatusCode"], "FunctionError" in reply), (200, False))
        self.assertEqual(json.loads(reply["Payload"].read()), {"sleep": 1.5})
        self.assertLess(time.monotonic() - started, 5)
        # Two threads make and end one name while six invoke it: each call is answered at
        # once, as run, not found or (the function's one environment taken) throttled.
        outcomes = collections.Counter()
        stop = time.monotonic() + 4
        slowest = [0.0]

        def churn():
            c = self.service.client()
            while time.monotonic() < stop:
                for change in (lambda: self.create(c), lambda: c.delete_function(FunctionName="second")):
                    try:
                        change()
                    except c.exceptions.ResourceConflictException:
                        pass
                    except c.exceptions.ResourceNotFoundException:
                        pass

        def call():
            c = self.service.client(botocore.config.Config(read_timeout=20))
            while time.monotonic() < stop:
                began = time.monotonic()
                try:
                    body = c.invoke(FunctionName="second", Payload=b'{"sleep":0.02}')["Payload"].read()
                    outcomes["ran" if json.loads(body) == {"sleep": 0.02} else body.decode()] += 1
                except botocore.exceptions.ClientError as e:
                    outcomes[e.response["Error"]["Code"]] += 1
                slowest[0] = max(slowest[0], time.monotonic() - began)

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            for future in [pool.submit(churn) for _ in range(2)] + [pool.submit(call) for _ in range(6)]:
                future.result(timeout=60)
        self.assertLessEqual(set(outcomes), {"ran", "ResourceNotFoundException", "TooManyRequestsException"}, outcomes)
        self.assertGreater(outcomes["ran"], 0, outcomes)
        self.assertLess(slowest[0], 5, outcomes)

    def test_listing_pages_through_every_function(self):
        for name in ("c-fn", "a-fn", "b-fn"):
            self.create(FunctionName=name)
        pages = self.client.get_paginator("list_functions").paginate(PaginationConfig={"PageSize": 2})
        listed = [[f["FunctionName"] for f in page["Functions"]] for page in pages]
        self.assertEqual(listed, [["a-fn", "b-fn"], ["c-fn", "function"]])
        with self.assertRaises(botocore.exceptions.ClientError) as refused:
            self.raw.list_functions(MaxItems=0)
        self.assertEqual(refused.exception.response["Error"]["Code"], "ValidationException")
        # With FunctionVersion=ALL every published version too, each in its place.
        for n in range(3):
            self.client.publish_version(FunctionName="b-fn")
            self.client.update_function_configuration(FunctionName="b-fn", Timeout=4 + n)
        pages = self.client.get_paginator("list_functions").paginate(FunctionVersion="ALL",
                                                                   PaginationConfig={"PageSize": 2})
        self.assertEqual([f["FunctionArn"].split(":function:")[1] for page in pages for f in page["Functions"]],
                         ["a-fn", "b-fn", "b-fn:1", "b-fn:2", "b-fn:3", "c-fn", "function"])
        pages = list(self.client.get_paginator("list_versions_by_function").paginate(
            FunctionName="b-fn", PaginationConfig={"PageSize": 3}))
        self.assertEqual([[v["Version"] for v in page["Versions"]] for page in pages], [["$LATEST", "1", "2"], ["3"]])
        self.assertEqual(pages[0]["NextMarker"], "2")
        # The account as this service has it.
        settings = self.client.get_account_settings()
        self.assertEqual((settings["AccountLimit"]["ConcurrentExecutions"],
                          settings["AccountLimit"]["UnreservedConcurrentExecutions"],
                          settings["AccountLimit"]["CodeSizeUnzipped"], settings["AccountUsage"]["FunctionCount"]),
                         (1000, 1000, 262144000, 4))
        self.assertGreater(settings["AccountUsage"]["TotalCodeSize"], 0)

    def test_tags_and_reserved_concurrency(self):
        c = self.client
        arn = self.create(Tags={"team": "a"})["FunctionArn"]
        c.tag_resource(Resource=arn, Tags={"stage": "test"})
        self.assertEqual(c.list_tags(Resource=arn)["Tags"], {"team": "a", "stage": "test"})
        c.untag_resource(Resource=arn, TagKeys=["team", "absent"])
        self.assertEqual(c.get_function(FunctionName="second")["Tags"], {"stage": "test"})
        for tags, named in (({"aws:x": "v"}, "aws:"), ({"k": "v" * 257}, "over 256"),
                            ({"t%d" % i: "v" for i in range(50)}, "at most 50")):
            with self.assertRaises(c.exceptions.InvalidParameterValueException) as refused:
                c.tag_resource(Resource=arn, Tags=tags)
            self.assertIn(named, refused.exception.response["Error"]["Message"])
        self.assertEqual(c.list_tags(Resource=arn)["Tags"], {"stage": "test"})
        with self.assertRaises(c.exceptions.ResourceNotFoundException):
            c.list_tags(Resource=arn.replace("second", "nobody"))
        # No reserved concurrency: none said; 0 throttles every call with its reason; back
        # to the service's own once deleted.
        self.assertNotIn("ReservedConcurrentExecutions", c.get_function_concurrency(FunctionName="second"))
        self.assertEqual(c.put_function_concurrency(FunctionName="second", ReservedConcurrentExecutions=0)
                         ["ReservedConcurrentExecutions"], 0)
        self.assertEqual(c.get_function_concurrency(FunctionName="second")["ReservedConcurrentExecutions"], 0)
        self.assertEqual(c.get_function(FunctionName="second")["Concurrency"], {"ReservedConcurrentExecutions": 0})
        with self.assertRaises(c.exceptions.TooManyRequestsException) as throttled:
            c.invoke(FunctionName="second", Payload=b"{}")
        self.assertEqual(throttled.exception.response["Reason"], "ReservedFunctionConcurrentInvocationLimitExceeded")
        # Other functions are not held back.
        self.assertEqual(c.invoke(FunctionName="function", Payload=b'{"Echo":"free"}')["Payload"].read(), b'"free"')
        with self.assertRaises(botocore.exceptions.ClientError):
            self.raw.put_function_concurrency(FunctionName="second", ReservedConcurrentExecutions=-1)
        c.delete_function_concurrency(FunctionName="second")
        self.assertEqual(c.invoke(FunctionName="second", Payload=b'{"Echo":"back"}')["StatusCode"], 200)

    def test_packages_from_the_packages_folder_and_publish_on_create_and_update(self):
        with tempfile.TemporaryDirectory() as packages, tempfile.TemporaryDirectory() as elsewhere:
            open(os.path.join(packages, "v1.zip"), "wb").write(package_of(SCRIPTED))
            open(os.path.join(packages, "v2.zip"), "wb").write(
                package_of(None, "#!/bin/sh\nCODE_VERSION=2 exec /usr/bin/python3 %s\n" % SCRIPTED))
            open(os.path.join(elsewhere, "secret.zip"), "wb").write(package_of(SCRIPTED))
            os.symlink(os.path.join(elsewhere, "secret.zip"), os.path.join(packages, "link.zip"))
            with Service("--packages", packages) as s:
                c = s.client()
                made = c.create_function(FunctionName="big", Role="arn:aws:iam::000000000000:role/r",
                                         Code={"S3Bucket": "local-lambda", "S3Key": "v1.zip"}, Publish=True)
                self.assertEqual((made["Version"], made["FunctionArn"]),
                                 ("1", "arn:aws:lambda:us-east-1:000000000000:function:big:1"))
                updated = c.update_function_code(FunctionName="big", S3Bucket="local-lambda", S3Key="v2.zip",
                                                 Publish=True)
                self.assertEqual(updated["Version"], "2")
                env = json.loads(c.invoke(FunctionName="big:2", Payload=b'{"env":true}')["Payload"].read())["env"]
                self.assertEqual(env["CODE_VERSION"], "2")
                self.assertNotIn("CODE_VERSION", json.loads(
                    c.invoke(FunctionName="big:1", Payload=b'{"env":true}')["Payload"].read())["env"])
                # Only a plain name of a file in the folder: no path out of it, no link.
                for key, named in (("../%s/secret.zip" % os.path.basename(elsewhere), "is not the name of a zip"),
                                   (os.path.join(elsewhere, "secret.zip"), "is not the name of a zip"),
                                   (".hidden.zip", "is not the name of a zip"),
                                   ("link.zip", "cannot be read"),
                                   ("missing.zip", "cannot be read")):
                    with self.subTest(key=key):
                        with self.assertRaises(c.exceptions.InvalidParameterValueException) as refused:
                            c.update_function_code(FunctionName="big", S3Bucket="local-lambda", S3Key=key)
                        self.assertIn(named, refused.exception.response["Error"]["Message"])

    def test_not_found_is_worded_as_lambda_words_it_for_every_operation(self):
        c = self.client
        arn = "arn:aws:lambda:us-east-1:000000000000:function:nosuch"
        for call in (lambda: c.get_function(FunctionName="nosuch"),
                     lambda: c.get_function_configuration(FunctionName="nosuch"),
                     lambda: c.update_function_configuration(FunctionName="nosuch", Timeout=5),
                     lambda: c.delete_function(FunctionName="nosuch"),
                     lambda: c.publish_version(FunctionName="nosuch"),
                     lambda: c.list_versions_by_function(FunctionName="nosuch"),
                     lambda: c.list_aliases(FunctionName="nosuch"),
                     lambda: c.get_function_concurrency(FunctionName="nosuch"),
                     lambda: c.list_tags(Resource=arn),
                     lambda: c.get_function_event_invoke_config(FunctionName="nosuch")):
            with self.assertRaises(c.exceptions.ResourceNotFoundException) as refused:
                call()
            self.assertEqual(refused.exception.response["Error"]["Message"], "Function not found: " + arn)
        with self.assertRaises(c.exceptions.ResourceNotFoundException) as refused:
            c.get_function(FunctionName="function", Qualifier="9")
        self.assertEqual(refused.exception.response["Error"]["Message"],
                         "Function not found: arn:aws:lambda:us-east-1:000000000000:function:function:9")
        with self.assertRaises(c.exceptions.ResourceNotFoundException) as refused:
            c.get_alias(FunctionName="function", Name="nope")
        self.assertEqual(refused.exception.response["Error"]["Message"],
                         "Alias not found: arn:aws:lambda:us-east-1:000000000000:function:function:nope")

    def test_creates_that_cannot_be_honoured_are_refused_and_make_nothing(self):
        self.create()
        with self.assertRaises(self.client.exceptions.ResourceConflictException) as refused:
            self.create()
        self.assertEqual(refused.exception.response["Error"]["Message"], "Function already exist: second")
        with self.assertRaises(self.client.exceptions.ResourceConflictException):
            self.create(FunctionName="function")
        # What breaks the model is a ValidationException, worded as Lambda words it; what
        # only Lambda (or this service) knows is an InvalidParameterValueException.
        invalid, value = "InvalidParameterValueException", "ValidationException"
        name_pattern = ("Member must satisfy regular expression pattern: (arn:(aws[a-zA-Z-]*)?:lambda:)?"
                        "([a-z]{2}(-gov)?-[a-z]+-\\d{1}:)?(\\d{12}:)?(function:)?([a-zA-Z0-9-_]+)"
                        "(:(\\$LATEST|[a-zA-Z0-9-_]+))?")
        for fields, code, named in (
                ({"FunctionName": "two words"}, value,
                 "1 validation error detected: Value 'two words' at 'functionName' failed to satisfy constraint: " +
                 name_pattern),
                ({"FunctionName": "a/b"}, value, "Value 'a/b' at 'functionName'"),
                ({"FunctionName": "n" * 65}, invalid, "1 to 64 letters"),
                ({"Timeout": 0}, value, "1 validation error detected: Value '0' at 'timeout' failed to satisfy "
                                        "constraint: Member must have value greater than or equal to 1"),
                ({"Timeout": 901}, value, "Value '901' at 'timeout' failed to satisfy constraint: Member must "
                                          "have value less than or equal to 900"),
                ({"MemorySize": 127}, value, "Value '127' at 'memorySize'"),
                ({"MemorySize": 10241, "Timeout": 0}, value,
                 "2 validation errors detected: Value '0' at 'timeout' failed to satisfy constraint: Member must "
                 "have value greater than or equal to 1; Value '10241' at 'memorySize' failed to satisfy "
                 "constraint: Member must have value less than or equal to 10240"),
                ({"Role": "r"}, value, "Value 'r' at 'role' failed to satisfy constraint: Member must satisfy "
                                       "regular expression pattern: arn:(aws[a-zA-Z-]*)?:iam::\\d{12}:role/?"),
                ({"Runtime": "python3.42"}, value, "Value 'python3.42' at 'runtime' failed to satisfy constraint: "
                                                   "Member must satisfy enum value set: [nodejs, "),
                ({"Architectures": ["mips"]}, value, "Value '[mips]' at 'architectures' failed to satisfy constraint: "
                                                     "Member must satisfy constraint: [Member must satisfy enum value "
                                                     "set: [x86_64, arm64]]"),
                ({"Architectures": ["x86_64", "arm64"]}, value, "Member must have length less than or equal to 1"),
                ({"PackageType": "Box"}, value, "at 'packageType'"),
                ({"Code": {"ZipFile": b"not a zip"}}, invalid, "Could not unzip uploaded file"),
                ({"Runtime": "python3.9"}, invalid, "Runtime python3.9"),
                ({"Layers": ["arn:aws:lambda:us-east-1:000000000000:layer:l:1"]}, invalid, "Layers"),
                ({"Code": {"S3Bucket": "b", "S3Key": "k"}}, invalid, "reads no S3 bucket"),
                ({"Code": {"S3Bucket": "local-lambda", "S3Key": "k.zip"}}, invalid, "without --packages")):
            with self.assertRaises(botocore.exceptions.ClientError) as raised:
                self.create(client=self.raw, **dict({"FunctionName": "third"}, **fields))
            error = raised.exception.response["Error"]
            self.assertEqual(error["Code"], code, fields)
            self.assertIn(named, error["Message"], fields)
        # Required members, as the model has them.
        with self.assertRaises(botocore.exceptions.ClientError) as raised:
            self.raw.create_function(FunctionName="third", Code={"ZipFile": package_of(SCRIPTED)})
        self.assertEqual(raised.exception.response["Error"]["Message"],
                         "1 validation error detected: Value null at 'role' failed to satisfy constraint: Member "
                         "must not be null")
        self.assertEqual([f["FunctionName"] for f in self.client.list_functions()["Functions"]], ["function", "second"])
        # The function given at start is not the API's to end.
        with self.assertRaises(self.client.exceptions.InvalidParameterValueException):
            self.client.delete_function(FunctionName="function")


TEMPLATE = """
Transform: AWS::Serverless-2016-10-31
Parameters:
  Greeting: {Type: String, Default: hi}
  Stage: {Type: String, Default: test}
Conditions:
  Kept: !Equals [!Ref Stage, test]
Globals:
  Function:
    Runtime: provided.al2023
    Handler: bootstrap
    Timeout: 5
    Environment:
      Variables: {FROM_GLOBALS: g, GREETING: globals}
Resources:
  Worker:
    Type: AWS::Serverless::Function
    Properties:
      CodeUri: fn/
      ReservedConcurrentExecutions: 3
      AutoPublishAlias: live
      Environment:
        Variables:
          GREETING: !Ref Greeting
          SUB: !Sub "${AWS::Region}-${Greeting}"
          SINK: !GetAtt Sink.Arn
      EventInvokeConfig:
        MaximumRetryAttempts: 0
        DestinationConfig:
          OnSuccess: {Type: Lambda, Destination: !GetAtt Sink.Arn}
  Sink:
    Type: AWS::Serverless::Function
    Properties:
      FunctionName: the-sink
      CodeUri: fn/
      EventInvokeConfig:
        DestinationConfig:
          OnSuccess: {Type: SNS, Destination: %s}
  Skipped:
    Type: AWS::Serverless::Function
    Condition: Kept
    Properties: {CodeUri: nowhere/}
""" % DONE


class FunctionsThatLast(unittest.TestCase):
    """With --data, what was made through the API is served again after a stop or kill -9."""

    ROLE = "arn:aws:iam::000000000000:role/r"

    @staticmethod
    def code(version):
        return package_of(None, "#!/bin/sh\nCODE_VERSION=%d exec /usr/bin/python3 %s\n" % (version, SCRIPTED))

    @staticmethod
    def code_version(client, name):
        reply = client.invoke(FunctionName=name, Payload=b'{"env":true}')
        return json.loads(reply["Payload"].read())["env"].get("CODE_VERSION")

    def killed(self, service):
        service.proc.send_signal(signal.SIGKILL)
        service.proc.wait(timeout=10)
        service.__exit__()

    def test_functions_versions_aliases_tags_and_settings_survive_kill_9(self):
        with tempfile.TemporaryDirectory() as data:
            first = Service("--data", data)
            c = first.client()
            made = c.create_function(FunctionName="second", Role=self.ROLE, Code={"ZipFile": self.code(1)},
                                     Environment={"Variables": {"COLOUR": "blue"}}, Tags={"team": "a"})
            c.update_function_code(FunctionName="second", ZipFile=self.code(2))
            c.update_function_configuration(FunctionName="second", Timeout=7, Description="kept")
            self.assertEqual(c.publish_version(FunctionName="second")["Version"], "1")
            c.update_function_code(FunctionName="second", ZipFile=self.code(3))
            self.assertEqual(c.publish_version(FunctionName="second")["Version"], "2")
            c.delete_function(FunctionName="second", Qualifier="2")
            c.create_alias(FunctionName="second", Name="live", FunctionVersion="1")
            c.put_function_concurrency(FunctionName="second", ReservedConcurrentExecutions=2)
            c.put_function_event_invoke_config(FunctionName="second", MaximumRetryAttempts=0)
            c.tag_resource(Resource="arn:aws:lambda:us-east-1:000000000000:function:function", Tags={"who": "me"})
            c.publish_version(FunctionName="function")
            c.create_alias(FunctionName="function", Name="stable", FunctionVersion="1")
            before = c.get_function_configuration(FunctionName="second")
            self.assertNotEqual(before["CodeSha256"], made["CodeSha256"])
            self.killed(first)
            # What a create that was never answered leaves: a folder without its record.
            os.makedirs(os.path.join(data, "functions", "ghost", "queue"))
            open(os.path.join(data, "incoming-x.zip"), "wb").close()

            second = Service("--data", data)
            try:
                c = second.client()
                second.wait_for_line(r"^local-lambda: served again from %s: 1 function\(s\) made through the API "
                                     r"and 2 published version\(s\)$" % re.escape(data))
                self.assertEqual([f["FunctionName"] for f in c.list_functions()["Functions"]], ["function", "second"])
                got = c.get_function_configuration(FunctionName="second")
                for key in ("CodeSha256", "CodeSize", "RevisionId", "Timeout", "Description", "Environment",
                            "LastModified"):
                    self.assertEqual(got[key], before[key], key)
                self.assertEqual(self.code_version(c, "second"), "3")
                self.assertEqual(self.code_version(c, "second:live"), "2")
                self.assertEqual(self.code_version(c, "second:1"), "2")
                self.assertEqual([v["Version"] for v in c.list_versions_by_function(FunctionName="second")["Versions"]],
                                 ["$LATEST", "1"])
                # A deleted version's number is not given again.
                c.update_function_code(FunctionName="second", ZipFile=self.code(4))
                self.assertEqual(c.publish_version(FunctionName="second")["Version"], "3")
                self.assertEqual(c.list_tags(Resource=made["FunctionArn"])["Tags"], {"team": "a"})
                self.assertEqual(c.get_function_concurrency(FunctionName="second")["ReservedConcurrentExecutions"], 2)
                self.assertEqual(
                    c.get_function_event_invoke_config(FunctionName="second")["MaximumRetryAttempts"], 0)
                self.assertEqual(c.list_tags(Resource="arn:aws:lambda:us-east-1:000000000000:function:function")
                                 ["Tags"], {"who": "me"})
                self.assertEqual(c.get_alias(FunctionName="function", Name="stable")["FunctionVersion"], "1")
                self.assertEqual(c.invoke(FunctionName="function:stable", Payload=b'{"Echo":"v1"}')["Payload"].read(),
                                 b'"v1"')
                self.assertFalse(os.path.exists(os.path.join(data, "functions", "ghost")))
                self.assertFalse(os.path.exists(os.path.join(data, "incoming-x.zip")))
                # Only the package it runs is kept beside its record.
                self.assertEqual(len([n for n in os.listdir(os.path.join(data, "functions", "second"))
                                      if n.endswith(".zip")]), 1)
                c.delete_function(FunctionName="second")
            finally:
                second.__exit__()
            # A clean stop; what was deleted stays deleted.
            third = Service("--data", data)
            try:
                c = third.client()
                self.assertEqual([f["FunctionName"] for f in c.list_functions()["Functions"]], ["function"])
                self.assertFalse(os.path.exists(os.path.join(data, "functions", "second")))
                self.assertEqual(c.get_alias(FunctionName="function", Name="stable")["FunctionVersion"], "1")
            finally:
                third.__exit__()
            # --reset sets every record aside and starts with none.
            with Service("--data", data, "--reset") as fourth:
                fourth.wait_for_line(r"^local-lambda: --reset: .*the first function's record, .* and the published "
                                     r"versions set aside in ")
                with self.assertRaises(botocore.exceptions.ClientError):
                    fourth.client().get_alias(FunctionName="function", Name="stable")

    def test_a_change_that_cannot_be_kept_changes_nothing(self):
        with tempfile.TemporaryDirectory() as data, Service("--data", data) as s:
            c = s.client()
            c.create_function(FunctionName="second", Role=self.ROLE, Code={"ZipFile": self.code(1)}, Tags={"a": "1"})
            blocker = os.path.join(data, "functions", "second", "function.json.tmp")
            os.mkdir(blocker)
            for change in (lambda: c.tag_resource(Resource="arn:aws:lambda:us-east-1:000000000000:function:second",
                                                  Tags={"b": "2"}),
                           lambda: c.update_function_configuration(FunctionName="second", Timeout=9),
                           lambda: c.update_function_code(FunctionName="second", ZipFile=self.code(2)),
                           lambda: c.create_alias(FunctionName="second", Name="live", FunctionVersion="$LATEST"),
                           lambda: c.put_function_concurrency(FunctionName="second", ReservedConcurrentExecutions=1),
                           lambda: c.publish_version(FunctionName="second")):
                with self.assertRaises(botocore.exceptions.ClientError) as refused:
                    change()
                error = refused.exception.response["Error"]
                # Said as the service's own fault, with the system's reason and none of its paths.
                self.assertEqual((error["Code"], error["Message"]),
                                 ("ServiceException", "The change was not made, as it cannot be kept: Is a directory."))
            s.wait_for_line(r"^local-lambda: version 1 of second was not published: cannot write %s: Is a directory$"
                            % re.escape(os.path.join(data, "functions", "second", "function.json.tmp")))
            self.assertEqual(c.list_tags(Resource="arn:aws:lambda:us-east-1:000000000000:function:second")["Tags"],
                             {"a": "1"})
            self.assertEqual(c.get_function_configuration(FunctionName="second")["Timeout"], 3)
            self.assertEqual(self.code_version(c, "second"), "1")
            self.assertEqual(c.list_aliases(FunctionName="second")["Aliases"], [])
            self.assertNotIn("ReservedConcurrentExecutions", c.get_function_concurrency(FunctionName="second"))
            self.assertEqual(len([n for n in os.listdir(os.path.join(data, "functions", "second"))
                                  if n.endswith(".zip")]), 1)
            os.rmdir(blocker)
            c.tag_resource(Resource="arn:aws:lambda:us-east-1:000000000000:function:second", Tags={"b": "2"})
            # The refused version took no number, and is not there after a restart either.
            self.assertEqual(c.publish_version(FunctionName="second")["Version"], "1")
            self.assertEqual([v["Version"] for v in c.list_versions_by_function(FunctionName="second")["Versions"]],
                             ["$LATEST", "1"])
            s.stop()
            with Service("--data", data) as again:
                self.assertEqual([v["Version"] for v in again.client().list_versions_by_function(
                    FunctionName="second")["Versions"]], ["$LATEST", "1"])

    def test_without_a_data_folder_nothing_outlives_the_service(self):
        with Service(kept_data=False) as s:
            c = s.client()
            c.create_function(FunctionName="second", Role=self.ROLE, Code={"ZipFile": self.code(1)})
        with Service(kept_data=False) as s:
            self.assertEqual([f["FunctionName"] for f in s.client().list_functions()["Functions"]], ["function"])


class Templates(unittest.TestCase):
    """A SAM template as the start: its functions beside the first."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        os.makedirs(os.path.join(self.tmp.name, "fn"))
        bootstrap = os.path.join(self.tmp.name, "fn", "bootstrap")
        open(bootstrap, "w").write("#!/bin/sh\nexec /usr/bin/python3 %s\n" % SCRIPTED)
        os.chmod(bootstrap, 0o755)

    def write(self, text):
        path = os.path.join(self.tmp.name, "template.yaml")
        open(path, "w").write(text)
        return path

    def test_functions_parameters_globals_and_intrinsics(self):
        path = self.write(TEMPLATE)
        with Service("--template", path, "--parameter-overrides", "Greeting=hello Stage=prod") as s:
            c = s.client()
            self.assertEqual([f["FunctionName"] for f in c.list_functions()["Functions"]],
                             ["Worker", "function", "the-sink"])
            reply = c.invoke(FunctionName="Worker", Payload=b'{"env":true}')
            env = json.loads(reply["Payload"].read())["env"]
            self.assertEqual((env["GREETING"], env["FROM_GLOBALS"], env["SUB"], env["SINK"]),
                             ("hello", "g", "us-east-1-hello",
                              "arn:aws:lambda:us-east-1:000000000000:function:the-sink"))
            self.assertEqual(c.get_function_configuration(FunctionName="Worker")["Timeout"], 5)
            self.assertEqual(c.get_function_concurrency(FunctionName="Worker")["ReservedConcurrentExecutions"], 3)
            self.assertEqual(c.get_alias(FunctionName="Worker", Name="live")["FunctionVersion"], "1")
            self.assertEqual(c.invoke(FunctionName="Worker:live", Payload=b"{}")["ExecutedVersion"], "1")
            # An event of Worker's success goes to the-sink, whose own success is recorded.
            c.invoke(FunctionName="Worker", InvocationType="Event", Payload=b'{"n":1}')
            path = os.path.join(s.data, "functions", "the-sink", "destinations", target_file(DONE))
            deadline = time.monotonic() + 20
            while not (os.path.exists(path) and open(path).read().strip()) and time.monotonic() < deadline:
                time.sleep(0.05)
            (record,) = [json.loads(line) for line in open(path) if line.strip()]
            self.assertEqual(record["requestPayload"]["responsePayload"], {"n": 1})

    def test_what_cannot_run_is_named(self):
        for change, named in ((("Runtime: provided.al2023", "Runtime: python3.12"),
                               "Worker.Runtime: the function Worker wants the runtime python3.12"),
                              (("!Ref Greeting", "!Ref Missing"),
                               "Worker.Environment.Variables.GREETING: !Ref Missing names no parameter"),
                              (("CodeUri: fn/\n      Reserved", "CodeUri: gone/\n      Reserved"),
                               "function Worker has a CodeUri, %s, that does not exist\n"
                               % os.path.join(self.tmp.name, "gone/")),
                              (("CodeUri: fn/\n      Reserved", "CodeUri: build/dist/bootstrap-x86_64.zip\n      Reserved"),
                               "that does not exist (the release target builds it: cmake --build build --target "
                               "release)"),
                              (("!GetAtt Sink.Arn\n      Event", "!GetAtt Sink.Name\n      Event"),
                               "!GetAtt Sink.Name cannot be resolved"),
                              # With Stage at its default, the condition holds and Skipped runs.
                              (("", ""), "function Skipped has a CodeUri")):
            path = self.write(TEMPLATE.replace(*change))
            run = subprocess.run([os.environ["LOCAL_LAMBDA"], "--listen", "127.0.0.1:0", "--template", path],
                                 capture_output=True, text=True, timeout=30)
            self.assertEqual(run.returncode, 2, (change, run.stderr))
            self.assertIn(named, run.stderr, change)

    def test_a_template_of_nothing_but_its_resources_runs(self):
        path = self.write("Resources:\n  Bare:\n    Type: AWS::Serverless::Function\n"
                          "    Properties: {CodeUri: fn/, Runtime: provided.al2023}\n")
        with Service("--template", path) as s:
            reply = s.client().invoke(FunctionName="Bare", Payload=b'{"bare":1}')
            self.assertEqual(json.loads(reply["Payload"].read()), {"bare": 1})


class Watching(unittest.TestCase):
    """--watch: code changed on disk runs in the environments started after it."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def env_of(self, c, name="function"):
        return json.loads(c.invoke(FunctionName=name, Payload=b'{"env":true}')["Payload"].read())["env"]

    def test_a_zip_rewritten_in_place_is_run_anew(self):
        path = os.path.join(self.tmp.name, "fn.zip")
        open(path, "wb").write(package_of(SCRIPTED))
        with Service("--watch", "--zip", path) as s:
            c = s.client()
            before = c.get_function_configuration(FunctionName="function")["CodeSha256"]
            self.assertNotIn("CODE_VERSION", self.env_of(c))
            # As a build replaces it: written beside, then renamed over it.
            fresh = package_of(None, "#!/bin/sh\nCODE_VERSION=2 exec /usr/bin/python3 %s\n" % SCRIPTED)
            open(path + ".part", "wb").write(fresh)
            os.rename(path + ".part", path)
            s.wait_for_line(r"^local-lambda: reloaded function from " + re.escape(path) + "$")
            self.assertEqual(self.env_of(c)["CODE_VERSION"], "2")
            self.assertNotEqual(c.get_function_configuration(FunctionName="function")["CodeSha256"], before)
            # A broken one leaves the function as it was.
            open(path, "wb").write(b"not a zip")
            s.wait_for_line(r"^local-lambda: function not reloaded from ")
            self.assertEqual(self.env_of(c)["CODE_VERSION"], "2")

    def test_any_spelling_of_the_zip_is_watched_and_only_a_zip_is_taken(self):
        path = os.path.join(self.tmp.name, "w.zip")
        open(path, "wb").write(package_of(None, "#!/bin/sh\nCODE_VERSION=1 exec /usr/bin/python3 %s\n" % SCRIPTED))
        fifo = os.path.join(self.tmp.name, "fifo")
        os.mkfifo(fifo)
        # A bare name, relative to where the service starts.
        with Service("--watch", "--zip", "w.zip", cwd=self.tmp.name) as s:
            s.wait_for_line(r"^local-lambda: watching %s for changes to function$" % re.escape(path))
            c = s.client()
            open(path + ".part", "wb").write(
                package_of(None, "#!/bin/sh\nCODE_VERSION=2 exec /usr/bin/python3 %s\n" % SCRIPTED))
            os.rename(path + ".part", path)
            s.wait_for_line(r"^local-lambda: reloaded function from %s$" % re.escape(path))
            self.assertEqual(self.env_of(c)["CODE_VERSION"], "2")
            # Replaced by what is not a zip at all: said, and the code that ran runs on.
            for target in (fifo, "/dev/zero"):
                s.lines.clear()
                os.symlink(target, path + ".link")
                os.rename(path + ".link", path)
                s.wait_for_line(r"^local-lambda: function not reloaded from %s: cannot read %s: not a regular file$"
                                % (re.escape(path), re.escape(path)))
                self.assertFalse(any(line.startswith("local-lambda: reloaded") for line in s.lines), s.lines)
                self.assertEqual(self.env_of(c)["CODE_VERSION"], "2")

    def test_a_task_root_goes_with_the_last_environment_on_it(self):
        roots = os.path.join(self.tmp.name, "roots")
        os.mkdir(roots)
        path = os.path.join(self.tmp.name, "fn.zip")
        open(path, "wb").write(package_of(SCRIPTED))

        def task_roots():
            return [n for n in os.listdir(roots) if n.startswith("local-lambda-task-")]

        with Service("--watch", "--zip", path, env=dict(os.environ, TMPDIR=roots)) as s:
            c = s.client()
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                busy = pool.submit(lambda: c.invoke(FunctionName="function", Payload=b'{"sleep":2}'))
                time.sleep(0.5)
                # A busy environment keeps its root; twenty changes in between leave none.
                for n in range(20):
                    c.update_function_code(FunctionName="function", ZipFile=package_of(
                        None, "#!/bin/sh\nCODE_VERSION=%d exec /usr/bin/python3 %s\n" % (n, SCRIPTED)))
                self.assertEqual(len(task_roots()), 2, task_roots())
                self.assertEqual(json.loads(busy.result(timeout=20)["Payload"].read()), {"sleep": 2})
            # Nor do twenty reloads of the zip, with an environment on each.
            for n in range(20):
                open(path, "wb").write(package_of(None, "#!/bin/sh\nCODE_VERSION=w%d exec /usr/bin/python3 %s\n"
                                                  % (n, SCRIPTED)))
                s.wait_for_line(r"^local-lambda: reloaded function from ", timeout=10)
                s.lines.clear()
                self.assertEqual(self.env_of(c)["CODE_VERSION"], "w%d" % n)
            deadline = time.monotonic() + 5
            while len(task_roots()) > 1 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(len(task_roots()), 1, task_roots())

    def test_a_changed_command_starts_new_environments(self):
        script = os.path.join(self.tmp.name, "bootstrap")
        shutil.copy(SCRIPTED, script)
        with Service("--watch", command=[script]) as s:
            c = s.client()
            first = self.env_of(c)["AWS_LAMBDA_LOG_STREAM_NAME"]
            self.assertEqual(self.env_of(c)["AWS_LAMBDA_LOG_STREAM_NAME"], first)
            with open(script, "a") as f:
                f.write("\n# changed\n")
            s.wait_for_line(r"^local-lambda: reloaded function from ")
            self.assertNotEqual(self.env_of(c)["AWS_LAMBDA_LOG_STREAM_NAME"], first)


class DamagedFolders(unittest.TestCase):
    def test_damaged_events_are_moved_aside_and_named(self):
        ids = ["00000000-0000-4000-8000-00000000000%d" % i for i in range(3)]
        with tempfile.TemporaryDirectory() as data:
            queue = os.path.join(data, "queue")
            os.makedirs(queue)
            files = {ids[0] + ".state": '{"id":"' + ids[0] + '","attem',  # cut short
                     ids[0] + ".payload": "{}",
                     ids[1] + ".state": '{"id":"' + ids[2] + '"}',  # another event's
                     ids[1] + ".payload": "{}",
                     ids[2] + ".state": '{"id":"' + ids[2] + '"}'}  # its payload gone
            for name, text in files.items():
                with open(os.path.join(queue, name), "w") as f:
                    f.write(text)
            with Service("--data", data) as s:
                self.assertIn("(0 events found there)", "\n".join(s.banner))
                for request_id, why in ((ids[0], "its state is not what this service writes"),
                                        (ids[1], "its state names another event, " + ids[2]),
                                        (ids[2], "its payload is gone")):
                    s.wait_for_line(r"^local-lambda: the queued event %s is damaged: %s.*; its files are kept in "
                                    r"%s/damaged$" % (request_id, re.escape(why), re.escape(data)))
                self.assertEqual(sorted(os.listdir(os.path.join(data, "damaged"))), sorted(files))
                self.assertEqual(queued_files(data), [])

    def test_folders_others_could_plant_events_in_are_refused(self):
        def start(data, *extra):
            return subprocess.run([os.environ["LOCAL_LAMBDA"], "--listen", "127.0.0.1:0", "--data", data, *extra],
                                  capture_output=True, text=True, timeout=10)
        with tempfile.TemporaryDirectory() as tmp:
            shared = os.path.join(tmp, "shared")
            os.mkdir(shared)
            os.chmod(shared, 0o777)
            run = start(shared)
            self.assertEqual(run.returncode, 2)
            self.assertIn("the data folder %s cannot be used: others may write to it (mode 0777)" % shared, run.stderr)
            plain = os.path.join(tmp, "plain")
            open(plain, "w").close()
            self.assertIn("cannot be used: not a folder", start(plain).stderr)
            if os.geteuid() == 0:
                theirs = os.path.join(tmp, "theirs")
                os.mkdir(theirs, 0o700)
                os.chown(theirs, 65534, 65534)
                self.assertIn("cannot be used: it belongs to user 65534, not to this service's user 0", start(theirs).stderr)
            # Files that are not regular files never block or flood the start.
            fifo = os.path.join(tmp, "fifo")
            os.mkfifo(fifo)
            for option in ("--env-file", "--template"):
                for path in (fifo, "/dev/zero"):
                    run = start(os.path.join(tmp, "data"), option, path)
                    self.assertEqual(run.returncode, 2)
                    self.assertIn("%s: cannot read %s: not a regular file" % (option, path), run.stderr)
            # A template larger than CloudFormation takes is refused before it is parsed.
            large = os.path.join(tmp, "large.yaml")
            with open(large, "w") as f:
                f.write("Resources: {}\n" + "#" * (1 << 20))
            self.assertIn("--template: cannot read %s: larger than 1048576 bytes" % large,
                          start(os.path.join(tmp, "data"), "--template", large).stderr)
            queue = os.path.join(tmp, "data", "queue")
            os.makedirs(queue, exist_ok=True)
            request_id = "00000000-0000-4000-8000-000000000009"
            os.mkfifo(os.path.join(queue, request_id + ".state"))
            with Service("--data", os.path.join(tmp, "data")) as s:
                s.wait_for_line(r"^local-lambda: the queued event %s is damaged: its state cannot be read" % request_id)
            # One the service makes itself is its user's alone.
            with Service("--data", os.path.join(tmp, "fresh", "data")):
                self.assertEqual(os.stat(os.path.join(tmp, "fresh", "data")).st_mode & 0o777, 0o700)

    def test_a_configuration_that_cannot_be_read_stops_the_start(self):
        with tempfile.TemporaryDirectory() as data:
            with open(os.path.join(data, "config.json"), "w") as f:
                f.write('{"configured":true,"onFailure":"arn:aws:sq')
            run = subprocess.run([os.environ["LOCAL_LAMBDA"], "--listen", "127.0.0.1:0", "--data", data],
                                 capture_output=True, text=True, timeout=10)
            self.assertEqual(run.returncode, 2)
            self.assertIn("the configuration in %s/config.json cannot be used (unexpected EOF): mend it, or start "
                          "with --reset to set it aside" % data, run.stderr)
            # --reset moves the configuration and the queue aside, whole, and starts with neither.
            planted = os.path.join(data, "queue", "00000000-0000-4000-8000-000000000001.state")
            with open(planted, "w") as f:
                f.write("{}")
            with Service("--data", data, "--reset") as s:
                line = s.wait_for_line(r"^local-lambda: --reset: the configuration and the queue set aside in "
                                       r"%s/reset-\d{8}T\d{6}Z$" % re.escape(data))
                aside = line.rsplit(" ", 1)[1]
                self.assertIn("(0 events found there)", "\n".join(s.banner))
                with self.assertRaises(botocore.exceptions.ClientError):
                    s.client().get_function_event_invoke_config(FunctionName="function")
            self.assertEqual(open(os.path.join(aside, "config.json")).read(), '{"configured":true,"onFailure":"arn:aws:sq')
            self.assertEqual(queued_files(aside), [os.path.basename(planted)])
            self.assertEqual(os.stat(aside).st_mode & 0o777, 0o700)
            with Service("--data", data, "--reset") as s:
                s.wait_for_line(r"^local-lambda: --reset: the queue set aside in ")


class ConfigurationThatCannotBeKept(unittest.TestCase):
    def test_a_change_that_cannot_be_kept_is_refused_and_the_old_one_stays(self):
        with tempfile.TemporaryDirectory() as data, Service("--data", data) as s:
            c = s.client()
            c.put_function_event_invoke_config(FunctionName="function", MaximumRetryAttempts=1)
            # The configuration's next version cannot be written: a folder stands where it goes.
            blocker = os.path.join(data, "config.json.tmp")
            os.mkdir(blocker)
            for change in (lambda: c.put_function_event_invoke_config(FunctionName="function", MaximumRetryAttempts=0),
                           lambda: c.delete_function_event_invoke_config(FunctionName="function"),
                           lambda: c.update_function_configuration(FunctionName="function", Timeout=9,
                                                                   DeadLetterConfig={"TargetArn": DLQ})):
                with self.assertRaises(botocore.exceptions.ClientError) as refused:
                    change()
                self.assertEqual(refused.exception.response["Error"]["Code"], "ServiceException")
                self.assertEqual(refused.exception.response["ResponseMetadata"]["HTTPStatusCode"], 500)
            self.assertEqual(c.get_function_event_invoke_config(FunctionName="function")["MaximumRetryAttempts"], 1)
            got = c.get_function_configuration(FunctionName="function")
            self.assertEqual(got["Timeout"], 3)
            self.assertNotIn("DeadLetterConfig", got)
            os.rmdir(blocker)
            c.put_function_event_invoke_config(FunctionName="function", MaximumRetryAttempts=0)
            self.assertEqual(c.get_function_event_invoke_config(FunctionName="function")["MaximumRetryAttempts"], 0)


class WithTheAwsCli(unittest.TestCase):
    def test_configure_invoke_and_read_the_record(self):
        cli = "/usr/bin/aws"
        if not os.path.exists(cli):
            raise SystemExit("async_test needs the AWS CLI v2: apt-get install awscli")
        with Service(*FAST) as s, tempfile.TemporaryDirectory() as tmp:
            env = dict(os.environ, AWS_ACCESS_KEY_ID="test", AWS_SECRET_ACCESS_KEY="test", AWS_DEFAULT_REGION="us-east-1",
                       AWS_PAGER="", AWS_CONFIG_FILE=os.path.join(tmp, "config"))

            def aws(*args):
                run = subprocess.run([cli, "--endpoint-url", s.url, "lambda", *args], env=env, capture_output=True,
                                     text=True, timeout=30)
                self.assertEqual(run.returncode, 0, run.stderr)
                return run.stdout
            put = json.loads(aws("put-function-event-invoke-config", "--function-name", "function",
                                 "--maximum-retry-attempts", "0",
                                 "--destination-config", json.dumps({"OnFailure": {"Destination": FAILED}})))
            self.assertEqual(put["MaximumRetryAttempts"], 0)
            out = os.path.join(tmp, "out.json")
            reply = json.loads(aws("invoke", "--function-name", "function", "--invocation-type", "Event",
                                   "--cli-binary-format", "raw-in-base64-out", "--payload", '{"ShouldFail":true}', out))
            self.assertEqual(reply["StatusCode"], 202)
            (record,) = lines_of(s, FAILED, 1)
            self.assertEqual(record["requestContext"]["condition"], "RetriesExhausted")
            self.assertEqual(record["requestContext"]["approximateInvokeCount"], 1)
            # New code as CreateFunction takes it, up to Lambda's direct upload; past it, Lambda's
            # own refusal, answered after the body is read rather than a cut connection.
            for size_mib, refused in ((5.5, False), (54, True)):
                with self.subTest(size_mib=size_mib):
                    zipped = os.path.join(tmp, "code.zip")
                    with zipfile.ZipFile(zipped, "w") as z:
                        entry = zipfile.ZipInfo("bootstrap")
                        entry.external_attr = 0o100755 << 16
                        z.writestr(entry, "#!/bin/sh\nexec /usr/bin/python3 %s\n" % SCRIPTED)
                        z.writestr("padding", os.urandom(int(size_mib * (1 << 20))))
                    run = subprocess.run([cli, "--endpoint-url", s.url, "lambda", "update-function-code",
                                          "--function-name", "function", "--zip-file", "fileb://" + zipped],
                                         env=env, capture_output=True, text=True, timeout=60)
                    if refused:
                        self.assertNotEqual(run.returncode, 0)
                        self.assertIn("(RequestEntityTooLargeException) when calling the UpdateFunctionCode operation: "
                                      "Request must be smaller than 69905067 bytes for the UpdateFunctionCode "
                                      "operation", run.stderr)
                    else:
                        self.assertEqual(run.returncode, 0, run.stderr)
                        self.assertGreater(json.loads(run.stdout)["CodeSize"], 5 << 20)

    def test_a_deploy_rehearsal(self):
        """What a deploy script does, through the CLI as it stands: create two functions from
        zips, invoke, publish a version, alias it, update the code and wait, see the alias and
        $LATEST each run their own code, route by weight, fail over to the second function,
        tag, throttle, delete."""
        cli = "/usr/bin/aws"
        with Service(*FAST) as s, tempfile.TemporaryDirectory() as tmp:
            env = dict(os.environ, AWS_ACCESS_KEY_ID="test", AWS_SECRET_ACCESS_KEY="test", AWS_DEFAULT_REGION="us-east-1",
                       AWS_PAGER="", AWS_CONFIG_FILE=os.path.join(tmp, "config"))

            def aws(*args, fails=False):
                run = subprocess.run([cli, "--endpoint-url", s.url, "lambda", *args], env=env, capture_output=True,
                                     text=True, timeout=60)
                self.assertEqual(run.returncode != 0, fails, run.stderr)
                return run.stderr if fails else run.stdout
            first, second = os.path.join(tmp, "v1.zip"), os.path.join(tmp, "v2.zip")
            open(first, "wb").write(package_of(SCRIPTED))
            open(second, "wb").write(package_of(None, "#!/bin/sh\nCODE_VERSION=2 exec /usr/bin/python3 %s\n" % SCRIPTED))
            made = json.loads(aws("create-function", "--function-name", "deployed", "--runtime", "provided.al2023",
                                  "--role", "arn:aws:iam::000000000000:role/r", "--handler", "main.handle",
                                  "--zip-file", "fileb://" + first, "--tags", "stage=rehearsal"))
            self.assertEqual(made["State"], "Active")
            aws("wait", "function-active-v2", "--function-name", "deployed")
            out = os.path.join(tmp, "out.json")

            def code_version(name="deployed"):
                aws("invoke", "--function-name", name, "--cli-binary-format", "raw-in-base64-out",
                    "--payload", '{"env":true}', out)
                return json.load(open(out))["env"].get("CODE_VERSION")
            self.assertIsNone(code_version())
            # A second function, the first one's failure destination.
            helper = json.loads(aws("create-function", "--function-name", "helper", "--runtime", "provided.al2023",
                                    "--role", "arn:aws:iam::000000000000:role/r", "--zip-file", "fileb://" + first))
            aws("put-function-event-invoke-config", "--function-name", "helper", "--destination-config",
                json.dumps({"OnSuccess": {"Destination": DONE}}))
            aws("put-function-event-invoke-config", "--function-name", "deployed", "--maximum-retry-attempts", "0",
                "--destination-config", json.dumps({"OnFailure": {"Destination": helper["FunctionArn"]}}))
            self.assertEqual(json.loads(aws("publish-version", "--function-name", "deployed"))["Version"], "1")
            aws("create-alias", "--function-name", "deployed", "--name", "live", "--function-version", "1")
            aws("update-function-code", "--function-name", "deployed", "--zip-file", "fileb://" + second)
            aws("wait", "function-updated-v2", "--function-name", "deployed")
            self.assertEqual(code_version(), "2")
            self.assertIsNone(code_version("deployed:live"))
            # Weighted routing: all of live's invocations to version 2.
            self.assertEqual(json.loads(aws("publish-version", "--function-name", "deployed"))["Version"], "2")
            aws("update-alias", "--function-name", "deployed", "--name", "live", "--routing-config",
                json.dumps({"AdditionalVersionWeights": {"2": 1.0}}))
            self.assertEqual(code_version("deployed:live"), "2")
            # An event that fails reaches the helper, whose own success record holds it.
            aws("invoke", "--function-name", "deployed", "--invocation-type", "Event", "--cli-binary-format",
                "raw-in-base64-out", "--payload", '{"fail":true}', out)
            record = json_lines(os.path.join(s.data, "functions", "helper", "destinations", target_file(DONE)), 1)[0]
            self.assertEqual(record["requestPayload"]["requestContext"]["condition"], "RetriesExhausted")
            self.assertEqual(json.loads(aws("list-tags", "--resource", made["FunctionArn"]))["Tags"],
                             {"stage": "rehearsal"})
            aws("put-function-concurrency", "--function-name", "deployed", "--reserved-concurrent-executions", "0")
            self.assertIn("TooManyRequestsException",
                          aws("invoke", "--function-name", "deployed", "--payload", "{}", out, fails=True))
            aws("delete-function", "--function-name", "deployed")
            self.assertIn("ResourceNotFoundException", aws("get-function", "--function-name", "deployed", fails=True))
            self.assertEqual([f["FunctionName"] for f in json.loads(aws("list-functions"))["Functions"]],
                             ["function", "helper"])



class WithTheJsSdk(unittest.TestCase):
    def test_a_deploy_rehearsal(self):
        """The same deploy through the AWS SDK for JavaScript v3 (tests/js/deploy.mjs)."""
        js = os.path.join(os.path.dirname(os.path.abspath(__file__)), "js")
        if not os.path.isdir(os.path.join(js, "node_modules", "@aws-sdk", "client-lambda")):
            raise SystemExit("async_test needs the JS SDK in tests/js/node_modules: scripts/setup installs it")
        with Service() as s, tempfile.TemporaryDirectory() as tmp:
            first, second = os.path.join(tmp, "v1.zip"), os.path.join(tmp, "v2.zip")
            open(first, "wb").write(package_of(SCRIPTED))
            open(second, "wb").write(package_of(None, "#!/bin/sh\nCODE_VERSION=2 exec /usr/bin/python3 %s\n" % SCRIPTED))
            run = subprocess.run(["node", os.path.join(js, "deploy.mjs"), s.url, first, second], capture_output=True,
                                 text=True, timeout=120, cwd=js)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertIn("deploy rehearsal: every step answered", run.stdout)

if __name__ == "__main__":
    unittest.main(verbosity=2)
