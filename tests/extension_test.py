"""External extensions in local-lambda, through the Extensions API as Lambda has it: each
one registers, hears INVOKE for each invocation and SHUTDOWN at the end, holds the
invocation's end until it asks for its next event, and fails the environment when it
crashes or reports an error; over 127.0.0.1 only.

Environment: as local_lambda_test.
"""
import io
import json
import os
import re
import signal
import tempfile
import time
import unittest
import zipfile

from async_test import json_lines
from local_lambda_test import SCRIPTED, Service

EXTENSION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "functions", "extension.py")


# The extension's first `count` records, waiting for them.
records = json_lines


class Extensions(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.log = os.path.join(self.tmp.name, "events.jsonl")

    def start(self, *args, mode="", delay=0, lines=0):
        # One environment, whose extensions' lifecycle the tests follow.
        service = Service("--concurrency", "1", "--extension", EXTENSION, "--env", "EXTENSION_LOG=" + self.log,
                          "--env", "EXTENSION_MODE=" + mode, "--env", "EXTENSION_DELAY=%s" % delay,
                          "--env", "EXTENSION_LINES=%d" % lines, *args, command=[SCRIPTED])
        self.addCleanup(service.__exit__)
        return service

    def test_a_cold_start_two_invocations_and_a_stop_in_order(self):
        # The lines before its last keep the extension's pipe busy while it asks for its next
        # event, so its last line is still on its way when that lets the invocation end.
        service = self.start(delay=0.3, lines=2000)
        client = service.client()
        ids = []
        for n in range(2):
            reply = client.invoke(FunctionName="function", Payload=json.dumps({"n": n}).encode())
            self.assertEqual(json.loads(reply["Payload"].read()), {"n": n})
            ids.append(reply["ResponseMetadata"]["RequestId"])
        # Each invocation's REPORT waits for the extension to ask for its next event, and for
        # what it wrote before it asked.
        for request_id in ids:
            service.wait_for_line(r"^REPORT RequestId: %s\t" % request_id)
            service.wait_for_line(r"^extension extension.py done with %s$" % request_id)
            done = service.lines.index("extension extension.py done with %s" % request_id)
            report = next(i for i, line in enumerate(service.lines) if line.startswith("REPORT RequestId: " + request_id))
            self.assertLess(done, report)
        self.assertEqual(service.stop(signal.SIGINT), 0)
        got = records(self.log, 4)
        self.assertEqual(got[0]["registered"], 200)
        self.assertEqual(got[0]["body"], {"functionName": "function", "functionVersion": "$LATEST",
                                          "handler": "bootstrap", "accountId": "000000000000"})
        # What the Extensions API does not give an extension: the runtime's own and its log's.
        self.assertIn("AWS_LAMBDA_FUNCTION_NAME", got[0]["variables"])
        for withheld in ("_HANDLER", "LAMBDA_TASK_ROOT", "LAMBDA_RUNTIME_DIR", "AWS_LAMBDA_LOG_GROUP_NAME",
                         "AWS_LAMBDA_LOG_STREAM_NAME"):
            self.assertNotIn(withheld, got[0]["variables"])
        events = [r["event"] for r in got[1:]]
        self.assertEqual([(e["eventType"], e.get("requestId")) for e in events],
                         [("INVOKE", ids[0]), ("INVOKE", ids[1]), ("SHUTDOWN", None)])
        self.assertEqual(events[0]["invokedFunctionArn"], "arn:aws:lambda:us-east-1:000000000000:function:function")
        self.assertEqual(events[0]["tracing"]["type"], "X-Amzn-Trace-Id")
        self.assertEqual(events[2]["shutdownReason"], "spindown")
        self.assertGreater(events[2]["deadlineMs"], time.time() * 1000 - 60000)

    def test_ten_extensions_each_with_connections_of_their_own(self):
        # As many as Lambda allows, each waiting for its next event on a connection of its
        # own: none of them takes the runtime's.
        names = ["ext%d" % i for i in range(10)]
        for name in names:
            os.symlink(EXTENSION, os.path.join(self.tmp.name, name))
        service = Service("--concurrency", "1",
                          *[a for name in names for a in ("--extension", os.path.join(self.tmp.name, name))],
                          "--env", "EXTENSION_LOG=" + self.log, command=[SCRIPTED])
        self.addCleanup(service.__exit__)
        client = service.client()
        for n in range(2):
            reply = client.invoke(FunctionName="function", Payload=json.dumps({"n": n}).encode())
            self.assertNotIn("FunctionError", reply)
            self.assertEqual(json.loads(reply["Payload"].read()), {"n": n})
        got = records(self.log, 30)
        self.assertEqual(sorted(r["extension"] for r in got if r.get("registered") == 200), names)
        self.assertEqual(sum(r.get("event", {}).get("eventType") == "INVOKE" for r in got), 20)

    def test_a_timeout_shuts_the_extension_down_with_its_reason(self):
        service = self.start("--timeout", "1")
        reply = service.client().invoke(FunctionName="function", Payload=b'{"sleep": 3}')
        self.assertEqual(json.loads(reply["Payload"].read())["errorType"], "Sandbox.Timedout")
        got = records(self.log, 3)
        self.assertEqual([r["event"]["eventType"] for r in got[1:3]], ["INVOKE", "SHUTDOWN"])
        self.assertEqual(got[2]["event"]["shutdownReason"], "timeout")

    def test_failures_fail_the_invocation_and_the_environment_goes(self):
        for mode, error_type in (("crash", "Extension.Crash"), ("exit-error", "Extension.TestExit"),
                                 ("init-error", "Extension.TestInit")):
            with self.subTest(mode=mode):
                service = self.start(mode=mode)
                client = service.client()
                # The function takes longer than the extension does to fail.
                reply = client.invoke(FunctionName="function", Payload=b'{"sleep": 1}')
                self.assertEqual(reply["FunctionError"], "Unhandled")
                self.assertEqual(json.loads(reply["Payload"].read())["errorType"], error_type)
                service.__exit__()

    def test_an_extension_that_ends_before_it_registers_fails_the_init_as_a_crash(self):
        early = os.path.join(self.tmp.name, "early")
        with open(early, "w") as f:
            f.write("#!/bin/sh\nexit 3\n")
        os.chmod(early, 0o755)
        service = Service("--extension", early, command=[SCRIPTED])
        self.addCleanup(service.__exit__)
        reply = service.client().invoke(FunctionName="function", Payload=b'{"n": 1}')
        self.assertEqual(json.loads(reply["Payload"].read())["errorType"], "Extension.Crash")
        line = service.wait_for_line(r"^INIT_REPORT ")
        self.assertRegex(line, r"\tPhase: init\tStatus: error\tError Type: Extension\.Crash$")

    def test_an_extension_that_never_asks_again_is_cut_off_at_the_timeout(self):
        service = self.start("--timeout", "1", mode="hang")
        client = service.client()
        reply = client.invoke(FunctionName="function", Payload=b'{"n": 1}')
        # The caller has its answer; the invocation ends at the function's time limit.
        self.assertEqual(json.loads(reply["Payload"].read()), {"n": 1})
        service.wait_for_line(r"an extension did not ask for its next event within the function's timeout")
        reply = client.invoke(FunctionName="function", Payload=b'{"n": 2}')
        self.assertEqual(json.loads(reply["Payload"].read()), {"n": 2})

    def test_a_telemetry_subscriber_sees_every_event_in_order(self):
        service = self.start(mode="telemetry")
        client = service.client()
        ids = [client.invoke(FunctionName="function", Payload=json.dumps({"n": n}).encode())
               ["ResponseMetadata"]["RequestId"] for n in range(2)]
        service.wait_for_line(r"^REPORT RequestId: %s\t" % ids[1])
        self.assertEqual(service.stop(signal.SIGINT), 0)
        got = records(self.log, 2)
        self.assertEqual((got[1]["subscribed"], got[1]["body"]), (200, "OK"))
        events = [e for r in got if "telemetry" in r for e in r["telemetry"]]
        platform = [(e["type"], e["record"].get("requestId") if isinstance(e["record"], dict) else None)
                    for e in events if e["type"].startswith("platform.")]
        self.assertEqual(platform, [("platform.initStart", None), ("platform.initRuntimeDone", None),
                                    ("platform.initReport", None),
                                    ("platform.start", ids[0]), ("platform.runtimeDone", ids[0]),
                                    ("platform.report", ids[0]),
                                    ("platform.start", ids[1]), ("platform.runtimeDone", ids[1]),
                                    ("platform.report", ids[1])])
        report = next(e["record"] for e in events if e["type"] == "platform.report")
        self.assertEqual(report["status"], "success")
        self.assertEqual(sorted(report["metrics"]), ["billedDurationMs", "durationMs", "initDurationMs",
                                                     "maxMemoryUsedMB", "memorySizeMB"])
        self.assertIn({"type": "extension", "record": "extension extension.py done with %s" % ids[0]},
                      [{"type": e["type"], "record": e["record"]} for e in events])
        self.assertTrue(all(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", e["time"]) for e in events))

    def test_a_subscriber_that_never_answers_holds_no_invocation_up(self):
        service = Service("--extension", EXTENSION, "--env", "EXTENSION_LOG=" + self.log, "--env",
                          "EXTENSION_MODE=telemetry", "--env", "EXTENSION_DEAF=1", command=[SCRIPTED])
        self.addCleanup(service.__exit__)
        client = service.client()
        for n in range(5):
            self.assertEqual(json.loads(client.invoke(FunctionName="function", Payload=json.dumps({"n": n}).encode())
                                        ["Payload"].read()), {"n": n})
        service.wait_for_line(r"^local-lambda: telemetry for the extension extension.py: a batch of \d+ events was "
                              r"not taken by its subscriber$")

    def test_each_schema_protocol_and_api_a_subscriber_may_use(self):
        # The newest schema over TCP, and the Logs API, each see the invocation's events.
        for extra in (("--env", "EXTENSION_SCHEMA=2025-01-29", "--env", "EXTENSION_PROTOCOL=TCP"),
                      ("--env", "EXTENSION_LOGS_API=1")):
            with self.subTest(extra=extra):
                log = self.log + str(len(extra))
                service = Service("--concurrency", "1", "--extension", EXTENSION, "--env", "EXTENSION_LOG=" + log,
                                  "--env", "EXTENSION_MODE=telemetry", *extra, command=[SCRIPTED])
                request_id = service.client().invoke(FunctionName="function", Payload=b"{}")["ResponseMetadata"][
                    "RequestId"]
                service.wait_for_line(r"^REPORT RequestId: %s\t" % request_id)
                self.assertEqual(service.stop(signal.SIGINT), 0)
                got = records(log, 2)
                self.assertEqual((got[1]["subscribed"], got[1]["body"]), (200, "OK"))
                events = [e for r in got if "telemetry" in r for e in r["telemetry"]]
                self.assertIn(("platform.report", request_id),
                              [(e["type"], e["record"].get("requestId")) for e in events if isinstance(e["record"], dict)])
                service.__exit__()

    def test_subscriptions_outside_lambdas_ranges_are_refused(self):
        for buffering in ({"maxItems": 999}, {"maxBytes": 1}, {"timeoutMs": 30001}):
            with self.subTest(buffering=buffering):
                log = self.log + json.dumps(buffering)
                service = Service("--extension", EXTENSION, "--env", "EXTENSION_LOG=" + log,
                                  "--env", "EXTENSION_MODE=telemetry", "--env",
                                  "EXTENSION_BUFFERING=" + json.dumps(buffering), command=[SCRIPTED])
                service.client().invoke(FunctionName="function", Payload=b"{}")
                got = records(log, 2)
                self.assertEqual((got[1]["subscribed"], got[1]["body"]["errorType"]), (400, "ValidationError"))
                service.__exit__()

    def test_registering_twice_is_refused(self):
        service = self.start(mode="twice")
        service.client().invoke(FunctionName="function", Payload=b"{}")
        got = records(self.log, 2)
        self.assertEqual(got[1]["registered_again"], 409)
        self.assertEqual(got[1]["body"]["errorType"], "Extension.AlreadyRegistered")

    def test_a_packages_extensions_folder_is_started(self):
        package = io.BytesIO()
        with zipfile.ZipFile(package, "w") as z:
            for name, path in (("bootstrap", SCRIPTED), ("extensions/watcher", EXTENSION)):
                entry = zipfile.ZipInfo(name)
                entry.external_attr = 0o100755 << 16
                z.writestr(entry, open(path, "rb").read())
        service = Service("--env", "EXTENSION_LOG=" + self.log)
        self.addCleanup(service.__exit__)
        client = service.client()
        client.create_function(FunctionName="watched", Role="arn:aws:iam::000000000000:role/r",
                               Code={"ZipFile": package.getvalue()},
                               Environment={"Variables": {"EXTENSION_LOG": self.log}})
        reply = client.invoke(FunctionName="watched", Payload=b'{"n": 1}')
        got = records(self.log, 2)
        self.assertEqual((got[0]["extension"], got[0]["body"]["functionName"]), ("watcher", "watched"))
        self.assertEqual(got[1]["event"]["requestId"], reply["ResponseMetadata"]["RequestId"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
