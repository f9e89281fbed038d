#!/usr/bin/env python3
"""docs/architecture.md against the tree: one line for every source file of
src/ and server/src/, and no line for a file that is not there.

  architecture_map.py --root SOURCE_DIR
"""
import argparse
import os
import re
import sys

# The page's sections and the folder their paths are relative to.
SECTIONS = {"## The client library": "src", "## The reference server": "server"}
# The folders whose every file needs a line.
MAPPED = ["src", os.path.join("server", "src")]


def listed_paths(page):
    """The paths in the first column of the page's tables, braces expanded, relative to the root."""
    base = None
    paths = []
    for line in page.splitlines():
        for heading, folder in SECTIONS.items():
            if line.startswith(heading):
                base = folder
        match = re.match(r"^\| `([^`]+)` \|", line)
        if base is None or not match:
            continue
        path = match.group(1)
        braces = re.match(r"^(.*)\{([^}]*)\}$", path)
        for name in ([braces.group(1) + ext for ext in braces.group(2).split(",")] if braces else [path]):
            paths.append(os.path.join(base, name))
    return paths


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    args = parser.parse_args()
    with open(os.path.join(args.root, "docs", "architecture.md"), encoding="utf-8") as f:
        listed = listed_paths(f.read())
    failures = ["docs/architecture.md lists %s, which is not there" % path
                for path in listed if not os.path.exists(os.path.join(args.root, path))]
    for folder in MAPPED:
        for directory, _, files in os.walk(os.path.join(args.root, folder)):
            for name in files:
                path = os.path.relpath(os.path.join(directory, name), args.root)
                if name != "CMakeLists.txt" and path not in listed:
                    failures.append("docs/architecture.md has no line for %s" % path)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
