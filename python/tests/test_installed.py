"""The package as `cmake --install` leaves it: imported from the prefix's
Python path alone, it finds its libraries and starts the installed server."""

import os
import subprocess
import sys

import pytest

from conftest import fresh_prefix

BUILD_DIR = os.environ.get("HLXPIPE_BUILD_DIR")
CMAKE = os.environ.get("HLXPIPE_CMAKE", "cmake")
SITE = os.environ.get("HLXPIPE_PYTHON_INSTALL_DIR")

CHECK = """
import sys, hlxpipe
assert hlxpipe.__file__.startswith(sys.argv[2]), hlxpipe.__file__
with hlxpipe.Client(sys.argv[1], timeout=10.0) as c:
    assert c.call("test.echo", {"N": 42}) == {"N": 42}
print("installed", hlxpipe.__version__)
"""


@pytest.mark.skipif(not (BUILD_DIR and SITE), reason="needs the build folder (ctest names it)")
def test_installed_package_starts_the_installed_server(tmp_path):
    prefix = tmp_path / "prefix"
    # A sanitizer's runtime is preloaded into the interpreters of the
    # suite, not into cmake.
    sanitizer = {k: v for k, v in os.environ.items() if k in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    plain = {k: v for k, v in os.environ.items() if k not in sanitizer}
    done = subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", str(prefix)],
                          capture_output=True, text=True, timeout=120, env=plain)
    assert done.returncode == 0, done.stderr
    site = prefix / SITE
    assert (site / "hlxpipe" / "__init__.py").is_file()
    # Nothing of the build tree: no PYTHONPATH into it, no library path,
    # no tools folder on PATH.
    env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": str(site), "PYTHONDONTWRITEBYTECODE": "1", **sanitizer}
    done = subprocess.run([sys.executable, "-c", CHECK, fresh_prefix(), str(site)],
                          capture_output=True, text=True, timeout=60, env=env, cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[0] == "installed"
