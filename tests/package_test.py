"""The runtime layer as a C++ package: examples/greeter built against this tree after
`cmake --install`, and again through FetchContent, each zipped by echo_lambda_package()
and run through local-lambda --zip.

Environment: BUILD_DIR (this tree, built), PROJECT_ROOT, LOCAL_LAMBDA, CXX (the compiler).
"""
import json
import os
import subprocess
import tempfile
import unittest
import zipfile

from local_lambda_test import Service, invoke

BUILD_DIR = os.environ["BUILD_DIR"]
PROJECT_ROOT = os.environ["PROJECT_ROOT"]
EXAMPLE = os.path.join(PROJECT_ROOT, "examples", "greeter")


def run(*args, cwd=None):
    done = subprocess.run(list(args), cwd=cwd, capture_output=True, text=True, timeout=900)
    if done.returncode != 0:
        raise AssertionError("%s failed:\n%s\n%s" % (" ".join(args), done.stdout[-4000:], done.stderr[-4000:]))
    return done.stdout


def build_example(tmp, name, *options):
    """The example's package, built as its README says, with no build type unless given."""
    tree = os.path.join(tmp, name)
    run("cmake", "-S", EXAMPLE, "-B", tree, "-G", "Ninja", "-DCMAKE_CXX_COMPILER=" + os.environ.get("CXX", "g++"),
        *options)
    run("cmake", "--build", tree)
    return os.path.join(tree, "greeter.zip")


def has_symbols(path):
    """Whether an ELF file still has its symbol table (is not stripped)."""
    return b".symtab" in open(path, "rb").read()


class AsAPackage(unittest.TestCase):
    def check_package(self, package):
        with zipfile.ZipFile(package) as z:
            [entry] = z.infolist()
            self.assertEqual(entry.filename, "bootstrap")
            self.assertEqual(entry.external_attr >> 16 & 0o777, 0o755)
            self.assertEqual(entry.date_time, (1980, 1, 1, 0, 0, 0))
        # Stripped, whatever the build type (none was given).
        bootstrap = os.path.join(os.path.dirname(package), "greeter-bootstrap", "bootstrap")
        self.assertFalse(has_symbols(bootstrap), bootstrap)
        with Service("--zip", package) as s:
            client = s.client()
            reply, body = invoke(client, {"name": "Ada"})
            self.assertNotIn("FunctionError", reply)
            self.assertEqual(json.loads(body), {"greeting": "Hello, Ada!"})
            reply, body = invoke(client, {"nobody": True})
            self.assertEqual(reply["FunctionError"], "Unhandled")
            self.assertEqual(json.loads(body), {"errorMessage": "the event names nobody to greet",
                                                "errorType": "InvalidEvent"})

    def test_find_package_after_install(self):
        with tempfile.TemporaryDirectory() as tmp:
            prefix = os.path.join(tmp, "prefix")
            run("cmake", "--install", BUILD_DIR, "--prefix", prefix)
            self.assertTrue(os.path.exists(os.path.join(prefix, "lib", "cmake", "echo_lambda",
                                                        "echo_lambdaConfigVersion.cmake")))
            self.assertFalse(os.path.exists(os.path.join(prefix, "include", "echo_lambda", "http", "internal.hpp")))
            # local-lambda on the prefix's PATH, running the echo function installed with it.
            installed = os.path.join(prefix, "bin", "local-lambda")
            self.assertEqual(run(installed, "--version").split()[0], "local-lambda")
            serving = subprocess.Popen([installed, "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, text=True)
            try:
                banner = serving.stdout.readline()
            finally:
                serving.terminate()
                serving.wait(timeout=15)
            self.assertIn("(%s/libexec/echo_lambda/bootstrap)" % prefix, banner)
            # The package's headers by its name, and no generic name of theirs on the path.
            source = os.path.join(tmp, "names.cpp")
            with open(source, "w") as f:
                f.write("#include <echo_lambda/runtime/runtime.hpp>\n#include <echo_lambda/json/json.hpp>\n"
                        "int main() { return 0; }\n")
            cxx = os.environ.get("CXX", "g++")
            run(cxx, "-std=c++23", "-fsyntax-only", "-I" + os.path.join(prefix, "include"), source)
            with open(source, "w") as f:
                f.write('#include "json/json.hpp"\nint main() { return 0; }\n')
            bare = subprocess.run([cxx, "-std=c++23", "-fsyntax-only", "-I" + os.path.join(prefix, "include"), source],
                                  capture_output=True, text=True, timeout=60)
            self.assertNotEqual(bare.returncode, 0)
            package = build_example(tmp, "installed", "-DCMAKE_PREFIX_PATH=" + prefix)
            self.check_package(package)
            # The same program zips to the same bytes.
            first = open(package, "rb").read()
            os.remove(package)
            run("cmake", "--build", os.path.dirname(package))
            self.assertEqual(open(package, "rb").read(), first)

    def test_fetch_content_with_default_options(self):
        with tempfile.TemporaryDirectory() as tmp:
            # With no other option: the checkout the example lives in.
            package = build_example(tmp, "fetched", "-DGREETER_FETCH=ON")
            tree = os.path.dirname(package)
            # Only the runtime layer came with it: no tests, benchmarks or local service.
            targets = run("cmake", "--build", tree, "--target", "help")
            self.assertIn("greeter", targets)
            for absent in ("local-lambda", "http_test", "serving_bench", "echo_lambda_bootstrap"):
                self.assertNotIn(absent + ":", targets)
            self.check_package(package)


if __name__ == "__main__":
    unittest.main()
