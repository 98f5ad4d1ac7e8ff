#!/usr/bin/env python3
"""Every test of the tree has a property that a test run relies on:

  time-limit  a time limit of its own, so that a hung test fails by its name
              instead of holding CI until the global limit;
  tier        one of the tier labels "unit" and "process" (docs/testing.md),
              so that the quick preset, which runs the unit tier, misses none
              and runs nothing heavy.

    every_test_has.py time-limit|tier CTEST BUILD_DIR
"""
import json
import subprocess
import sys

TIERS = {"unit", "process"}


def main():
    wanted, ctest, build_dir = sys.argv[1], sys.argv[2], sys.argv[3]
    listing = json.loads(subprocess.run([ctest, "--test-dir", build_dir, "--show-only=json-v1"],
                                        check=True, capture_output=True, text=True).stdout)
    lacking = []
    for test in listing.get("tests", []):
        # A suite whose executable is not built yet stands in as one
        # placeholder test, which fails by itself.
        if test["name"].endswith("_NOT_BUILT"):
            continue
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        if wanted == "time-limit":
            has = "TIMEOUT" in properties
        elif wanted == "tier":
            has = len(TIERS & set(properties.get("LABELS", []))) == 1
        else:
            sys.exit("no such property: " + wanted)
        if not has:
            lacking.append(test["name"])
    if lacking:
        sys.exit("Tests without a " + ("TIMEOUT" if wanted == "time-limit" else "tier label (unit or process)") +
                 ":\n  " + "\n  ".join(lacking))


if __name__ == "__main__":
    main()
