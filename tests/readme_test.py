"""The README's client examples, run as a new shell runs them: the set-up block, then each
example, with bash against a local-lambda started as the README says, on a free port of
127.0.0.1 rather than 9000, and a data folder of the test's own rather than /tmp/ll-data.

Environment: as local_lambda_test (PROJECT_ROOT names the checkout).
"""
import os
import subprocess
import tempfile
import unittest

from local_lambda_test import PROJECT_ROOT, SCRIPTED, Service
from async_test import package_of


def blocks():
    """The README's indented code blocks, each as its text."""
    found, current = [], []
    for line in open(os.path.join(PROJECT_ROOT, "README.md")).read().splitlines() + [""]:
        if line.startswith("    "):
            current.append(line[4:])
        elif current and line.strip() == "":
            found.append("\n".join(current))
            current = []
        elif current:
            current = []
    return found


def block_starting(text):
    matching = [b for b in blocks() if b.startswith(text)]
    assert len(matching) == 1, (text, len(matching))
    return matching[0]


@unittest.skipUnless(PROJECT_ROOT, "PROJECT_ROOT not given")
class TheReadmeExamples(unittest.TestCase):
    def run_example(self, service, example, cwd, data=None):
        address = service.url.removeprefix("http://")
        script = "set -euo pipefail\n" + block_starting("export AWS_ACCESS_KEY_ID") + "\n" + example
        script = script.replace("127.0.0.1:9000", address)
        if data:
            script = script.replace("/tmp/ll-data", data)
        run = subprocess.run(["bash", "-c", script], cwd=cwd, capture_output=True, text=True, timeout=120,
                             env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": cwd})
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        return run.stdout

    def test_the_deploy_rehearsal(self):
        with tempfile.TemporaryDirectory() as cwd, Service() as service:
            open(os.path.join(cwd, "fn.zip"), "wb").write(package_of(SCRIPTED))
            out = self.run_example(service, block_starting("aws lambda create-function --function-name deployed"), cwd)
            self.assertIn('"AliasArn"', out)

    def test_the_asynchronous_worked_example_waits_for_its_record(self):
        with tempfile.TemporaryDirectory() as cwd, tempfile.TemporaryDirectory() as data:
            with Service("--data", data, "--retry-delays", "1,1") as service:
                out = self.run_example(service, block_starting("aws lambda put-function-event-invoke-config"), cwd,
                                       data)
        self.assertIn('"condition":"RetriesExhausted","approximateInvokeCount":3', out)

    def test_the_first_call(self):
        with tempfile.TemporaryDirectory() as cwd, Service() as service:
            out = self.run_example(service, block_starting("curl -sS http://127.0.0.1:9000/"), cwd)
            self.assertEqual(out, '"hello"')

    def test_the_invoke_example(self):
        with tempfile.TemporaryDirectory() as cwd, Service() as service:
            self.run_example(service, block_starting("aws lambda invoke --function-name function"), cwd)
            self.assertIn("errorType", open(os.path.join(cwd, "out.json")).read())


if __name__ == "__main__":
    unittest.main(verbosity=2)
