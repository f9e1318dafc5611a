"""Build steps pyproject.toml cannot declare: the header's declarations are
generated into zel/_header.py, and libzel.so is carried in zel/_native.

Environment:
  ZEL_HEADER          the zel.h to generate from (default ../include/zel.h)
  ZEL_BUNDLE_LIBRARY  the libzel.so to carry (default ../build/libzel.so if
                      present); "none" builds a wheel that uses an installed one
"""
import os
import shutil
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
        print("warning: no libzel.so to carry; the package will look for an installed one", file=sys.stderr)
        return None
    return path.resolve()


class BuildPy(build_py):
    def run(self):
        super().run()
        target = Path(self.build_lib) / "zel"
        target.mkdir(parents=True, exist_ok=True)
        (target / "_header.py").write_text(gen_header.generate(_header()))
        library = _library()
        if library is not None:
            (target / "_native").mkdir(exist_ok=True)
            shutil.copyfile(library, target / "_native" / "libzel.so")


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
