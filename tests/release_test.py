"""The deployment packages, each test starting from a zip in build/dist: their shape, that
they rebuild byte for byte, a run through local-lambda --zip, a run in a root that holds
nothing but bootstrap, the arm64 build under qemu, and the SAM template.

Environment: DIST (the dist directory), LOCAL_LAMBDA, PROJECT_ROOT.
"""
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import unittest
import urllib.request
import zipfile

import yaml

from local_lambda_test import Service, invoke

DIST = os.environ["DIST"]
PROJECT_ROOT = os.environ["PROJECT_ROOT"]
ZIPS = {"x86_64": os.path.join(DIST, "bootstrap-x86_64.zip"), "arm64": os.path.join(DIST, "bootstrap-arm64.zip")}
HTTP_ZIPS = {arch: os.path.join(DIST, "http-example-%s.zip" % arch) for arch in ZIPS}
MACHINES = {"x86_64": 62, "arm64": 183}  # ELF e_machine


def need(program, package):
    path = shutil.which(program)
    if path is None:
        raise AssertionError("%s is missing: apt-get install %s" % (program, package))
    return path


def unpack(zip_path, into):
    with zipfile.ZipFile(zip_path) as z:
        z.extractall(into)
    os.chmod(os.path.join(into, "bootstrap"), 0o755)  # extractall drops modes
    return os.path.join(into, "bootstrap")


def elf_facts(data):
    """(machine, has a program interpreter or dynamic section)."""
    machine = struct.unpack_from("<H", data, 18)[0]
    phoff, = struct.unpack_from("<Q", data, 32)
    phentsize, phnum = struct.unpack_from("<HH", data, 54)
    dynamic = False
    for i in range(phnum):
        p_type, = struct.unpack_from("<I", data, phoff + i * phentsize)
        dynamic |= p_type in (2, 3)  # PT_DYNAMIC, PT_INTERP
    return machine, dynamic


class Packages(unittest.TestCase):
    def test_one_static_executable_each(self):
        for arch, path in ZIPS.items():
            with self.subTest(arch), zipfile.ZipFile(path) as z:
                infos = z.infolist()
                self.assertEqual([i.filename for i in infos], ["bootstrap"])
                info = infos[0]
                self.assertEqual(info.external_attr >> 16, 0o100755)
                self.assertEqual(info.create_system, 3)
                self.assertEqual(info.date_time, (1980, 1, 1, 0, 0, 0))
                machine, dynamic = elf_facts(z.read("bootstrap"))
                self.assertEqual(machine, MACHINES[arch])
                self.assertFalse(dynamic, "needs a loader or shared libraries")
                print("%s: %d bytes" % (os.path.basename(path), os.path.getsize(path)))

    def test_the_readme_quotes_these_sizes(self):
        readme = open(os.path.join(PROJECT_ROOT, "README.md")).read()
        found = re.search(r"Packages \(`cmake --build build --target release`, (.+?)\): `bootstrap-x86_64.zip` "
                          r"([\d,]+) bytes,\n`bootstrap-arm64.zip` ([\d,]+) bytes", readme)
        self.assertIsNotNone(found, "the README's Packages line, as scripts/figures prints it")
        key = subprocess.run([os.path.join(PROJECT_ROOT, "scripts", "toolchain-key")], capture_output=True,
                             text=True).stdout.strip()
        if "toolchain " + key != found.group(1):
            self.skipTest("the README's sizes are of %s, this is toolchain %s" % (found.group(1), key))
        quoted = {"x86_64": found.group(2), "arm64": found.group(3)}
        for arch, path in ZIPS.items():
            self.assertEqual("{:,}".format(os.path.getsize(path)), quoted[arch],
                             "the README's size of %s is stale: run scripts/figures" % arch)

    def test_rebuilds_byte_for_byte(self):
        with tempfile.TemporaryDirectory() as tmp:
            for arch, path in ZIPS.items():
                with self.subTest(arch):
                    out = os.path.join(tmp, "again-%s.zip" % arch)
                    subprocess.run(["cmake", "-DSOURCE_DIR=" + PROJECT_ROOT, "-DBINARY_DIR=" + os.path.join(tmp, arch),
                                    "-DARCH=" + arch, "-DOUT=" + out, "-P",
                                    os.path.join(PROJECT_ROOT, "cmake", "release.cmake")],
                                   check=True, capture_output=True, timeout=900)
                    with open(out, "rb") as a, open(path, "rb") as b:
                        self.assertEqual(a.read(), b.read(), "a second build of the same commit differs")


def add(z, name, data, mode):
    """An entry with a Unix mode: a regular file, or a link when the mode says so."""
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (mode if mode & 0o170000 else 0o100000 | mode) << 16
    z.writestr(info, data)


def package(path, entries):
    """A zip at `path` of (name, data, mode) entries; returns the path."""
    with zipfile.ZipFile(path, "w") as z:
        for name, data, mode in entries:
            add(z, name, data, mode)
    return path


class FromTheZip(unittest.TestCase):
    def check_core_cases(self, service):
        client = service.client()
        reply, body = invoke(client, {"Echo": "from the zip"})
        self.assertEqual(body, b'"from the zip"')
        self.assertNotIn("FunctionError", reply)
        reply, body = invoke(client, None)
        self.assertEqual((reply["FunctionError"], json.loads(body)["errorMessage"]), ("Unhandled", "received nil event"))
        reply, body = invoke(client, {"ShouldFail": True, "Echo": "no"})
        self.assertEqual(json.loads(body)["errorMessage"], 'Failed to handle &main.Event{ShouldFail:true, Echo:"no"}')
        reply, body = invoke(client, {"Echo": 5})
        self.assertEqual(json.loads(body)["errorType"], "UnmarshalTypeError")

    def test_local_lambda_runs_the_package(self):
        with Service("--zip", ZIPS["x86_64"]) as s:
            self.check_core_cases(s)

    def test_a_linked_bootstrap_runs(self):
        with tempfile.TemporaryDirectory() as tmp, zipfile.ZipFile(ZIPS["x86_64"]) as built:
            path = package(os.path.join(tmp, "linked.zip"),
                           [("bin/app", built.read("bootstrap"), 0o755), ("bootstrap", b"bin/app", 0o120777)])
            with Service("--zip", path) as s:
                _, body = invoke(s.client(), {"Echo": "linked"})
                self.assertEqual(body, b'"linked"')

    def test_bad_packages_are_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            link = 0o120000
            cases = {
                "points outside the package": [("../escape", b"x", 0o644), ("bootstrap", b"x", 0o755)],
                'link "escape" points outside the package': [("bootstrap", b"x", 0o755),
                                                             ("escape", b"../../etc/passwd", link | 0o777)],
                # Dangling: refused by what they say, not by whether their target is there.
                'link "gone" points outside the package': [("bootstrap", b"x", 0o755),
                                                           ("gone", b"../../../nonexistent/x", link | 0o777)],
                'link "sub/up" points outside the package': [("bootstrap", b"x", 0o755), ("sub/f", b"x", 0o644),
                                                             ("sub/up", b"../../x", link | 0o777)],
                # A link to the root makes ".." after it the root's parent, whatever the name says.
                'link "via" points outside the package': [("bootstrap", b"x", 0o755), ("here", b".", link | 0o777),
                                                          ("via", b"here/../missing", link | 0o777)],
                'link "abs" points outside the package': [("bootstrap", b"x", 0o755), ("abs", b"/etc/passwd", link | 0o777)],
                # A link to the root, then a link written through it: stopped at the first step.
                "cannot write p/q: Cannot extract through symlink": [
                    ("bootstrap", b"x", 0o755), ("p", b".", link | 0o777), ("p/q", b"../r", link | 0o777)],
            }
            # Task roots at three depths below the temporary folder, so a "../.." lands on
            # something that exists at one depth and on nothing at another.
            os.makedirs(os.path.join(tmp, "d0", "d1", "d2"))
            for depth in (1, 2, 3):
                roots = os.path.join(tmp, *["d%d" % i for i in range(depth)])
                for message, entries in cases.items():
                    path = package(os.path.join(tmp, "bad.zip"), entries)
                    message = message.split(" (")[0]
                    proc = subprocess.run([os.environ["LOCAL_LAMBDA"], "--zip", path], capture_output=True, text=True,
                                          timeout=10, env=dict(os.environ, TMPDIR=roots))
                    self.assertEqual(proc.returncode, 2, (depth, message, proc.stderr))
                    self.assertIn(message, proc.stderr, depth)
                    self.assertEqual(os.listdir(roots), [] if depth == 3 else ["d%d" % depth], "a task root was left")
            # A size in the central directory no real package has.
            path = os.path.join(tmp, "forged.zip")
            with zipfile.ZipFile(path, "w") as z:
                info = zipfile.ZipInfo("bootstrap")
                info.create_system = 3
                info.external_attr = 0o100755 << 16
                z.writestr(info, b"x")
            data = bytearray(open(path, "rb").read())
            central = data.index(b"PK\x01\x02")
            data[central + 24:central + 28] = struct.pack("<I", 0xFFFFFFF0)
            open(path, "wb").write(bytes(data))
            proc = subprocess.run([os.environ["LOCAL_LAMBDA"], "--zip", path], capture_output=True, text=True, timeout=10)
            self.assertEqual(proc.returncode, 2)
            self.assertIn("Inconsistent uncompressed size: 4294967280 in central directory, 1 in local header",
                          proc.stderr)
            # A package that really unpacks past Lambda's bound (zeros deflate well).
            path = os.path.join(tmp, "huge.zip")
            with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
                add(z, "bootstrap", b"x", 0o755)
                with z.open("zeros", "w", force_zip64=True) as f:
                    block = bytes(1 << 20)
                    for _ in range(251):
                        f.write(block)
            proc = subprocess.run([os.environ["LOCAL_LAMBDA"], "--zip", path], capture_output=True, text=True, timeout=30)
            self.assertEqual(proc.returncode, 2)
            self.assertIn("unzipped size must be smaller than 262144000 bytes", proc.stderr)
            proc = subprocess.run([os.environ["LOCAL_LAMBDA"], "--zip", os.path.join(tmp, "missing.zip")],
                                  capture_output=True, text=True, timeout=10)
            self.assertEqual((proc.returncode, proc.stderr.strip()), (2, "local-lambda: cannot read %s" % os.path.join(tmp, "missing.zip")))

    def test_a_package_without_a_bootstrap_to_run_fails_at_invoke(self):
        # Taken at start as CreateFunction takes it, and answered as Lambda answers its invocations.
        link = 0o120000
        cases = (("no bootstrap at its top", [("other", b"x", 0o755)], "no such file or directory"),
                 ("a dangling link", [("bootstrap", b"missing", link | 0o777)], "no such file or directory"),
                 ("not executable", [("bootstrap", b"#!/bin/sh\n", 0o644)], "permission denied"))
        with tempfile.TemporaryDirectory() as tmp:
            for name, entries, why in cases:
                with self.subTest(name):
                    path = package(os.path.join(tmp, "taken.zip"), entries)
                    with Service("--zip", path) as s:
                        reply, body = invoke(s.client(), {"Echo": "x"})
                        self.assertEqual(reply["FunctionError"], "Unhandled")
                        error = json.loads(body)
                        self.assertEqual(error["errorType"], "Runtime.InvalidEntrypoint")
                        self.assertRegex(error["errorMessage"], r"^RequestId: \S+ Error: fork/exec \S+/bootstrap: %s$" % why)

    def test_unpacked_entries_lose_setuid_setgid_and_sticky_bits(self):
        with tempfile.TemporaryDirectory() as tmp, zipfile.ZipFile(ZIPS["x86_64"]) as built:
            path = package(os.path.join(tmp, "modes.zip"), [("bootstrap", built.read("bootstrap"), 0o6755),
                                                            ("shared/", b"", 0o041777), ("tool", b"x", 0o2711)])
            roots = os.path.join(tmp, "roots")
            os.mkdir(roots)
            with Service("--zip", path, env=dict(os.environ, TMPDIR=roots)) as s:
                _, body = invoke(s.client(), {"Echo": "plain"})
                self.assertEqual(body, b'"plain"')
                root, = [os.path.join(roots, n) for n in os.listdir(roots) if n.startswith("local-lambda-task-")]
                modes = {name: os.stat(os.path.join(root, name)).st_mode & 0o7777 for name in ("bootstrap", "shared", "tool")}
                self.assertEqual(modes, {"bootstrap": 0o755, "shared": 0o777, "tool": 0o711})

    def test_runs_in_an_empty_root(self):
        # Nothing but bootstrap: no C library, no /etc, no /dev, no time zone files.
        with tempfile.TemporaryDirectory() as root:
            unpack(ZIPS["x86_64"], root)
            self.assertEqual(os.listdir(root), ["bootstrap"])
            chroot = need("chroot", "coreutils")
            command = [chroot, root, "/bootstrap"]
            if os.geteuid() != 0:
                command = [need("unshare", "util-linux"), "--map-root-user"] + command
            with Service(command=command) as s:
                self.check_core_cases(s)

    def test_arm64_under_qemu(self):
        qemu = need("qemu-aarch64-static", "qemu-user-static")
        with tempfile.TemporaryDirectory() as tmp:
            bootstrap = unpack(ZIPS["arm64"], tmp)
            with Service("--timeout", "30", command=[qemu, bootstrap]) as s:
                self.check_core_cases(s)
            # A fatal fault: no Runtime API to serve.
            proc = subprocess.run([qemu, bootstrap], env={"TZ": "UTC"}, capture_output=True, text=True, timeout=60)
            self.assertEqual(proc.returncode, 1)
            self.assertRegex(proc.stderr, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d expected AWS Lambda environment variables "
                                          r"\[AWS_LAMBDA_RUNTIME_API\] are not defined\n$")

    def test_the_architecture_is_the_functions_setting(self):
        # What Architectures says runs; a package built for the other fails as on Lambda,
        # however the function was made.
        need("qemu-aarch64-static", "qemu-user-static")
        with Service("--timeout", "30", "--zip", ZIPS["arm64"], "--architecture", "arm64") as s:
            self.assertIn("local-lambda: function function (%s, arm64)" % ZIPS["arm64"], "\n".join(s.banner))
            c = s.client()
            _, body = invoke(c, {"Echo": "first"})
            self.assertEqual(body, b'"first"')
            self.assertEqual(c.get_function_configuration(FunctionName="function")["Architectures"], ["arm64"])
            for name, architectures, package, runs in (("arm", ["arm64"], "arm64", True),
                                                       ("plain", None, "arm64", False),
                                                       ("x86", ["x86_64"], "x86_64", True),
                                                       ("crossed", ["arm64"], "x86_64", False)):
                with self.subTest(name):
                    fields = dict(FunctionName=name, Role="arn:aws:iam::000000000000:role/r", Runtime="provided.al2023",
                                  Handler="bootstrap", Code={"ZipFile": open(ZIPS[package], "rb").read()}, Timeout=30)
                    if architectures:
                        fields["Architectures"] = architectures
                    made = c.create_function(**fields)
                    self.assertEqual(made["Architectures"], architectures or ["x86_64"])
                    reply = c.invoke(FunctionName=name, Payload=b'{"Echo":"made"}')
                    body = reply["Payload"].read()
                    if runs:
                        self.assertEqual(body, b'"made"')
                        continue
                    error = json.loads(body)
                    self.assertEqual(error["errorType"], "Runtime.InvalidEntrypoint")
                    self.assertRegex(error["errorMessage"], r"Error: fork/exec \S+/bootstrap: exec format error$")
                    s.wait_for_line(r"^local-lambda: %s is an %s function, and its bootstrap is built for %s: it "
                                    r"cannot start$" % (name, (architectures or ["x86_64"])[0], package))
        # An arm64 package given at start without --architecture is an x86_64 function's.
        with Service("--zip", ZIPS["arm64"]) as s:
            reply, body = invoke(s.client(), {"Echo": "x"})
            self.assertEqual(json.loads(body)["errorType"], "Runtime.InvalidEntrypoint")


class Template(unittest.TestCase):
    def test_sam_template(self):
        class Loader(yaml.SafeLoader):
            pass
        # CloudFormation's short forms (!Ref, !If, ...) as plain data.
        Loader.add_multi_constructor("!", lambda loader, suffix, node: {suffix: loader.construct_sequence(node)
                                     if isinstance(node, yaml.SequenceNode) else loader.construct_scalar(node)})
        with open(os.path.join(PROJECT_ROOT, "template.yaml")) as f:
            template = yaml.load(f, Loader=Loader)
        self.assertEqual(template["Transform"], "AWS::Serverless-2016-10-31")
        self.assertEqual(template["Parameters"]["Architecture"]["AllowedValues"], ["x86_64", "arm64"])
        function = template["Globals"]["Function"]
        self.assertEqual((function["Runtime"], function["Handler"], function["MemorySize"], function["Timeout"]),
                         ("provided.al2023", "bootstrap", 128, 3))
        seen = set()
        for name, resource in template["Resources"].items():
            self.assertEqual(resource["Type"], "AWS::Serverless::Function")
            props = resource["Properties"]
            (arch,) = props["Architectures"]
            zips = HTTP_ZIPS if name.startswith("HttpExample") else ZIPS
            # The README's release command builds in build/; this tree may be another one.
            self.assertEqual(props["CodeUri"], "build/dist/" + os.path.basename(zips[arch]),
                             "CodeUri must name the package the release target builds")
            self.assertTrue(os.path.exists(zips[arch]), zips[arch])
            with zipfile.ZipFile(zips[arch]) as z:
                self.assertEqual(elf_facts(z.read("bootstrap"))[0], MACHINES[arch])
            condition = template["Conditions"][resource["Condition"]]["Equals"]
            self.assertEqual(condition, [{"Ref": "Architecture"}, arch])
            seen.add((name.startswith("HttpExample"), arch))
        self.assertEqual(seen, {(False, "x86_64"), (False, "arm64"), (True, "x86_64"), (True, "arm64")})

    def test_the_template_runs_through_local_lambda(self):
        # The project's own template, its CodeUri pointed at this tree's packages.
        with tempfile.TemporaryDirectory() as tmp:
            text = open(os.path.join(PROJECT_ROOT, "template.yaml")).read()
            path = os.path.join(tmp, "template.yaml")
            open(path, "w").write(text.replace("build/dist/", DIST.rstrip("/") + "/"))
            with Service("--template", path, "--api", "127.0.0.1:0") as s:
                reply = s.client().invoke(FunctionName="EchoFunctionX86", Payload=b'{"Echo":"from the template"}')
                body = reply["Payload"].read()
                self.assertEqual(body, b'"from the template"')
                names = [f["FunctionName"] for f in s.client().list_functions()["Functions"]]
                self.assertEqual(names, ["EchoFunctionX86", "HttpExampleX86", "function"])
                # examples/http behind each of the template's fronts.
                banner = "\n".join(s.banner)
                base = re.search(r"GET (http://127\.0\.0\.1:\d+)/hello -> HttpExampleX86", banner).group(1)
                url = re.search(r"\(also (http://\S+/lambda-url/[a-z0-9]+/)\) -> HttpExampleX86", banner).group(1)
                for front in (base, base + "/Prod", url.rstrip("/")):
                    with urllib.request.urlopen(front + "/hello?name=SAM", timeout=30) as answered:
                        self.assertEqual(answered.read(), b"Hello, SAM!", front)
            # The other architecture runs under qemu, and says what it is.
            need("qemu-aarch64-static", "qemu-user-static")
            with Service("--template", path, "--parameter-overrides", "Architecture=arm64", "--timeout", "30") as s:
                c = s.client()
                reply = c.invoke(FunctionName="EchoFunctionArm64", Payload=b'{"Echo":"under qemu"}')
                self.assertEqual(reply["Payload"].read(), b'"under qemu"')
                self.assertEqual(c.get_function_configuration(FunctionName="EchoFunctionArm64")["Architectures"],
                                 ["arm64"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
