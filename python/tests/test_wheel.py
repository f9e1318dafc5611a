# SPDX-License-Identifier: Apache-2.0
"""The built wheel, installed with pip into a fresh virtual environment,
runs a bot against the development server with nothing else set up; a
wheel built from a fresh clone does too, carries this build's library
stripped, and is never built without it or with a stale one."""
from __future__ import annotations

import email.parser
import os
import re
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


def _sections(path: Path) -> set[str]:
    out = subprocess.run(["readelf", "-S", "-W", str(path)], check=True, capture_output=True, text=True).stdout
    return set(re.findall(r"\]\s+(\.\S+)", out))


def _build_id(path: Path) -> str:
    out = subprocess.run(["readelf", "-n", str(path)], check=True, capture_output=True, text=True).stdout
    return re.search(r"Build ID: (\w+)", out).group(1)


@pytest.fixture(scope="module")
def clone(tmp_path_factory) -> Path:
    """A fresh clone of the repository's committed HEAD, with nothing built in it."""
    where = tmp_path_factory.mktemp("clone") / "zel"
    subprocess.run(["git", "clone", "--quiet", str(SOURCE), str(where)], check=True)
    return where


def _wheel(clone: Path, out: Path, **env: str) -> subprocess.CompletedProcess:
    """pip wheel of the clone's python/, with only the variables given of zel's own."""
    clean = {k: v for k, v in os.environ.items()
             if not k.startswith("ZEL_BUNDLE") and k not in ("ZEL_HEADER", "PYTHONPATH")}
    clean.update(PIP_DISABLE_PIP_VERSION_CHECK="1", PYTHONDONTWRITEBYTECODE="1", **env)
    return subprocess.run(["/usr/bin/python3", "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "--no-index",
                           "-w", str(out), str(clone / "python")], capture_output=True, text=True, env=clean)


def _built_library() -> Path:
    built = os.environ.get("ZEL_BUILT_LIBRARY")
    if not built:
        pytest.skip("ZEL_BUILT_LIBRARY is not set (run the suite through ctest)")
    return Path(built)


def test_a_fresh_clone_builds_a_wheel_that_runs_a_bot_from_a_fresh_venv(server, clone, tmp_path):
    library = _built_library()
    built = _wheel(clone, tmp_path / "dist", ZEL_BUNDLE_LIBRARY=str(library))
    assert built.returncode == 0, built.stdout + built.stderr
    (wheel,) = (tmp_path / "dist").glob("zel-*.whl")
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", "--without-pip", str(venv)],
                   check=True)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "ZEL_LIBRARY", "LD_LIBRARY_PATH")}
    python = str(venv / "bin" / "python")
    subprocess.run([python, "-m", "pip", "install", "--no-index", "--quiet", str(wheel)], check=True, env=env,
                   cwd=tmp_path)
    bot = subprocess.run([python, str(clone / "python" / "examples" / "builder.py"), "--port", str(server.port)],
                         capture_output=True, text=True, env=env, cwd=tmp_path, timeout=60)
    assert bot.returncode == 0, bot.stderr
    assert "deleted object" in bot.stdout

    # What it carries is this build's library, without its debug information,
    # which stays beside the build.
    with zipfile.ZipFile(wheel) as archive:
        archive.extract("zel/_native/libzel.so", tmp_path / "unpacked")
    carried = tmp_path / "unpacked" / "zel" / "_native" / "libzel.so"
    assert _build_id(carried) == _build_id(library)
    assert not any(s.startswith(".debug_") for s in _sections(carried)), _sections(carried)
    assert ".gnu_debuglink" in _sections(carried)
    debug = library.resolve().with_name(library.resolve().name + ".debug")
    assert ".debug_info" in _sections(debug)
    assert carried.stat().st_size < library.resolve().stat().st_size / 2


def test_a_wheel_is_never_built_without_the_library_nor_with_a_stale_one(clone, tmp_path):
    library = _built_library()
    # No library where the build would be, none named: the build fails and says why.
    missing = _wheel(clone, tmp_path / "none")
    assert missing.returncode != 0
    assert "no libzel.so at" in missing.stdout + missing.stderr and "ZEL_BUNDLE_LIBRARY" in missing.stdout + missing.stderr
    named = _wheel(clone, tmp_path / "named", ZEL_BUNDLE_LIBRARY=str(tmp_path / "gone.so"))
    assert named.returncode != 0 and f"ZEL_BUNDLE_LIBRARY={tmp_path / 'gone.so'} does not exist" in named.stderr
    # A wheel asked to carry none, built after one that carried it, carries none.
    assert _wheel(clone, tmp_path / "first", ZEL_BUNDLE_LIBRARY=str(library)).returncode == 0
    second = _wheel(clone, tmp_path / "second", ZEL_BUNDLE_LIBRARY="none")
    assert second.returncode == 0, second.stderr
    (wheel,) = (tmp_path / "second").glob("zel-*.whl")
    with zipfile.ZipFile(wheel) as archive:
        assert not [n for n in archive.namelist() if "_native" in n]


def test_a_zel_library_that_does_not_exist_is_an_error_naming_it(tmp_path):
    missing = tmp_path / "libzel-missing.so"
    run = subprocess.run(["/usr/bin/python3", "-c", "import zel; zel.library()"], capture_output=True, text=True,
                         env={**os.environ, "ZEL_LIBRARY": str(missing)})
    assert run.returncode != 0
    assert f"ZEL_LIBRARY={missing} does not exist" in run.stderr
