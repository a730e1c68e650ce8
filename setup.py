"""Builds libQuibrel1 and libquibrel_engine with CMake and bundles them in the
quibrel package (metadata: pyproject.toml). The package loads them from its
own directory, so an installed copy needs no environment variable. With
QUIBREL_LIBRARY set, the libraries it names (the core one, the engine one
beside it) are bundled instead of built."""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

ROOT = pathlib.Path(__file__).resolve().parent
VERSION = re.search(r"project\(Quibrel1 VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)
LIBRARIES = ("libQuibrel1.so.1", "libquibrel_engine.so.1")
# setuptools' scratch space, kept out of the source directories.
SCRATCH = ROOT / "build" / "python-package"


class BuildWithLibraries(build_py):
    def run(self):
        super().run()
        package = pathlib.Path(self.build_lib) / "quibrel"
        given = os.environ.get("QUIBREL_LIBRARY")
        if given:  # libraries built already (a packager's, or the test suite's): bundle those
            self._bundle([pathlib.Path(given).parent / name for name in LIBRARIES], package)
            return
        with tempfile.TemporaryDirectory(prefix="quibrel-cmake-") as build:
            generator = ["-G", "Ninja"] if shutil.which("ninja") else []
            # Install RUNPATHs ($ORIGIN): the engine library finds the core one beside it.
            self._run(["cmake", "-S", str(ROOT), "-B", build, *generator, "-DCMAKE_BUILD_TYPE=Release",
                       "-DQUIBREL_BUILD_TESTS=OFF", "-DQUIBREL_BUILD_TOOLS=OFF", "-DQUIBREL_BUILD_BENCH=OFF", "-DCMAKE_BUILD_WITH_INSTALL_RPATH=ON"])
            self._run(["cmake", "--build", build, "--parallel", str(os.cpu_count() or 1), "--target", "Quibrel1",
                       "quibrel_engine"])
            self._bundle([next(pathlib.Path(build).rglob(name), None) for name in LIBRARIES], package)

    @staticmethod
    def _bundle(libraries, package):
        for name, found in zip(LIBRARIES, libraries):
            if found is None or not found.exists():
                raise RuntimeError(f"{name} was not built, or is not beside QUIBREL_LIBRARY")
            shutil.copyfile(found, package / name)  # the file the SONAME link points to

    def _run(self, command):
        self.announce(" ".join(command), level=2)
        subprocess.run(command, check=True, stdout=None if self.verbose else subprocess.DEVNULL)


class BinaryDistribution(Distribution):
    def has_ext_modules(self):  # the wheel carries native libraries: tag it for this platform
        return True


SCRATCH.mkdir(parents=True, exist_ok=True)
setup(
    version=VERSION,
    packages=["quibrel"],
    package_dir={"": "bindings/python"},
    cmdclass={"build_py": BuildWithLibraries},
    distclass=BinaryDistribution,
    options={"build": {"build_base": str(SCRATCH)}, "egg_info": {"egg_base": str(SCRATCH)}},
    zip_safe=False,
)
