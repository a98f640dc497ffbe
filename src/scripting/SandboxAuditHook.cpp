/*
 * Decides, for interpreter audit events on threads at the Standard or Strict level, whether the
 * action may go on: the hook returns 0 to let it pass, or -1 with a Python exception set to stop
 * it. Import, compile, open and directory listing have their own rules; other events meet the
 * script-frame check, then the host prefixes and refused names. publishSandboxPolicy swaps in a
 * new policy through an atomic pointer, so the hook reads it without a lock. Until a policy is
 * published, imports, opens and listings are refused at those levels.
 */
#include <Python.h>

#include "scripting/SandboxAuditHook.h"

#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "scripting/ScriptThreadState.h"

namespace arvane::scripting {

namespace {

// Read without a lock or a reference count; the list in keepAlive() owns what it points to. The
// release store and acquire load make the filled sets visible to the reading thread.
std::atomic<const SandboxPolicy*> gPolicy{nullptr};
std::mutex gKeepAliveMutex;
// Touch the list only with gKeepAliveMutex held. It only grows, so a hook that loaded an older
// policy just before a new one was published can finish with it.
std::vector<std::shared_ptr<const SandboxPolicy>>& keepAlive() {
    static std::vector<std::shared_ptr<const SandboxPolicy>> list;
    return list;
}

// Compared by prefix, and only for events that no script frame raised. Keep the array size equal
// to the number of entries: a spare slot would be an empty prefix, which every event starts with,
// so every event reaching this list would be refused.
constexpr std::array<std::string_view, 26> kHostPrefixes = {
    "socket.",  "subprocess.", "ctypes.",  "winreg.",    "msvcrt.",   "webbrowser.", "urllib.",
    "http.client.", "smtplib.", "ftplib.", "imaplib.",  "poplib.",   "telnetlib.",  "nntplib.",
    "sqlite3.", "shutil.",     "tempfile.", "glob.",     "mmap.",     "resource.",   "fcntl.",
    "pty.",     "gc.",         "sys.monitoring.", "tarfile.", "zipfile."};
// Compared by whole name, unlike the prefixes above, so other events that begin with "sys." or
// "code." can still pass for library code.
constexpr std::array<std::string_view, 11> kRefusedEvents = {
    "sys.settrace", "sys.setprofile", "sys.addaudithook", "sys._current_frames", "sys._current_exceptions",
    "code.__new__", "pickle.find_class", "function.__new__", "marshal.loads", "marshal.load", "cpython.run_command"};
// What script code may set off by itself; every other event raised straight
// from a script's frame is refused.
constexpr std::array<std::string_view, 8> kScriptEvents = {
    "builtins.id", "array.__new__", "time.sleep", "object.__setattr__", "object.__delattr__", "exec",
    "sys.excepthook", "sys.unraisablehook"};
// One bit in common with the open flags is enough to refuse the open; flags of 0 pass this test.
constexpr long kRefusedOpenFlags = 0x643;

// The interpreter's own builtins: library code runs on them, script code on
// the copy the sandbox made for it. Set once, before any script runs.
std::atomic<PyObject*> gRealBuiltins{nullptr};

// Leaves no Python exception behind: text that has no UTF-8 form, such as a lone surrogate, clears
// the error and gives false. An argument that is neither str nor bytes, such as a file descriptor
// number, gives false too. Callers reading a path or module name take false as a refusal.
bool argAsString(PyObject* args, Py_ssize_t index, std::string& out) {
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) <= index) return false;
    PyObject* item = PyTuple_GET_ITEM(args, index);
    if (PyUnicode_Check(item)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(item, &size);
        if (text == nullptr) {
            PyErr_Clear();
            return false;
        }
        out.assign(text, static_cast<std::size_t>(size));
        return true;
    }
    if (PyBytes_Check(item)) {
        out.assign(PyBytes_AS_STRING(item), static_cast<std::size_t>(PyBytes_GET_SIZE(item)));
        return true;
    }
    return false;
}

// The exception and the -1 belong together: the interpreter aborts the action on a non-zero answer
// and raises what is set.
int refuseHostAction(const char* event) {
    PyErr_Format(PyExc_PermissionError, "host action '%s' is blocked by the Arvane script sandbox", event);
    return -1;
}

// True when the innermost Python frame is script code (it runs on builtins
// other than the interpreter's), not library code the script called.
bool raisedByScript() {
    PyFrameObject* frame = PyEval_GetFrame();
    PyObject* real = gRealBuiltins.load(std::memory_order_acquire);
    if (frame == nullptr || real == nullptr) return false;
    PyObject* builtins = PyFrame_GetBuiltins(frame);
    // Compared by identity, so a dictionary with the same contents still counts as script code.
    // The frame is borrowed, but PyFrame_GetBuiltins gives a new reference, hence the decref.
    const bool script = builtins != real;
    Py_XDECREF(builtins);
    return script;
}

std::string callerFile() {
    PyFrameObject* frame = PyEval_GetFrame();
    if (frame == nullptr) return {};
    PyCodeObject* code = PyFrame_GetCode(frame);
    std::string out;
    if (code != nullptr && code->co_filename != nullptr && PyUnicode_Check(code->co_filename)) {
        if (const char* text = PyUnicode_AsUTF8(code->co_filename); text != nullptr) {
            out = text;
        } else {
            PyErr_Clear();
        }
    }
    Py_XDECREF(code);
    return out;
}

// Code is compiled while a script runs only by the gateway itself, by the
// library code that compiles text it generated, or from a tree the trusted
// runtime checked (never text, never from a script's frame). Text a library
// would compile for the script, such as a string annotation, is refused.
bool compileAllowed(const SandboxPolicy* policy, PyObject* args) {
    if (PyEval_GetFrame() == nullptr) return true;
    if (policy != nullptr && policy->compileCallers.count(callerFile()) != 0) return true;
    PyObject* source = PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
    // A missing first argument counts as text and is refused. A syntax tree is none of these
    // types, so it passes when library code asked for the compile.
    const bool text = source == nullptr || PyUnicode_Check(source) || PyBytes_Check(source) || PyByteArray_Check(source);
    return !text && !raisedByScript();
}

// Returns true to refuse. A missing policy or unreadable path refuses at once; mode and flags are
// then checked for writing before the path is held against the library roots.
bool openRefused(const SandboxPolicy* policy, PyObject* args) {
    std::string path;
    if (policy == nullptr || !argAsString(args, 0, path)) return true;
    if (PyTuple_GET_SIZE(args) > 1) {
        PyObject* mode = PyTuple_GET_ITEM(args, 1);
        std::string text;
        // "r" and "rb" go on to the next test, while "r+" is refused for its plus sign. A
        // low-level open passes None as the mode, and its flags decide instead.
        if ((PyUnicode_Check(mode) || PyBytes_Check(mode)) && argAsString(args, 1, text) &&
            text.find_first_of("wxa+") != std::string::npos) {
            return true;
        }
    }
    if (PyTuple_GET_SIZE(args) > 2 && PyLong_Check(PyTuple_GET_ITEM(args, 2))) {
        const long flags = PyLong_AsLong(PyTuple_GET_ITEM(args, 2));
        // PyLong_AsLong returns -1 both for an overflow and for a real -1; both are refused, and
        // the clear does nothing when no error is set.
        if (flags == -1) {
            PyErr_Clear();
            return true;
        }
        if ((flags & kRefusedOpenFlags) != 0) return true;
    }
    return !policy->allowsPath(path);
}

int sandboxAuditHook(const char* eventText, PyObject* args, void*) {
    const SandboxLevel level = currentSandboxLevel();
    if (level != SandboxLevel::Standard && level != SandboxLevel::Strict) return 0;
    const SandboxPolicy* policy = gPolicy.load(std::memory_order_acquire);
    const std::string_view event(eventText);
    if (event == "import") {
        std::string name;
        if (!argAsString(args, 0, name)) return refuseHostAction(eventText);
        if (policy != nullptr && policy->allowsImport(name)) return 0;
        // An ImportError rather than a PermissionError, so library code that tries an optional
        // module and catches ImportError carries on without it.
        PyErr_Format(PyExc_ImportError,
                     "import of '%s' is blocked by the Arvane script sandbox (not importable while a script runs)",
                     name.c_str());
        return -1;
    }
    if (event == "compile") return compileAllowed(policy, args) ? 0 : refuseHostAction(eventText);
    if (event == "open") return openRefused(policy, args) ? refuseHostAction(eventText) : 0;
    // Must stay ahead of the script-frame check and the "os." rule below, either of which would
    // refuse a listing inside the library roots.
    if (event == "os.listdir" || event == "os.scandir") {
        std::string path;
        if (policy != nullptr && argAsString(args, 0, path) && policy->allowsPath(path)) return 0;
        return refuseHostAction(eventText);
    }
    // The defaults differ from here on: an event from a script's frame is refused unless listed,
    // one from library code passes unless listed.
    if (raisedByScript()) {
        for (const auto allowed : kScriptEvents) {
            if (event == allowed) return 0;
        }
        return refuseHostAction(eventText);
    }
    if (event.starts_with("os.")) return refuseHostAction(eventText);
    for (const auto prefix : kHostPrefixes) {
        if (event.starts_with(prefix)) return refuseHostAction(eventText);
    }
    for (const auto refused : kRefusedEvents) {
        if (event == refused) return refuseHostAction(eventText);
    }
    return 0;
}

}  // namespace

// Works on the text alone. "C:\Python\Lib\..\DLLs\" becomes "C:/Python/DLLs"; a ".." at the root
// is ignored, so "/../etc" becomes "/etc". "C:lib" has no slash after the colon, is not absolute
// and gives an empty string.
std::string normalizeSandboxPath(std::string_view input) {
    std::string path(input);
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    std::string root;
    if (!path.empty() && path[0] == '/') {
        root = "/";
    } else if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
               path[2] == '/') {
        root = path.substr(0, 3);
    } else {
        return {};
    }
    std::vector<std::string> parts;
    std::size_t start = root.size();
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::string out = root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out;
}

// Names match in full: listing a package does not admit its submodules, except below "encodings.",
// where codecs are loaded on first use.
bool SandboxPolicy::allowsImport(std::string_view name) const {
    return name.starts_with("encodings.") || allowedImports.count(std::string(name)) != 0;
}

bool SandboxPolicy::allowsPath(std::string_view input) const {
    const std::string path = normalizeSandboxPath(input);
    if (path.empty()) return false;
    for (const auto& root : libRoots) {
        if (root == path) return true;
        // The character after the root must be a slash, so "/usr/lib" covers "/usr/lib/x.py" but
        // not "/usr/library". The size test keeps that index in range, and back() relies on
        // publishSandboxPolicy dropping empty roots.
        if (root.size() < path.size() && path.compare(0, root.size(), root) == 0 &&
            (root.back() == '/' || path[root.size()] == '/')) {
            return true;
        }
    }
    return false;
}

void publishSandboxPolicy(const std::vector<std::string>& roots, const std::vector<std::string>& allowedImports,
                          const std::vector<std::string>& compileCallers) {
    auto policy = std::make_shared<SandboxPolicy>();
    for (const auto& root : roots) {
        const std::string normal = normalizeSandboxPath(root);
        if (normal.empty()) continue;
        // Counts the names after the root slash: "/usr" and "C:/Python" have one and are dropped,
        // "/usr/lib" has two and is kept. A root that is too short would open most of the disk to
        // scripts.
        std::size_t components = 0;
        std::size_t start = normal.find('/') + 1;
        for (std::size_t i = start; i <= normal.size(); ++i) {
            if (i == normal.size() || normal[i] == '/') {
                if (i > start) ++components;
                start = i + 1;
            }
        }
        if (components >= 2) policy->libRoots.push_back(normal);
    }
    policy->allowedImports.insert(allowedImports.begin(), allowedImports.end());
    policy->compileCallers.insert(compileCallers.begin(), compileCallers.end());
    // The list takes ownership before the pointer is published, and the lock covers both, so
    // concurrent publishers leave the last one added in force.
    std::lock_guard lock(gKeepAliveMutex);
    keepAlive().push_back(policy);
    gPolicy.store(policy.get(), std::memory_order_release);
}

bool installSandboxAuditHook() {
    // Recorded before the hook is added, so raisedByScript can already compare when the first
    // event arrives.
    if (PyObject* builtins = PyImport_AddModule("builtins"); builtins != nullptr) {
        gRealBuiltins.store(PyModule_GetDict(builtins), std::memory_order_release);
    } else {
        PyErr_Clear();
    }
    // An audit hook cannot be removed again, which is why it looks up the thread's level at each
    // event instead of being switched on and off.
    if (PySys_AddAuditHook(&sandboxAuditHook, nullptr) != 0) {
        PyErr_Clear();
        spdlog::error("[ScriptEngine] Could not install the script sandbox audit hook.");
        return false;
    }
    return true;
}

}  // namespace arvane::scripting
