#!/usr/bin/env python3
"""Fails when a source of the project includes a header it must not reach.

The layers are core <- sdk <- sched <- updater <- tools: a file may include headers of its own
layer and of the layers to its left. On top of that:
  - a target's private headers (the files of a "src" folder) are included only by that target's
    own sources (its folder, e.g. sched/ with sched/src and sched/backends);
  - public headers (an "include" folder outside "internal") include public headers only: they
    hold the C API and nothing of the C++ helpers.
Every quoted include must resolve (in the including file's folder, then the include folders of
the libraries); angle-bracket includes are the system's and are not looked at.

usage: scripts/check-layers.py [SOURCE_DIR] [STAMP_FILE]
"""
import os
import re
import sys

LAYERS = {"core": 0, "sdk": 1, "sched": 2, "updater": 3, "tools": 4}
CHECKED = ("core", "sdk", "sched", "updater", "tools")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def include_roots(top):
    roots = []
    for base in ("core", "sdk", "sched"):
        for sub in ("include", "internal/include"):
            path = os.path.join(top, base, sub)
            if os.path.isdir(path):
                roots.append(path)
    updater = os.path.join(top, "updater")
    for name in sorted(os.listdir(updater)):
        path = os.path.join(updater, name, "include")
        if os.path.isdir(path):
            roots.append(path)
    return roots


def layer_of(rel):
    return LAYERS.get(rel.split("/", 1)[0], 99)


def private_root(rel):
    """The folder up to a "src" component, or None when the file is not in one."""
    parts = rel.split("/")
    if "src" in parts:
        return "/".join(parts[: parts.index("src") + 1])
    return None


def target_root(rel):
    """The folder of the library or program a file belongs to (core, sdk, sched,
    updater/<part>, tools/<tool>)."""
    parts = rel.split("/")
    return "/".join(parts[:2]) if parts[0] in ("updater", "tools") else parts[0]


def is_public(rel):
    parts = rel.split("/")
    return "include" in parts and "internal" not in parts


def main():
    top = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(__file__), ".."))
    stamp = sys.argv[2] if len(sys.argv) > 2 else None
    roots = include_roots(top)
    problems = []
    for base in CHECKED:
        for folder, dirs, files in os.walk(os.path.join(top, base)):
            dirs[:] = [d for d in dirs if d != "build"]
            for name in files:
                if not name.endswith((".c", ".cpp", ".h")):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, top)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for header in INCLUDE.findall(text):
                    own = os.path.join(top, target_root(rel), "src")
                    candidates = [os.path.join(folder, header), os.path.join(own, header)] + [
                        os.path.join(r, header) for r in roots]
                    found = next((c for c in candidates if os.path.isfile(c)), None)
                    if found is None:
                        problems.append(f'{rel}: "{header}" is not a header of the project')
                        continue
                    hrel = os.path.relpath(os.path.realpath(found), top)
                    if layer_of(hrel) > layer_of(rel):
                        problems.append(f'{rel}: "{header}" ({hrel}) belongs to a layer above')
                    hroot = private_root(hrel)
                    if hroot is not None and not hrel.startswith(target_root(rel) + "/"):
                        problems.append(f'{rel}: "{header}" ({hrel}) is private to {hroot}')
                    if is_public(rel) and not is_public(hrel):
                        problems.append(
                            f'{rel}: a public header includes "{header}" ({hrel}), '
                            "which is not public")
    if problems:
        sys.stderr.write("check-layers: includes across the layers:\n")
        for p in problems:
            sys.stderr.write(f"  {p}\n")
        return 1
    if stamp:
        with open(stamp, "w") as f:
            f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
