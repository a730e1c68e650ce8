"""The published cases of published.json, for Python tests.

    import sys; sys.path.insert(0, "<checkout>/tests/cases")
    from published import load
    cases = load()
    cases["statistics"][0]["expected"]          # -1.5 (a float)
    cases["generator"]["stream"]["deviates"]    # [0x3D09563B, ...] (ints: single-precision bit patterns)

load() returns the JSON with its strings decoded: "nan", "inf" and "-inf" become
floats, "0x..." bit patterns become ints; everything else is as json.load gives it.
"""
import json
import pathlib

PATH = pathlib.Path(__file__).with_name("published.json")


def _decode(value):
    if isinstance(value, list):
        return [_decode(v) for v in value]
    if isinstance(value, dict):
        return {k: (v if k in ("about", "name") else _decode(v)) for k, v in value.items()}
    if isinstance(value, str):
        if value.startswith("0x"):
            return int(value, 16)
        if value in ("nan", "inf", "-inf"):
            return float(value)
    return value


def load(path=PATH):
    with open(path, encoding="utf-8") as f:
        return _decode(json.load(f))
