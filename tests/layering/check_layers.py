#!/usr/bin/env python3
"""Checks the include structure of the product tree.

Every product file belongs to one subsystem by its folder. A file may
include headers of its own subsystem, and reaches any other subsystem only
through that subsystem's face in include/. Faces run one way, in the layer
order below; cli and boot sit on one layer and may use each other's faces.
The composition root (tables/) may include anything. Headers of one
subsystem must not include each other in a loop.

Usage: check_layers.py ROOT [FILE...]   (files default to the whole tree)
Prints one line per violation and exits 1 when there is any.
"""
import os
import re
import sys

# (folder prefix, subsystem); the longest prefix wins.
FOLDERS = [
    ("tables/", "tables"),
    ("core/", "core"),
    ("drivers/bus/", "bus"),
    ("settings/", "settings"),
    ("crypto/", "crypto"),
    ("net/protocols/", "protocols"),
    ("net/wireless/", "wireless"),
    ("net/infiniband/", "infiniband"),
    ("net/", "net"),
    ("drivers/net/legacy/", "legacy"),
    ("drivers/net/", "nic"),
    ("drivers/wireless/", "wireless_nic"),
    ("drivers/infiniband/", "infiniband_nic"),
    ("cli/", "cli"),
    ("boot/", "boot"),
    ("efi/", "efi"),
]

# The layer of each subsystem: a subsystem may use the faces of lower
# layers. Within one layer a later subsystem in the list may use an
# earlier one's face (protocols use the stack; wireless adapters sit on
# the legacy wrapper), never the other way round.
LAYERS = [
    ["core"],
    ["bus"],
    ["settings"],
    ["crypto"],
    ["net", "protocols", "wireless", "infiniband"],
    ["nic", "legacy", "infiniband_nic", "wireless_nic"],
    ["cli", "boot"],
    ["efi"],
    ["tables"],
]
PEERS = {("cli", "boot"), ("boot", "cli")}

# include/ name -> subsystem
FACES = {
    "core.h": "core",
    "platform.h": "core",
    "bus.h": "bus",
    "settings.h": "settings",
    "crypto.h": "crypto",
    "net.h": "net",
    "protocols.h": "protocols",
    "wireless.h": "wireless",
    "nic.h": "nic",
    "legacy.h": "legacy",
    "wireless_nic.h": "wireless_nic",
    "infiniband.h": "infiniband",
    "infiniband_nic.h": "infiniband_nic",
    "cli.h": "cli",
    "boot.h": "boot",
    "efi.h": "efi",
}

PRODUCT_DIRS = ["core", "drivers", "settings", "crypto", "net", "cli", "boot", "efi", "tables", "include"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def rank(subsystem):
    for level, names in enumerate(LAYERS):
        if subsystem in names:
            return level, names.index(subsystem)
    raise KeyError(subsystem)


def subsystem_of(path):
    if path.startswith("include/"):
        return FACES.get(path[len("include/"):])
    best = None
    for prefix, name in FOLDERS:
        if path.startswith(prefix) and (best is None or len(prefix) > len(best[0])):
            best = (prefix, name)
    return best[1] if best else None


def may_use(user, used):
    """Whether `user` may include the face of `used`."""
    if user == used:
        return True
    if (user, used) in PEERS:
        return True
    return rank(used) < rank(user)


def check_file(root, path):
    problems = []
    user = subsystem_of(path)
    if user is None:
        return problems
    with open(os.path.join(root, path), encoding="utf-8") as f:
        text = f.read()
    for number, line in enumerate(text.splitlines(), 1):
        m = INCLUDE.match(line)
        if not m:
            continue
        target = m.group(1)
        where = "%s:%d" % (path, number)
        if "/" not in target:
            used = FACES.get(target)
            if used is None:
                if os.path.exists(os.path.join(root, "include", target)):
                    problems.append('%s: include "%s": a header in include/ that is no face' % (where, target))
                continue
            if not may_use(user, used):
                problems.append('%s: include "%s": %s must not use %s (the layers run the other way)'
                                % (where, target, user, used))
            continue
        used = subsystem_of(target)
        if used is None:
            problems.append('%s: include "%s": not a product header' % (where, target))
            continue
        if path.startswith("include/"):
            # A face lists its own subsystem's headers only.
            if used != user:
                problems.append('%s: include "%s": a face lists only its own headers' % (where, target))
            continue
        if used == user or user == "tables":
            continue
        face = next(name for name, s in FACES.items() if s == used and name != "platform.h")
        if not may_use(user, used):
            problems.append('%s: include "%s": %s must not use %s (the layers run the other way)'
                            % (where, target, user, used))
        else:
            problems.append('%s: include "%s": reaches into the internals of %s; include its face "%s"'
                            % (where, target, used, face))
    return problems


def header_loops(root, files):
    graph = {}
    for path in files:
        if not path.endswith(".h"):
            continue
        with open(os.path.join(root, path), encoding="utf-8") as f:
            graph[path] = [t for t in INCLUDE.findall(f.read()) if "/" in t]
    problems = []
    state = {}

    def visit(node, stack):
        state[node] = 1
        stack.append(node)
        for nxt in graph.get(node, []):
            if state.get(nxt) == 1:
                loop = stack[stack.index(nxt):] + [nxt]
                problems.append("include loop: " + " -> ".join(loop))
            elif nxt in graph and not state.get(nxt):
                visit(nxt, stack)
        stack.pop()
        state[node] = 2

    for node in sorted(graph):
        if not state.get(node):
            visit(node, [])
    return problems


def product_files(root):
    for top in PRODUCT_DIRS:
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in names:
                if name.endswith((".h", ".cpp")):
                    yield os.path.relpath(os.path.join(folder, name), root)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    files = sys.argv[2:] or sorted(product_files(root))
    problems = []
    for path in files:
        problems += check_file(root, path)
    problems += header_loops(root, files)
    for p in problems:
        print(p)
    if problems:
        print("%d include(s) break the layering" % len(problems))
        return 1
    print("layering holds over %d files" % len(files))
    return 0


if __name__ == "__main__":
    sys.exit(main())
