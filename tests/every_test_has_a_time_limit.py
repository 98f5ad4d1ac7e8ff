#!/usr/bin/env python3
"""Every test of the tree has a time limit of its own, so that a hung test
fails by its name instead of holding CI until the global limit.

    every_test_has_a_time_limit.py CTEST BUILD_DIR
"""
import json
import subprocess
import sys


def main():
    ctest, build_dir = sys.argv[1], sys.argv[2]
    listing = json.loads(subprocess.run([ctest, "--test-dir", build_dir, "--show-only=json-v1"],
                                        check=True, capture_output=True, text=True).stdout)
    unlimited = []
    for test in listing.get("tests", []):
        properties = {p["name"] for p in test.get("properties", [])}
        # A suite whose executable is not built yet stands in as one
        # placeholder test, which fails by itself.
        if "TIMEOUT" not in properties and not test["name"].endswith("_NOT_BUILT"):
            unlimited.append(test["name"])
    if unlimited:
        sys.exit("Tests without a TIMEOUT:\n  " + "\n  ".join(unlimited))


if __name__ == "__main__":
    main()
