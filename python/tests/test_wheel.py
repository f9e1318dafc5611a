"""The built wheel, installed with pip into a fresh virtual environment,
runs a bot against the development server with nothing else set up."""
from __future__ import annotations

import email.parser
import os
import subprocess
import zipfile
from pathlib import Path

import pytest

from conftest import EXAMPLES, SOURCE


def test_pip_install_into_a_fresh_venv_then_a_bot(server, tmp_path):
    dist = os.environ.get("ZEL_WHEEL_DIR")
    if not dist:
        pytest.skip("ZEL_WHEEL_DIR is not set (run the suite through ctest)")
    (wheel,) = Path(dist).glob("zel-*.whl")
    venv = tmp_path / "venv"
    # Debian's pip serves the environment through its system site: bootstrapping
    # a copy of pip into every test environment would only add time.
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", "--without-pip", str(venv)],
                   check=True)
    # Only what a user's shell would have: no PYTHONPATH to the build, no library override.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "ZEL_LIBRARY", "LD_LIBRARY_PATH")}
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    python = str(venv / "bin" / "python")
    subprocess.run([python, "-m", "pip", "install", "--no-index", "--quiet", str(wheel)], check=True,
                   env=env, cwd=tmp_path)
    where = subprocess.run([python, "-c", "import zel; print(zel.__file__); print(zel.library().path)"],
                           check=True, capture_output=True, text=True, env=env, cwd=tmp_path).stdout.split()
    assert all(path.startswith(str(venv)) for path in where), where  # the package and the library it carries
    bot = subprocess.run([python, str(EXAMPLES / "builder.py"), "--port", str(server.port)], capture_output=True,
                         text=True, env=env, cwd=tmp_path, timeout=60)
    assert bot.returncode == 0, bot.stderr
    assert bot.stdout.splitlines()[0] == "entered Harbour as bob" and "deleted object" in bot.stdout


def test_the_wheel_carries_its_licence():
    dist = os.environ.get("ZEL_WHEEL_DIR")
    if not dist:
        pytest.skip("ZEL_WHEEL_DIR is not set (run the suite through ctest)")
    (wheel,) = Path(dist).glob("zel-*.whl")
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        (metadata,) = [n for n in names if n.endswith(".dist-info/METADATA")]
        fields = email.parser.HeaderParser().parsestr(archive.read(metadata).decode())
        licences = [n for n in names if ".dist-info/" in n and Path(n).name.startswith("LICENSE")]
        assert len(licences) == 1, names
        text = archive.read(licences[0]).decode()
    assert fields["License"] == "Apache-2.0"
    assert "License :: OSI Approved :: Apache Software License" in fields.get_all("Classifier")
    # The licence's own text, whole: its first line and its last section.
    root = SOURCE / "LICENSE"
    assert text == root.read_text() and text.lstrip().startswith("Apache License")
    assert "END OF TERMS AND CONDITIONS" in text
