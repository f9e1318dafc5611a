# SPDX-License-Identifier: Apache-2.0
"""Check world_downloader output: check_jsonl.py FILE EXPECTED_JSON

Every line must be one JSON object with all the fields of an object record;
EXPECTED_JSON is a list of partial objects, each of which must match exactly
one line, and there must be no other lines."""
import json
import sys

FIELDS = {"id": int, "owner": int, "time": int, "type": int, "position": list, "rotation": list,
          "model": str, "description": str, "action": str, "data": str}


def matches(obj, want):
    for key, value in want.items():
        got = obj.get(key)
        if isinstance(value, list):
            if len(got) != len(value) or any(abs(a - b) > 1e-4 for a, b in zip(got, value)):
                return False
        elif got != value:
            return False
    return True


def main():
    path, expected = sys.argv[1], json.loads(sys.argv[2])
    with open(path, "rb") as f:
        raw = f.read()
    objects = []
    for number, line in enumerate(raw.decode("utf-8").splitlines(), 1):
        obj = json.loads(line)
        for key, kind in FIELDS.items():
            if not isinstance(obj.get(key), kind):
                sys.exit(f"line {number}: field {key} missing or not {kind.__name__}: {line}")
        if len(obj["position"]) != 3 or len(obj["rotation"]) != 4:
            sys.exit(f"line {number}: position needs 3 numbers and rotation 4: {line}")
        objects.append(obj)
    if len({o["id"] for o in objects}) != len(objects):
        sys.exit("an object id appears twice")
    for want in expected:
        found = [o for o in objects if matches(o, want)]
        if len(found) != 1:
            sys.exit(f"{len(found)} lines match {want}; output:\n{raw.decode()}")
    if len(objects) != len(expected):
        sys.exit(f"{len(objects)} objects, expected {len(expected)}; output:\n{raw.decode()}")
    print(f"{len(objects)} objects as expected")


main()
