#!/usr/bin/env python3
"""Fails when a component of src/ includes a header of a component its CMake dependencies do not
reach, or when those dependencies form a cycle.

A component is a folder of src/ with a CMakeLists.txt (protocol/<name> each a component of its
own, and a nested folder with a CMakeLists.txt such as protocol/<name>/udp one more); its
dependencies are the oxbrow_* targets named after DEPS in its oxbrow_library call or in a
target_link_libraries call of its own target. An include belongs to the innermost component
folder that holds it.
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
CALL = re.compile(r"\b(oxbrow_library|target_link_libraries)\s*\(([^)]*)\)", re.S)
TARGET = re.compile(r"^oxbrow_\w+$")


def target_name(folder):
    return "oxbrow_" + folder.replace("/", "_")


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def read_dependencies(path, own):
    """The oxbrow_* targets the component's CMakeLists.txt links its own target with."""
    deps = []
    for call, body in CALL.findall(strip_comments(open(path, encoding="utf-8").read())):
        words = body.split()
        if call == "oxbrow_library":
            if not words or "oxbrow_" + words[0] != own or "DEPS" not in words:
                continue
            words = words[words.index("DEPS") + 1 :]
            words = words[: next((i for i, w in enumerate(words) if w == "SOURCES"), len(words))]
        else:
            if not words or words[0] != own:
                continue
            words = words[1:]
        deps.extend(w for w in words if TARGET.match(w))
    return deps


def find_components(src):
    """Folder (relative to src, with '/') -> its CMakeLists.txt."""
    components = {}
    for root, _dirs, files in os.walk(src):
        if "CMakeLists.txt" in files and root != src:
            folder = os.path.relpath(root, src).replace(os.sep, "/")
            components[folder] = os.path.join(root, "CMakeLists.txt")
    return components


def component_of(include, folders):
    """The innermost component folder holding `include` (protocol/<name>/udp before protocol/<name>)."""
    parts = include.split("/")[:-1]
    for depth in range(len(parts), 0, -1):
        folder = "/".join(parts[:depth])
        if folder in folders:
            return folder
    return None


def find_cycle(graph):
    """One cycle of the graph as a list of nodes (first repeated last), or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in graph.get(node, ()):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt) :] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def reachable(graph, start):
    seen = set()
    todo = [start]
    while todo:
        node = todo.pop()
        for nxt in graph.get(node, ()):
            if nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    return seen


def check(root):
    src = os.path.join(root, "src")
    components = find_components(src)
    folder_of_target = {target_name(folder): folder for folder in components}
    problems = []
    graph = {}
    for folder, cmake in sorted(components.items()):
        graph[folder] = []
        for dep in read_dependencies(cmake, target_name(folder)):
            if dep in folder_of_target:
                graph[folder].append(folder_of_target[dep])
            else:
                problems.append(f"{os.path.relpath(cmake, root)}: unknown dependency {dep}")

    cycle = find_cycle(graph)
    if cycle:
        problems.append("dependency cycle: " + " -> ".join(target_name(f) for f in cycle))

    for folder in sorted(components):
        allowed = reachable(graph, folder) | {folder}
        base = os.path.join(src, folder)
        for dirpath, dirnames, files in os.walk(base):
            # A nested component is checked as itself.
            dirnames[:] = sorted(d for d in dirnames if os.path.relpath(os.path.join(dirpath, d), src).replace(os.sep, "/") not in components)
            for name in sorted(files):
                if not name.endswith((".cpp", ".hpp", ".h", ".cc")):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8") as f:
                    for number, line in enumerate(f, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        used = component_of(match.group(1), components)
                        if used is not None and used not in allowed:
                            problems.append(f"{os.path.relpath(path, root)}:{number}: includes \"{match.group(1)}\" "
                                            f"but {target_name(folder)} does not depend on {target_name(used)}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."),
                        help="the source tree (default: this script's project)")
    problems = check(os.path.abspath(parser.parse_args().root))
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"check_includes: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
