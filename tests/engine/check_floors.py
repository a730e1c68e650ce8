"""The engine's floors: no file includes a header of a floor above its own,
and no two headers include each other, directly or round a longer circle.
Usage: check_floors.py ENGINE_DIR FLOOR... (lowest first)."""
import pathlib
import re
import sys

engine, floors = pathlib.Path(sys.argv[1]), sys.argv[2:]
level = {floor: i for i, floor in enumerate(floors)}
home = {}  # header name -> its floor
files = [f for f in engine.rglob("*") if f.suffix in (".h", ".cpp")]
for f in files:
    floor = f.relative_to(engine).parts[0]
    if floor not in level:
        sys.exit(f"{f.relative_to(engine)}: not in a floor ({', '.join(floors)})")
    if f.suffix == ".h":
        home[f.name] = floor
faults, includes = [], {}
for f in files:
    floor = f.relative_to(engine).parts[0]
    named = [n for n in re.findall(r'^#include "([^"]+)"', f.read_text(), re.M) if n in home]
    includes[f.name] = named
    for n in named:
        if level[home[n]] > level[floor]:
            faults.append(f"{f.relative_to(engine)} ({floor}) includes {n} from {home[n]}, a floor above")


def circle(start, at, seen):
    for n in includes.get(at, []):
        if n == start:
            return seen + [n]
        if n not in seen:
            found = circle(start, n, seen + [n])
            if found:
                return found
    return None


for h in home:
    found = circle(h, h, [h])
    if found:
        faults.append("headers include each other: " + " -> ".join(found))
        break
if faults:
    sys.exit("\n".join(faults))
print(f"{len(files)} files in {len(floors)} floors; no floor reaches up, no circle")
