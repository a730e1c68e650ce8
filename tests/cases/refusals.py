"""The engine's refusals of refusals.json, for Python tests.

    import sys; sys.path.insert(0, "<checkout>/tests/cases")
    from refusals import load
    for row in load():
        row["groups"], row["options"], row["kind"], row["message"]

load() returns the rows with group values and numeric options as numbers
("nan", "inf" and "-inf" as floats) and options {} where the row has none;
everything else is as json.load gives it.
"""
import json
import pathlib

PATH = pathlib.Path(__file__).with_name("refusals.json")
NUMERIC_OPTIONS = ("resamples", "stream", "threads", "mu", "conf_level")


def _number(value):
    if isinstance(value, str):
        if value not in ("nan", "inf", "-inf"):
            raise ValueError(f"{PATH.name}: {value!r} is not a number")
        return float(value)
    return value


def load(path=PATH):
    with open(path, encoding="utf-8") as f:
        rows = json.load(f)["refusals"]
    for row in rows:
        row["groups"] = [[_number(v) for v in group] for group in row["groups"]]
        row["options"] = {name: _number(value) if name in NUMERIC_OPTIONS else value
                          for name, value in row.get("options", {}).items()}
    return rows
