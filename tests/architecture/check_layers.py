#!/usr/bin/python3
"""Checks the library graph that CMake reports, what each source includes, and where state lives.

1. `cmake --graphviz` of the project: the links between our own libraries form no cycle, and
   the authentication and security libraries reach neither the REST API nor the web layer.
2. The REST API (src/api) declares and defines none of the authentication domain: accounts,
   tokens, capabilities, one-time codes and lockout live in src/security/auth.
3. No source under src/ keeps process-wide mutable state (a mutable static or namespace-scope
   variable, or a test hook) unless it is listed below with the reason it must be shared;
   per-thread state is allowed. Every controller's state is its own and a test makes a fresh one
   instead of resetting a shared one.
4. Every #include of one of our headers names a header of the including library itself or of a
   library it links (directly or through others), and the front doors reach tags only through
   the tag services: they include neither the tag manager nor the write pipeline.
5. Namespaces follow folders: whatever a source under src/<folder>/ declares or defines lives in
   `arvane::<folder>` or a namespace nested in it. Naming another folder's types ahead of their
   header (a block of forward declarations only) is allowed.
6. The areas of the REST API keep to themselves: a source under src/api/<area>/ includes files of
   its own area, of the common ground (src/api/server, src/api/routes and the shared headers at the
   top of src/api) and of the libraries below, never another area's. What several areas share
   moves to the common ground or, when it is a rule or a store rather than HTTP, to a library below.
7. src/CMakeLists.txt lists the libraries lowest first, as its comment says: each library links only
   libraries named above it (with the folders it adds, such as src/drivers, read where it adds them),
   and every link between our libraries is in a DEPS list, where the order can be read.
8. The features sit below the bootstrap that lists them: no source under src/app/features includes
   a file of src/app/bootstrap. What both use (the step runner, the retention worker) lives in
   src/app/lifecycle, which includes neither.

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


# Process-wide state that the design asks for, by file and variable, with the reason.
ALLOWED_STATE_NAMES = {
    ("core/base/Shutdown.cpp", "signalThreadStarted"): "one signal-waiting thread per process",
    ("core/base/Shutdown.cpp", "signal"): "the process's own stop request, set from the signal thread",
    ("security/WalWriteBatching.cpp", "vfs"): "SQLite keeps one registry of VFSs per process",
    ("maps/PackReadVfs.cpp", "vfs"): "SQLite keeps one registry of VFSs per process",
    ("core/base/AtomicFile.cpp", "counter"): "unique temporary names across every writer in the process",
    ("core/project/TemplateStore.cpp", "templateLibraryMutex"): "guards one shared file on disk",
    ("core/groups/TagPolicyApply.cpp", "mutex"): "guards one shared file on disk",
    ("opcua/crypto/OpcUaCert.cpp", "ensureMutex"): "guards certificate files on disk",
    ("drivers/opcua/ServerPins.cpp", "mutex"): "guards one shared pin file on disk",
    ("security/auth/AuthThrottle.cpp", "mutex"): "a constant dummy hash, made once",
    ("security/auth/AuthThrottle.cpp", "hash"): "a constant dummy hash, made once",
    ("web/MimeTypes.cpp", "r"): "an immutable table built once",
    ("transforms/LangCompiler.cpp", "mutex"): "a bounded cache of compiled programs, keyed by their text",
    ("transforms/LangCompiler.cpp", "cache"): "a bounded cache of compiled programs, keyed by their text",
    ("transforms/LangCompiler.cpp", "cachedBytes"): "a bounded cache of compiled programs, keyed by their text",
    ("maps/TileCache.cpp", "cache"): "one bounded cache of proxied map tiles, shared by every request thread",
    # The embedded interpreter is one per process, and so is what is bound into it.
    ("scripting/PythonInterpreter.cpp", "gInterpreterMutex"): "one interpreter per process",
    ("scripting/PythonInterpreter.cpp", "gInterpreterUp"): "one interpreter per process",
    ("scripting/PythonInterpreter.cpp", "gHomeOverride"): "one interpreter per process, so one home",
    ("scripting/ArvaneModule.cpp", "gEngine"): "the engine the interpreter's module calls",
    ("scripting/ArvaneModule.cpp", "classes"): "Python classes that live with the interpreter",
    ("scripting/ScriptAi.cpp", "cls"): "a Python class that lives with the interpreter",
    ("scripting/ScriptHttp.cpp", "cls"): "a Python class that lives with the interpreter",
    ("scripting/ScriptMail.cpp", "cls"): "a Python class that lives with the interpreter",
    ("scripting/ScriptHttp.cpp", "gWaiters"): "script calls waiting on the interpreter's outbound calls",
    ("scripting/ScriptHttp.cpp", "gWaitLimit"): "script calls waiting on the interpreter's outbound calls",
    ("scripting/ScriptServices.cpp", "gUnservedCalls"): "script calls refused by the interpreter's services",
    ("scripting/SandboxAuditHook.cpp", "gPolicy"): "the interpreter's one audit hook",
    ("scripting/SandboxAuditHook.cpp", "gKeepAliveMutex"): "the interpreter's one audit hook",
    ("scripting/SandboxAuditHook.cpp", "list"): "the interpreter's one audit hook",
    ("scripting/SandboxAuditHook.cpp", "gRealBuiltins"): "the interpreter's one audit hook",
    ("scripting/ScriptHost.cpp", "theHost"): "a script host process serves one channel, so has one host",
    ("scripting/ScriptHost.cpp", "gGatewaySpin"): "a script host process serves one gateway",
    ("scripting/ScriptHostProtocol.cpp", "gSpareCoreSample"): "the machine's load, sampled once for every waiter",
    ("scripting/ScriptHostProtocol.cpp", "gSpinLoss"): "what the process's waiters lately lost of their spins, for every waiter",
    ("scripting/StrictScript.cpp", "kFacadeCallDef"): "a method table the interpreter keeps a pointer to",
    ("scripting/ScriptThreadState.cpp", "gFloor"): "the lowest sandbox level of the process's one interpreter",
    ("mcp/McpTools.cpp", "texts"): "each tool entry's serialised text, kept only while that entry lives",
}
# A once-per-process log line about the machine, and state kept per thread, are allowed.
ALLOWED_STATE = re.compile(r"\bstd::once_flag\b|\bthread_local\b|\boperator\s*=")
VARIABLE_NAME = re.compile(r"(\w+)\s*(?:\{[^;]*\}|=[^;]*|\[[^\]]*\])?;\s*(?://.*)?$")

# Headers that only the named folders (below src/) may include.
FORBIDDEN_INCLUDES = {
    "core/tags/TagManager.h": ("the tag manager stays behind the tag services",
                               ["api", "websocket", "opcua_server", "notifications"]),
    "services/TagWritePipeline.h": ("writes go through the tag service, not the pipeline",
                                    None),  # None: every folder but services and app
}
PIPELINE_OWNERS = ["services", "app"]

# The folders of src/api that every area may include.
COMMON_API_AREAS = ["server", "routes"]
# Includes across areas of the REST API that remain until the controllers they name take what
# they need through their Deps: (including file below src/, included header below src/).
ALLOWED_CROSS_AREA = {
    ("api/ai/ProposalController.cpp", "api/git/GitController.h"): "proposals commit through source control",
    ("api/ai/ProposalController.cpp", "api/git/SourceControl.h"): "proposals commit through source control",
    ("api/ai/ProposalController.h", "api/git/GitController.h"): "proposals commit through source control",
    ("api/alarms/AlarmController.cpp", "api/workspaces/WorkspaceGate.h"): "alarm routes are gated by workspace",
    ("api/config/ConfigRestoreRoute.cpp", "api/ai/AgentController.h"): "a restore validates the agents it brings",
    ("api/config/ConfigRestoreRoute.cpp", "api/notifications/NotificationController.h"):
        "a restore applies the notification section live",
    ("api/config/ConfigRestoreRoute.cpp", "api/outbound/SmsConfigController.h"): "a restore applies the SMS section",
    ("api/config/ConfigRestoreRoute.cpp", "api/outbound/SmtpConfigController.h"): "a restore applies the SMTP section",
    ("api/controllers/SystemController.h", "api/system/SystemEndpoints.h"): "the system routes' handlers",
    ("api/projects/ProjectController.cpp", "api/ai/AgentController.h"): "a project save validates its agents",
    ("api/server/RestServer.cpp", "api/controllers/SystemController.h"): "the health routes answer before activation",
    ("api/server/RestServer.cpp", "api/tags/TagController.h"): "the server hands tag config reloads to the tag routes",
    ("api/tags/TagController.cpp", "api/udts/UdtManagerService.h"): "tag instances expand their UDT",
    ("api/tags/TagControllerEdit.cpp", "api/udts/IUdtService.h"): "tag instances expand their UDT",
    ("api/tags/TagControllerState.h", "api/udts/IUdtService.h"): "tag instances expand their UDT",
}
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


def sources_below(folder):
    return [p for p in sorted(folder.rglob("*")) if p.suffix in (".h", ".hpp", ".cpp") and p.is_file()]


def state_problems(src_folder):
    problems = []
    for path in sources_below(src_folder):
        relative = path.relative_to(src_folder).as_posix()
        lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
        for number, line in enumerate(lines, 1):
            flat = without_template_arguments(line)
            where = f"{path}:{number}"
            if "ForTesting" in line:
                problems.append(f"{where}: a test hook: {line.strip()}")
                continue
            if ALLOWED_STATE.search(line):
                continue
            if not (STATIC_VARIABLE.match(flat) or (path.suffix == ".cpp" and GLOBAL_VARIABLE.match(flat))):
                continue
            name = VARIABLE_NAME.search(flat)
            if name and (relative, name.group(1)) in ALLOWED_STATE_NAMES:
                continue
            problems.append(f"{where}: process-wide state: {line.strip()}")
    return problems


LIBRARY_CALL = re.compile(r"kordo_(?:library|driver)\(\s*(\w+)\s+(\S+)([^)]*)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def libraries_of(cmake_text):
    """(name, folder below the repository, excluded subfolders) for every kordo_library call."""
    libraries = []
    for m in LIBRARY_CALL.finditer(cmake_text):
        name, folder, rest = m.groups()
        excluded = re.search(r"EXCLUDE\s+(.*?)(?:\bDEPS\b|$)", rest, re.S)
        libraries.append((name, folder, excluded.group(1).split() if excluded else []))
    return libraries


def libraries_below(src_folder):
    """The kordo_library and kordo_driver calls of every CMakeLists.txt below src/."""
    text = "\n".join(p.read_text() for p in sorted(src_folder.rglob("CMakeLists.txt")))
    return libraries_of(text)


SUBDIRECTORY = re.compile(r"^\s*add_subdirectory\((\w+)\)", re.M)
DEPS = re.compile(r"\bDEPS\b(.*)", re.S)


def cmake_text_in_order(folder):
    """A CMakeLists.txt with each add_subdirectory(<name>) replaced by that folder's text, as CMake reads it.

    A folder that adds its subfolders by a loop (src/drivers) is read with them in name order, and
    the ones it names to come last (kordo_over_drivers) after them, as its loop adds them."""
    text = (folder / "CMakeLists.txt").read_text()
    if "foreach(name IN LISTS kordo_driver_folders kordo_over_drivers)" in text:
        last = re.search(r"set\(kordo_over_drivers ([^)]*)\)", text).group(1).split()
        subs = sorted(p.parent.name for p in folder.glob("*/CMakeLists.txt") if p.parent.name not in last)
        return text + "".join("\n" + cmake_text_in_order(folder / s) for s in subs + last)
    return SUBDIRECTORY.sub(lambda m: cmake_text_in_order(folder / m.group(1)), text)


TARGET_LINK = re.compile(r"target_link_libraries\(\s*(\w+)([^)]*)\)", re.S)


def order_problems(src_folder):
    problems, defined = [], set()
    text = cmake_text_in_order(src_folder)
    libraries = {m.group(1) for m in LIBRARY_CALL.finditer(text)}
    for m in TARGET_LINK.finditer(text):
        if m.group(1) not in libraries:
            continue  # the programs link what they run
        for dep in m.group(2).split():
            if dep.startswith("kordo_"):
                problems.append(f"src/CMakeLists.txt: {m.group(1)} links {dep} outside its DEPS list")
    for m in LIBRARY_CALL.finditer(text):
        name, _, rest = m.groups()
        deps = DEPS.search(rest)
        for dep in (deps.group(1).split() if deps else []):
            if dep.startswith("kordo_") and dep not in defined:
                problems.append(f"src/CMakeLists.txt: {name} links {dep}, which comes after it (lowest first)")
        defined.add(name)
    return problems


def owner_of(path, libraries):
    """The library whose folder holds the file: the deepest folder that does not exclude it."""
    best = None
    for name, folder, excluded in libraries:
        prefix = folder.rstrip("/") + "/"
        if not path.startswith(prefix):
            continue
        below = path[len(prefix):]
        if any(below.startswith(e + "/") for e in excluded):
            continue
        if best is None or len(folder) > len(best[1]):
            best = (name, folder)
    return best[0] if best else None


def include_problems(repo, graph, libraries):
    problems = []
    src = repo / "src"
    for path in sources_below(src):
        relative = path.relative_to(repo).as_posix()
        below_src = path.relative_to(src).as_posix()
        library = owner_of(relative, libraries)
        if library is None:
            continue
        allowed = {library} | reachable(graph, library)
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = included_source(path, m.group(1), src)
            if target is None:
                continue  # not one of ours
            where = f"{path}:{number}"
            if target in FORBIDDEN_INCLUDES:
                reason, folders = FORBIDDEN_INCLUDES[target]
                top = below_src.split("/")[0]
                barred = top in folders if folders is not None else top not in PIPELINE_OWNERS
                if barred:
                    problems.append(f"{where}: includes {target}: {reason}")
                    continue
            included_by = owner_of("src/" + target, libraries)
            if included_by is not None and included_by not in allowed:
                problems.append(f"{where}: {library} includes {target} of {included_by}, which it does not link")
    return problems


def included_source(path, target, src):
    """The file below src/ an include names, relative to src/, or None when it is not one of ours."""
    beside = (path.parent / target).resolve()
    if beside.is_file() and beside.is_relative_to(src.resolve()):
        return beside.relative_to(src.resolve()).as_posix()
    return target if (src / target).is_file() else None


def api_area_problems(src):
    problems, seen = [], set()
    api = src / "api"
    for path in sources_below(api):
        below_api = path.relative_to(api).as_posix()
        if "/" not in below_api:
            continue  # the shared headers and the registry at the top of src/api
        area = below_api.split("/")[0]
        relative = path.relative_to(src).as_posix()
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = included_source(path, m.group(1), src)
            if target is None or not target.startswith("api/") or target.count("/") < 2:
                continue
            other = target.split("/")[1]
            if (relative, target) in ALLOWED_CROSS_AREA:
                seen.add((relative, target))
                continue
            if other == area or other in COMMON_API_AREAS:
                continue
            problems.append(f"{path}:{number}: src/api/{area} includes {target} of another area of the REST API")
    for source, target in sorted(set(ALLOWED_CROSS_AREA) - seen):
        problems.append(f"src/{source} no longer includes {target}: drop it from ALLOWED_CROSS_AREA")
    return problems


# Folders of src/app and the folders of src/app their sources must not include.
APP_FOLDERS_BELOW = {
    "app/features": ("app/bootstrap",),
    "app/lifecycle": ("app/bootstrap", "app/features"),
}


def app_layer_problems(src):
    problems = []
    for folder, above in APP_FOLDERS_BELOW.items():
        for path in sources_below(src / folder):
            for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = included_source(path, m.group(1), src)
                if target is not None and any(target.startswith(f + "/") for f in above):
                    problems.append(f"{path}:{number}: src/{folder} includes {target}, which sits above it")
    return problems


# Comments, string and character literals and preprocessor lines, blanked before namespaces are read.
NOT_CODE = re.compile(r'//[^\n]*|/\*.*?\*/|R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)"|"(?:\\.|[^"\\\n])*"|'
                      r"'(?:\\.|[^'\\\n])*'|^[ \t]*#[^\n]*(?:\\\n[^\n]*)*", re.S | re.M)
NAMESPACE_OR_BRACE = re.compile(r"\bnamespace\s+([A-Za-z_][\w:]*)?\s*\{|[{}]")
FORWARD_DECLARATION = re.compile(r"^(?:template\s*<[^;{}]*>\s*)?(?:class|struct|union|enum(?:\s+class|\s+struct)?)\s+\w+"
                                 r"(?:\s*:\s*[\w:\s]+)?$")


def namespace_blocks(text):
    """(namespace, line, what the block holds outside nested namespaces) for each named block.

    An anonymous namespace counts as its parent's; braces of classes and functions stay in
    the text so that a definition is told from a forward declaration."""
    code = NOT_CODE.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
    frames = [["", 0, [], -1]]  # namespace, line, own text, brace depth it opened at
    blocks, depth, pos = [], 0, 0
    for m in NAMESPACE_OR_BRACE.finditer(code):
        frames[-1][2].append(code[pos:m.start()])
        pos = m.end()
        if m.group(0).startswith("namespace"):
            parent = frames[-1][0]
            name = m.group(1)
            full = parent if name is None else (f"{parent}::{name}" if parent else name)
            frames.append([full, code.count("\n", 0, m.start()) + 1, [], depth])
            depth += 1
        elif m.group(0) == "{":
            depth += 1
            frames[-1][2].append("{")
        else:
            depth -= 1
            if len(frames) > 1 and frames[-1][3] == depth:
                full, line, own, _ = frames.pop()
                blocks.append((full, line, "".join(own)))
            else:
                frames[-1][2].append("}")
    return blocks


def only_forward_declarations(own):
    if "{" in own or "}" in own:
        return False
    statements = [" ".join(s.split()) for s in own.split(";")]
    return all(not s or FORWARD_DECLARATION.match(s) for s in statements)


def namespace_problems(src_folder):
    problems = []
    for path in sources_below(src_folder):
        relative = path.relative_to(src_folder).as_posix()
        if "/" not in relative:
            continue  # the programs' entry points
        folder = relative.split("/")[0]
        expected = f"arvane::{folder}"
        reported = set()
        for full, line, own in namespace_blocks(path.read_text(encoding="utf-8", errors="replace")):
            if full != "arvane" and not full.startswith("arvane::"):
                continue
            if full == expected or full.startswith(expected + "::") or only_forward_declarations(own):
                continue
            if full in reported:
                continue  # one line per namespace and file is enough
            reported.add(full)
            problems.append(f"{path}:{line}: namespace {full} in src/{folder}, whose code belongs in {expected}")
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
    parser.add_argument("--define", action="append", default=[], help="a cache entry for the configure, NAME=VALUE")
    args = parser.parse_args()

    dot = args.dot
    if dot is None:
        if args.work is None:
            parser.error("--work is needed unless --dot is given")
        args.work.mkdir(parents=True, exist_ok=True)
        dot = args.work / "kordo.dot"
        run = subprocess.run([args.cmake, "-S", str(args.source), "-B", str(args.work / "tree"), "-G", "Ninja",
                              f"--graphviz={dot}"] + [f"-D{d}" for d in args.define], capture_output=True, text=True)
        if run.returncode != 0:
            print(run.stdout + run.stderr)
            print("cmake --graphviz failed")
            return 1
    graph = graph_of(dot.read_text())
    libraries = libraries_below(args.source / "src")
    problems = (graph_problems(graph) + source_problems(args.source / "src" / "api") +
                state_problems(args.source / "src") + include_problems(args.source, graph, libraries) +
                namespace_problems(args.source / "src") + api_area_problems(args.source / "src") +
                app_layer_problems(args.source / "src") + order_problems(args.source / "src"))
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f"{len(graph)} libraries, no cycle; src/api holds no authentication logic; "
          "no unlisted process-wide state; every include follows the links; namespaces follow folders; "
          "the areas of src/api include only their own files and the common ground; "
          "the features do not reach the bootstrap, nor the lifecycle either of them; libraries come lowest first")
    return 0


if __name__ == "__main__":
    sys.exit(main())
