"""The Windows zip holds what a 32-bit host needs, and the DLL in it is the build's."""
import pathlib
import subprocess
import sys
import tempfile
import zipfile

script, build = sys.argv[1], pathlib.Path(sys.argv[2])
with tempfile.TemporaryDirectory() as out:
    path = subprocess.run([script, str(build), out], check=True, capture_output=True, text=True).stdout.strip()
    with zipfile.ZipFile(path) as z:
        names = {pathlib.PurePosixPath(n).name for n in z.namelist()}
        wanted = {"Quibrel1.dll", "libQuibrel1.dll.a", "Quibrel1_x86.def", "Quibrel1.h", "Quibrel1_types.h",
                  "Quibrel1_win32.h", "README-windows.md"}
        missing = wanted - names
        assert not missing, f"missing from the zip: {sorted(missing)}"
        dll = next(n for n in z.namelist() if n.endswith("/Quibrel1.dll"))
        assert z.read(dll) == (build / "Quibrel1.dll").read_bytes()
print("zip ok:", sorted(names))
