"""The Windows zip holds what a 32-bit host needs, and the DLL in it is the build's.
    check_zip.py WINDOWS_ZIP_SCRIPT WINDOWS_BUILD_DIR OUT_DIR   (OUT_DIR is emptied first)"""
import pathlib
import shutil
import subprocess
import sys
import zipfile

script, build, out = sys.argv[1], pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3])
shutil.rmtree(out, ignore_errors=True)
out.mkdir(parents=True)
path = subprocess.run([script, str(build), str(out)], check=True, capture_output=True, text=True).stdout.strip()
with zipfile.ZipFile(path) as z:
    names = {pathlib.PurePosixPath(n).name for n in z.namelist()}
    wanted = {"Quibrel1.dll", "libQuibrel1.dll.a", "Quibrel1_x86.def", "Quibrel1.h", "Quibrel1_types.h",
              "Quibrel1_win32.h", "README-windows.md"}
    missing = wanted - names
    assert not missing, f"missing from the zip: {sorted(missing)}"
    dll = next(n for n in z.namelist() if n.endswith("/Quibrel1.dll"))
    assert z.read(dll) == (build / "Quibrel1.dll").read_bytes()
print("zip ok:", sorted(names))
