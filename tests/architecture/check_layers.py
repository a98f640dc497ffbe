#!/usr/bin/python3
"""Checks the library graph that CMake reports and where the authentication domain lives.

1. `cmake --graphviz` of the project: the links between our own libraries form no cycle, and
   the authentication and security libraries reach neither the REST API nor the web layer.
2. The REST API (src/api) declares and defines none of the authentication domain: accounts,
   tokens, capabilities, one-time codes and lockout live in src/security/auth.
3. The front doors and the tag services keep no process-wide state: no mutable static or
   namespace-scope variable and no test hook, so every controller's state is its own and a test
   makes a fresh one instead of resetting a shared one.

Usage: check_layers.py --source <repo> --work <folder> [--cmake <cmake>] [--dot <existing .dot>]
"""

import argparse
import pathlib
import re
import subprocess
import sys

NODE = re.compile(r'^\s*"(node\d+)"\s*\[\s*label\s*=\s*"([^"]+)"')
EDGE = re.compile(r'^\s*"(node\d+)"\s*->\s*"(node\d+)"')

# Libraries that the authentication domain sits in, and what they must never reach.
BELOW_THE_API = ["kordo_auth", "kordo_jwt", "kordo_security", "kordo_services"]
FRONT_DOORS = ["kordo_api", "kordo_app", "kordo_websocket"]

# The authentication domain's own types; src/api may use them but not declare or define them.
AUTH_TYPES = ["AuthManager", "TokenClaims", "Capability", "CapabilitySet", "Totp", "LockoutPolicy",
              "VerifiedTokenCache", "AuthCrypto", "LoginResult", "UserRecord"]
DECLARES = re.compile(r"^\s*(?:class|struct|enum\s+class|enum)\s+(" + "|".join(AUTH_TYPES) + r")\b\s*(?:final\s*)?[:{]",
                      re.MULTILINE)
DEFINES = re.compile(r"^[\w:<>,\s\*&]*\b(" + "|".join(AUTH_TYPES) + r")::~?\w+\s*\(", re.MULTILINE)


# Where process-wide state would be shared by every server, controller and test in the process.
STATELESS_FOLDERS = ["api", "services", "websocket", "opcua_server"]
# A once-per-process log line about the machine is allowed.
ALLOWED_STATE = re.compile(r"\bstd::once_flag\b")
TEMPLATE_ARGS = re.compile(r"<[^<>]*>")
STATIC_VARIABLE = re.compile(r"^\s*static\s+(?:inline\s+)?(?!const\b|constexpr\b)[^;()={}]*?\w\s*[\*&]?\s*\w+\s*"
                             r"(?:\{[^;]*\}|=[^;]*)?;\s*(?://.*)?$")
GLOBAL_VARIABLE = re.compile(r"^(?=[A-Za-z_])(?!(?:static|constexpr|const|inline|using|namespace|template|typedef|return|"
                             r"extern|struct|class|enum|friend|public|private|protected|case|default)\b)"
                             r"[\w:<>,\s\*&]*?[\w>]\s*[\*&]?\s*\w+\s*(?:\{[^;]*\}|=[^;]*)?;\s*(?://.*)?$")


def without_template_arguments(line):
    while (flat := TEMPLATE_ARGS.sub("", line)) != line:
        line = flat
    return line


def state_problems(src_folder):
    problems = []
    for folder in STATELESS_FOLDERS:
        for path in sorted((src_folder / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
            for number, line in enumerate(lines, 1):
                flat = without_template_arguments(line)
                where = f"{path}:{number}"
                if "ForTesting" in line:
                    problems.append(f"{where}: a test hook: {line.strip()}")
                elif ALLOWED_STATE.search(line):
                    continue
                elif STATIC_VARIABLE.match(flat):
                    problems.append(f"{where}: process-wide state: {line.strip()}")
                elif path.suffix == ".cpp" and GLOBAL_VARIABLE.match(flat):
                    problems.append(f"{where}: process-wide state: {line.strip()}")
    return problems


def graph_of(dot_text):
    names, edges = {}, {}
    for line in dot_text.splitlines():
        if m := NODE.match(line):
            names[m.group(1)] = m.group(2)
        elif m := EDGE.match(line):
            edges.setdefault(m.group(1), set()).add(m.group(2))
    ours = {node for node, name in names.items() if name.startswith("kordo")}
    graph = {names[n]: sorted(names[t] for t in edges.get(n, ()) if t in ours) for n in ours}
    return graph


def find_cycle(graph):
    state, stack = {}, []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in graph.get(node, ()):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                if cycle := visit(nxt):
                    return cycle
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            if cycle := visit(node):
                return cycle
    return None


def reachable(graph, start):
    seen, todo = set(), [start]
    while todo:
        for nxt in graph.get(todo.pop(), ()):
            if nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    return seen


def graph_problems(graph):
    problems = []
    if cycle := find_cycle(graph):
        problems.append("library cycle: " + " -> ".join(cycle))
    for low in BELOW_THE_API:
        if low not in graph:
            problems.append(f"{low} is missing from the graph")
            continue
        for high in reachable(graph, low) & set(FRONT_DOORS + ["kordo_web"]):
            problems.append(f"{low} reaches {high}")
    if "kordo_api" in graph and "kordo_auth" not in reachable(graph, "kordo_api"):
        problems.append("kordo_api does not link the authentication library")
    return problems


def source_problems(api_folder):
    problems = []
    for path in sorted(api_folder.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for m in DECLARES.finditer(text):
            problems.append(f"{path}: declares {m.group(1)}")
        for m in DEFINES.finditer(text):
            problems.append(f"{path}: defines a member of {m.group(1)}")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True, type=pathlib.Path)
    parser.add_argument("--work", type=pathlib.Path)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--dot", type=pathlib.Path, help="a graph already written by cmake --graphviz")
    args = parser.parse_args()

    dot = args.dot
    if dot is None:
        if args.work is None:
            parser.error("--work is needed unless --dot is given")
        args.work.mkdir(parents=True, exist_ok=True)
        dot = args.work / "kordo.dot"
        run = subprocess.run([args.cmake, "-S", str(args.source), "-B", str(args.work / "tree"), "-G", "Ninja",
                              f"--graphviz={dot}"], capture_output=True, text=True)
        if run.returncode != 0:
            print(run.stdout + run.stderr)
            print("cmake --graphviz failed")
            return 1
    graph = graph_of(dot.read_text())
    problems = (graph_problems(graph) + source_problems(args.source / "src" / "api") +
                state_problems(args.source / "src"))
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f"{len(graph)} libraries, no cycle; src/api holds no authentication logic; "
          "the front doors and tag services keep no process-wide state")
    return 0


if __name__ == "__main__":
    sys.exit(main())
