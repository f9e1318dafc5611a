# SPDX-License-Identifier: Apache-2.0
"""Build steps pyproject.toml cannot declare: the header's declarations are
generated into zel/_header.py, and libzel.so is carried in zel/_native.

Environment:
  ZEL_HEADER          the zel.h to generate from (default ../include/zel.h)
  ZEL_BUNDLE_LIBRARY  the libzel.so to carry (default ../build/libzel.so); it
                      must exist, or the build fails. "none" builds, on
                      purpose, a wheel that uses an installed library.

The library is carried stripped of its debug information, which goes to
<library>.debug beside the library it came from (linked by
.gnu_debuglink, so a debugger that is given the directory finds it).
"""
import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py
from wheel.bdist_wheel import bdist_wheel

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here))
import gen_header  # noqa: E402


def _header() -> Path:
    path = Path(os.environ.get("ZEL_HEADER", here.parent / "include" / "zel.h"))
    if not path.is_file():
        sys.exit(f"zel.h not found at {path}: set ZEL_HEADER")
    return path


def _library():
    chosen = os.environ.get("ZEL_BUNDLE_LIBRARY")
    if chosen == "none":
        return None
    path = Path(chosen) if chosen else here.parent / "build" / "libzel.so"
    if not path.exists():
        if chosen:
            sys.exit(f"ZEL_BUNDLE_LIBRARY={chosen} does not exist")
        sys.exit(f"no libzel.so at {path}: build the library first (bash scripts/build.sh), or set "
                 "ZEL_BUNDLE_LIBRARY to the one to carry (\"none\" for a wheel that uses an installed one)")
    return path.resolve()


def _carry_stripped(library: Path, target: Path) -> None:
    # The debug information stays beside the build; the wheel gets the code only.
    debug = library.with_name(library.name + ".debug")
    for command in (["objcopy", "--only-keep-debug", str(library), str(debug)],
                    ["objcopy", "--strip-debug", "--strip-unneeded", f"--add-gnu-debuglink={debug}",
                     str(library), str(target)]):
        try:
            subprocess.run(command, check=True)
        except (OSError, subprocess.CalledProcessError) as e:
            sys.exit(f"cannot strip {library} into the wheel ({' '.join(command)}): {e}")


class BuildPy(build_py):
    def run(self):
        super().run()
        target = Path(self.build_lib) / "zel"
        target.mkdir(parents=True, exist_ok=True)
        (target / "_header.py").write_text(gen_header.generate(_header()))
        library = _library()
        # A library left by an earlier build must never travel in this one.
        shutil.rmtree(target / "_native", ignore_errors=True)
        if library is not None:
            (target / "_native").mkdir()
            _carry_stripped(library, target / "_native" / "libzel.so")


class PlatformWheel(bdist_wheel):
    # The wheel carries a native library but no Python extension: any
    # Python 3, this platform only.
    def finalize_options(self):
        super().finalize_options()
        self.root_is_pure = False

    def get_tag(self):
        _, _, platform = super().get_tag()
        return "py3", "none", platform


class NativeDistribution(Distribution):
    # Installed into platlib, beside other platform-specific packages.
    def has_ext_modules(self):
        return True


setup(cmdclass={"build_py": BuildPy, "bdist_wheel": PlatformWheel}, distclass=NativeDistribution)
