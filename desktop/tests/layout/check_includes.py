#!/usr/bin/env python3
"""Fails when a source file includes a header of a folder above its own.

The desktop program is layered: util and platform know no product subsystem;
core knows only those two (the command dispatcher is part of it); each
subsystem may use the ones below it; the command table may use them all; the
shell knows the core, never a subsystem. app/ wires everything together: it
may include anything and nothing includes it. Run with the path of desktop/src.
"""

import pathlib
import re
import sys

# What each folder may include besides itself.
ALLOWED = {
    "util": set(),
    "platform": {"util"},
    "core": {"util", "platform"},
    "cloud": {"util", "platform", "core"},
    "library": {"util", "platform", "core", "cloud"},
    "capture": {"util", "platform", "core", "cloud", "library"},
    "recording": {"util", "platform", "core", "cloud", "library", "capture"},
    "integration": {"util", "platform", "core", "cloud", "library", "capture", "recording"},
    "commands": {"util", "platform", "core", "cloud", "library", "capture", "recording", "integration"},
    "shell": {"util", "platform", "core"},
    "app": {"util", "platform", "core", "cloud", "library", "capture", "recording", "integration", "commands", "shell"},
}
# Generated into the build folder: the build settings every layer may read.
NEUTRAL = {"build_config.hpp"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def violations(src: pathlib.Path):
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".cpp", ".hpp"}:
            continue
        name = path.relative_to(src).as_posix()
        folder = name.split("/")[0]
        if folder not in ALLOWED:
            yield f"{name}: not in a known folder ({', '.join(sorted(ALLOWED))})"
            continue
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if included in NEUTRAL:
                continue
            target = included.split("/")[0] if "/" in included else None
            if target is None:
                yield f"{name}: includes \"{included}\", which names no folder"
            elif target == folder or target in ALLOWED[folder]:
                continue
            else:
                yield f"{name}: {folder}/ may not include \"{included}\" ({target}/ is not below it)"


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: check_includes.py DESKTOP_SRC", file=sys.stderr)
        return 2
    found = list(violations(pathlib.Path(sys.argv[1])))
    for line in found:
        print(line)
    print(f"{len(found)} include(s) point up" if found else "every include points down")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
