"""The README's "Trying it" blocks, run as a user pastes them: the set-up block, then every
example in order, each in a new bash in one fresh folder, against a local-lambda started as
the README says, on a free port of 127.0.0.1 rather than 9000, with a data folder of the
test's own rather than /tmp/ll-data and this build tree where the README names the
checkout's build/. The JavaScript SDK comes from the tests' own pinned install rather than
the registry.

Environment: as local_lambda_test (PROJECT_ROOT names the checkout).
"""
import json
import os
import re
import subprocess
import tempfile
import unittest

from local_lambda_test import LOCAL_LAMBDA, PROJECT_ROOT, Service

# This build tree: LOCAL_LAMBDA is TREE/src/local/local-lambda.
TREE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(LOCAL_LAMBDA))))


def blocks(text):
    """The indented code blocks of `text`, each as its text."""
    found, current = [], []
    for line in text.splitlines() + [""]:
        if line.startswith("    "):
            current.append(line[4:])
        elif current and line.strip() == "":
            found.append("\n".join(current))
            current = []
        elif current:
            current = []
    return found


def trying_it():
    readme = open(os.path.join(PROJECT_ROOT, "README.md")).read()
    return blocks(readme.split("\n## Trying it\n", 1)[1].split("\n## ", 1)[0])


@unittest.skipUnless(PROJECT_ROOT, "PROJECT_ROOT not given")
class TheReadmeExamples(unittest.TestCase):
    def run_block(self, service, setup, block, cwd, data):
        script = "set -euo pipefail\n" + setup + "\n" + block
        script = script.replace("127.0.0.1:9000", service.url.removeprefix("http://"))
        script = script.replace("~/echo-lambda", PROJECT_ROOT).replace('"$ECHO_LAMBDA/build/', '"%s/' % TREE)
        script = script.replace("/tmp/ll-data", data)
        script = re.sub(r"^npm install .*$", "ln -sfn %s node_modules" % os.path.join(PROJECT_ROOT, "tests", "js",
                                                                                        "node_modules"),
                        script, flags=re.M)
        run = subprocess.run(["bash", "-c", script], cwd=cwd, capture_output=True, text=True, timeout=120,
                             env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": cwd})
        self.assertEqual(run.returncode, 0, block + "\n" + run.stdout + run.stderr)
        return run.stdout

    def test_every_block_runs_as_pasted_in_a_fresh_folder(self):
        setup, *examples = trying_it()
        self.assertTrue(setup.startswith("export ECHO_LAMBDA="), setup)
        # What each block shows, by how it begins; what the README shows of an answer is not a
        # command.
        def out_json():
            return json.load(open(os.path.join(cwd, "out.json")))
        checks = [
            ("curl ", lambda out: self.assertEqual(out, '"hello"')),
            ("aws lambda invoke --function-name function", lambda out: self.assertEqual(
                out_json()["errorType"], "errorString")),
            ("python3 - <<'EOF'", lambda out: self.assertEqual(out.strip(), '"from boto3"')),
            ("npm install", lambda out: self.assertEqual(out.strip(), '"from JS"')),
            ("python3 -m zipfile", lambda out: (self.assertIn('"AliasArn"', out), self.assertEqual(out_json(), "hi"))),
            ("record=", lambda out: self.assertIn('"condition":"RetriesExhausted","approximateInvokeCount":3', out)),
            ('"$ECHO_LAMBDA/build/src/local/local-lambda" --version',
             lambda out: self.assertEqual(out.split()[0], "local-lambda")),
        ]
        commands = [b for b in examples if not b.startswith("{")]
        self.assertEqual([next(p for p, _ in checks if b.startswith(p)) for b in commands], [p for p, _ in checks])
        with tempfile.TemporaryDirectory() as cwd, tempfile.TemporaryDirectory() as data, Service() as service, \
                Service("--data", data, "--retry-delays", "1,1") as queued:
            for block, (start, check) in zip(commands, checks):
                with self.subTest(block=start):
                    on = queued if "/tmp/ll-data" in block else service
                    out = self.run_block(on, setup, block, cwd, data)
                    check(out)
                    if start == "record=":
                        # Pasted again, it waits for a record of its own rather than show the last.
                        again = self.run_block(on, setup, block, cwd, data)
                        def record(printed):
                            return json.loads(printed.strip().splitlines()[-1])["requestContext"]["requestId"]
                        self.assertNotEqual(record(again), record(out))

if __name__ == "__main__":
    unittest.main(verbosity=2)
