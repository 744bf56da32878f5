"""A template's Schedule and ScheduleV2 events through local-lambda: what the banner says
of them, an event fired by hand with `local-lambda schedule NAME --now` reaching its
function through its asynchronous queue (its destination records what it was given), and
what a start refuses. Over 127.0.0.1 only.

Environment: as local_lambda_test.
"""
import json
import os
import re
import subprocess
import tempfile
import unittest

from async_test import json_lines, target_file
from gateway_test import function_folder
from local_lambda_test import SCRIPTED, Service

DONE = "arn:aws:sqs:us-east-1:000000000000:done"

TEMPLATE = """\
Transform: AWS::Serverless-2016-10-31
Resources:
  Ticked:
    Type: AWS::Serverless::Function
    Properties:
      CodeUri: fn/
      Runtime: provided.al2023
      EventInvokeConfig:
        DestinationConfig:
          OnSuccess:
            Destination: %s
      Events:
        Often:
          Type: Schedule
          Properties:
            Schedule: rate(5 minutes)
            Input: '{"from": "the schedule"}'
        Mornings:
          Type: ScheduleV2
          Properties:
            Name: weekday-mornings
            ScheduleExpression: cron(0 9 ? * MON-FRI *)
            ScheduleExpressionTimezone: America/New_York
        Off:
          Type: Schedule
          Properties:
            Schedule: rate(1 minute)
            Enabled: false
""" % DONE


class Schedules(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        function_folder(self.tmp.name, "fn", SCRIPTED)
        self.template = os.path.join(self.tmp.name, "template.yaml")

    def fire(self, service, name):
        host_port = service.url.removeprefix("http://")
        return subprocess.run([os.environ["LOCAL_LAMBDA"], "schedule", name, "--now", "--template", self.template,
                               "--listen", host_port], capture_output=True, text=True, timeout=30)

    def test_fired_by_hand_an_event_runs_through_the_queue(self):
        open(self.template, "w").write(TEMPLATE)
        with Service("--template", self.template) as s:
            banner = "\n".join(s.banner)
            self.assertRegex(banner, r"schedule TickedOften rate\(5 minutes\) -> Ticked, next at \d{4}-\d\d-\d\dT\d\d:\d\d:00Z")
            self.assertRegex(banner, r"schedule weekday-mornings cron\(0 9 \? \* MON-FRI \*\) \(America/New_York\) -> "
                                     r"Ticked, next at \d{4}-\d\d-\d\dT1[34]:00:00Z")
            self.assertIn("schedule TickedOff rate(1 minute) -> Ticked, disabled", banner)
            for name in ("TickedOften", "weekday-mornings"):
                run = self.fire(s, name)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertRegex(run.stdout.strip(), r"^[0-9a-f-]{36}$")
            records = json_lines(os.path.join(s.data, "functions", "Ticked", "destinations", target_file(DONE)), 2,
                                 log=s.lines)
            payloads = sorted((r["requestPayload"] for r in records), key=json.dumps)
            self.assertEqual(payloads[0], {"from": "the schedule"})
            scheduled = payloads[1]
            self.assertEqual((scheduled["detail-type"], scheduled["source"], scheduled["detail"]),
                             ("Scheduled Event", "aws.scheduler", {}))
            self.assertEqual(scheduled["resources"],
                             ["arn:aws:scheduler:us-east-1:000000000000:schedule/default/weekday-mornings"])
            run = self.fire(s, "nosuch")
            self.assertEqual(run.returncode, 2)
            self.assertIn("the template has no schedule nosuch (it has TickedOften, weekday-mornings, TickedOff)",
                          run.stderr)

    def test_a_schedule_comes_due_by_itself(self):
        # Every minute: due at the next minute's start, so within a minute of the service's.
        every_minute = TEMPLATE.replace("rate(5 minutes)", "cron(* * * * ? *)").replace(
            "            Input: '{\"from\": \"the schedule\"}'\n", "")
        open(self.template, "w").write(every_minute)
        with Service("--template", self.template) as s:
            path = os.path.join(s.data, "functions", "Ticked", "destinations", target_file(DONE))
            (record,) = json_lines(path, 1, timeout=90, log=s.lines)
            event = record["requestPayload"]
            self.assertEqual((event["detail-type"], event["source"], event["resources"]),
                             ("Scheduled Event", "aws.events", ["arn:aws:events:us-east-1:000000000000:rule/TickedOften"]))
            self.assertRegex(event["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:00Z$")
            s.wait_for_line(r"the schedule TickedOften queued an event for Ticked \(request [0-9a-f-]{36}\)")

    def test_a_schedule_that_cannot_run_stops_the_start(self):
        for change, named in ((("rate(5 minutes)", "rate(5 fortnights)"),
                               "the template's schedule TickedOften: the schedule expression rate(5 fortnights) wants "
                               "the unit minutes, hours or days"),
                              (("America/New_York", "Mars/Olympus"),
                               "the template's schedule weekday-mornings: the time zone Mars/Olympus is not in "
                               "/usr/share/zoneinfo"),
                              (("'{\"from\": \"the schedule\"}'", "'{not json'"),
                               "the template's schedule TickedOften has an Input that is not JSON"),
                              (("Enabled: false", "State: PAUSED"),
                               "Ticked.Events.Off.State: wants ENABLED or DISABLED, not \"PAUSED\"")):
            open(self.template, "w").write(TEMPLATE.replace(*change))
            run = subprocess.run([os.environ["LOCAL_LAMBDA"], "--listen", "127.0.0.1:0", "--template", self.template],
                                 capture_output=True, text=True, timeout=30)
            self.assertEqual(run.returncode, 2, (change, run.stderr))
            self.assertIn(named, run.stderr, change)


if __name__ == "__main__":
    unittest.main()
