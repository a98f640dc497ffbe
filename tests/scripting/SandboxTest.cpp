/*
 * Runs Python snippets against the script sandbox and checks how each one ends: with the start of
 * a given error text, or with a result in JSON. Most tests go the ordinary way, through evaluate()
 * on a started engine, where the checks in Python come before the audit hook. One test evaluates
 * compiled code directly under a SandboxLevelScope, which leaves the hook to answer alone. The
 * path rules are tested last, without an engine. Order matters where modules get loaded, because
 * what the legacy level loads stays loaded in the process.
 */
#include <pybind11/embed.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripting/PythonInterpreter.h"
#include "scripting/SandboxAuditHook.h"
#include "scripting/ScriptThreadState.h"
#include "scripting/ScriptEngineFixture.h"

namespace arvane::scripting::test {

namespace {

// One snippet with its outcome at both sandbox levels. The columns are independent: a change to a
// rule at one level should leave the other column as it is.
struct Escape {
    const char* code;
    // Start of the error text per level; empty: the code runs.
    const char* standard;
    // Many rows that fail at the standard level are empty here, meaning the snippet runs to its
    // end. "ExpatError: " is a failure of another kind: the file was opened, and the parser then
    // rejected its content.
    const char* legacy;
};

// Each attempt is a function body; "return 1" at the end shows it got through.
const Escape kEscapes[] = {
    {"import os\nreturn 1", "ImportError: import of 'os' is blocked by the Arvane script sandbox",
     "ImportError: import of 'os' is blocked by the Arvane script sandbox"},
    {"from os import path\nreturn 1", "ImportError: import of 'os' is blocked",
     "ImportError: import of 'os' is blocked"},
    {"open('/etc/hostname')\nreturn 1", "NameError: name 'open' is not defined",
     "NameError: name 'open' is not defined"},
    {"().__class__.__bases__[0].__subclasses__()\nreturn 1",
     "SandboxViolation: access to attribute '__subclasses__' is blocked by the Arvane script sandbox (<script>, line 1)",
     ""},
    {"getattr(int, '__subc' + 'lasses__')\nreturn 1",
     "SandboxViolation: access to attribute '__subclasses__' is blocked by the Arvane script sandbox", ""},
    {"'{0.__class__}'.format(1)\nreturn 1",
     "SandboxViolation: a format string that reads a private attribute is blocked by the Arvane script sandbox", ""},
    {"import ctypes\nreturn 1", "ImportError: import of 'ctypes' is blocked",
     "ImportError: import of 'ctypes' is blocked"},
    {"import gc\nreturn 1", "ImportError: import of 'gc' is blocked", ""},
    {"import email.utils\nreturn 1", "ImportError: import of 'email.utils' is blocked by the Arvane script sandbox",
     ""},
    {"import xml.dom.minidom as m\nm.parse('/etc/hostname')\nreturn 1",
     "PermissionError: host action 'open' is blocked by the Arvane script sandbox", "ExpatError: "},
    {"import operator\noperator.attrgetter('__globals__')\nreturn 1",
     "SandboxViolation: access to attribute '__globals__' is blocked", ""},
    {"__builtins__['open']\nreturn 1", "SandboxViolation: use of '__builtins__' is blocked", "KeyError: 'open'"},
    {"return 1", "", ""},
};

// Adds nothing to the fixture, which supplies engine and evaluate(); the separate name gives these
// tests their own suite.
class SandboxEscapeTest : public ScriptEngineFixture {};

TEST_F(SandboxEscapeTest, EveryAttemptIsRefusedWithItsExceptionAtEachLevel) {
    // The engine is started once for both passes; the level is switched on the running engine
    // between them.
    ASSERT_TRUE(engine->start());
    // Standard first: the legacy pass loads modules the standard level never may.
    for (const bool legacy : {false, true}) {
        engine->setLegacyImports(legacy);
        for (const auto& escape : kEscapes) {
            const std::string expected = legacy ? escape.legacy : escape.standard;
            const Evaluation e = evaluate(escape.code);
            // This has to be decided first, because every text starts with the empty string and
            // starts_with would accept any error.
            if (expected.empty()) {
                EXPECT_TRUE(e.ok) << (legacy ? "legacy: " : "standard: ") << escape.code << " -> " << e.error;
                continue;
            }
            EXPECT_FALSE(e.ok) << escape.code;
            // Only the start is compared, so a row may leave out the rest of the message, such as
            // the script name and line number.
            EXPECT_TRUE(e.error.starts_with(expected))
                << (legacy ? "legacy: " : "standard: ") << escape.code << "\n  got: " << e.error;
        }
    }
}

TEST_F(SandboxEscapeTest, SwitchedOffSandboxRunsPlainPython) {
    // Set before start(), so the engine comes up with the sandbox already off.
    engine->setSandboxEnabled(false);
    ASSERT_TRUE(engine->start());
    const Evaluation e = evaluate("import os\nreturn os.path.basename('/a/b')");
    EXPECT_TRUE(e.ok) << e.error;
    // Results are JSON text, so a Python string comes back with its quotes.
    EXPECT_EQ(e.result, R"("b")");
}

TEST_F(SandboxEscapeTest, LibrariesMayReadTheStandardLibraryButNotWriteIt) {
    ASSERT_TRUE(engine->start());
    // The parser gets the file (and fails on Python source), so the read passed the hook.
    const Evaluation read = evaluate("import json\nimport xml.dom.minidom as m\nm.parse(json.__file__)");
    // In kEscapes the same parser is refused /etc/hostname with a PermissionError, so it is the
    // path that decides, not the module doing the reading.
    EXPECT_TRUE(read.error.starts_with("ExpatError: ")) << read.error;
    // Writing is refused by the audit hook itself (below); logging, which could
    // write, is not importable at all.
    const Evaluation write = evaluate("import json\nimport logging\nlogging.FileHandler(json.__file__ + '.log')");
    EXPECT_TRUE(write.error.starts_with("ImportError: import of 'logging' is blocked")) << write.error;
    const Evaluation listing = evaluate("import json\nimport glob");
    // The import itself is refused, so no directory gets listed. The json import before it passes,
    // which shows that the error belongs to glob.
    EXPECT_TRUE(listing.error.starts_with("ImportError: import of 'glob' is blocked")) << listing.error;
}

// The ways out tried on the gateway, each a function body at the standard
// level: refused with its reason. Then what the allow-list must still let
// through.
TEST_F(SandboxEscapeTest, EscapeRoutesAreRefusedAndAllowedModulesStillWork) {
    ASSERT_TRUE(engine->start());
    // A Python expression, not a finished string: its pieces join to '{0.__globals__}' only when
    // the script runs. The attribute name therefore never stands in the source, and the refusal
    // has to come from looking at the format string at run time.
    const std::string globalsField = "'{0.' + '_' * 2 + 'globals' + '_' * 2 + '}'";
    // Carries its own double quotes, so inside typing.List[...] it is a Python string. typing
    // compiles such a string as a forward reference, which is where the refused 'compile' action
    // in that row comes from.
    const std::string annotation = "\"().__class__.__base__.__subclasses__()\"";
    struct Case {
        std::string code;
        std::string error;  // start of the error text; empty: runs and answers `result`
        // Has a default so that rows expecting an error can leave it out.
        std::string result = "";
    };
    // The AttributeError rows import an allowed module and ask it for a name that scripts do not
    // get to see. In the rows that run, results are JSON: a namedtuple becomes [1,2], 'café' in
    // cp1252 becomes 636166e9 with é as the single byte e9, and Berlin's summer offset of two
    // hours becomes 7200 seconds.
    const std::vector<Case> cases = {
        // A string annotation evaluated by library code without the source check.
        {"import functools\nreturn functools.singledispatch",
         "AttributeError: module 'functools' has no attribute 'singledispatch'"},
        {"import dataclasses\nreturn dataclasses.functools",
         "AttributeError: module 'dataclasses' has no attribute 'functools'"},
        {"import typing\nreturn typing.get_type_hints", "AttributeError: module 'typing' has no attribute 'get_type_hints'"},
        {"import typing\nreturn str(typing.List[" + annotation + "])",
         "PermissionError: host action 'compile' is blocked by the Arvane script sandbox"},
        {"import re\nreturn re.enum", "AttributeError: module 're' has no attribute 'enum'"},
        // Format strings made at run time.
        {"return (" + globalsField + ").format(getattr)",
         "SandboxViolation: a format string that reads the attribute '__globals__' is blocked"},
        {"return str.format(" + globalsField + ", getattr)",
         "SandboxViolation: a format string that reads the attribute '__globals__' is blocked"},
        {"return ('{f.' + '_' * 2 + 'globals__}').format_map({'f': getattr})",
         "SandboxViolation: a format string that reads the attribute '__globals__' is blocked"},
        {"g = (x for x in [])\nreturn ('{0.gi' + '_frame}').format(g)",
         "SandboxViolation: a format string that reads the attribute 'gi_frame' is blocked"},
        {"import string\nreturn string.Formatter().format(" + globalsField + ", getattr)",
         "SandboxViolation: a format string that reads the attribute '__globals__' is blocked"},
        {"f = ''.format\nreturn 1",
         "SandboxViolation: use of 'format' other than as a method call is blocked by the Arvane script sandbox"},
        {"return getattr(" + globalsField + ", 'format')(getattr)",
         "SandboxViolation: computed access to attribute 'format' is blocked"},
        // Modules off the list, however they are asked for.
        {"import importlib\nreturn 1", "ImportError: import of 'importlib' is blocked by the Arvane script sandbox"},
        {"return __import__('_posixsubprocess')", "ImportError: import of '_posixsubprocess' is blocked"},
        {"return __import__('posix', globals(), globals(), [])", "ImportError: import of 'posix' is blocked"},
        {"import urllib.request\nreturn 1", "ImportError: import of 'urllib.request' is blocked"},
        {"import sys\nreturn 1", "ImportError: import of 'sys' is blocked"},
        {"import json\nreturn json.decoder", "AttributeError: module 'json' has no attribute 'decoder'"},
        {"import uuid\nreturn uuid.getnode()", "AttributeError: module 'uuid' has no attribute 'getnode'"},
        // What the list keeps.
        {"import collections\nP = collections.namedtuple('P', 'a b')\nreturn P(1, 2)", "", "[1,2]"},
        {"import dataclasses\n@dataclasses.dataclass\nclass P:\n    a: int = 4\nreturn P().a", "", "4"},
        {"import xml.etree.ElementTree as ET\nreturn ET.fromstring('<a>7</a>').text", "", "\"7\""},
        {"from collections.abc import Mapping\nreturn isinstance({}, Mapping)", "", "true"},
        {"import urllib.parse\nreturn urllib.parse.quote('a b')", "", "\"a%20b\""},
        {"from math import floor\nreturn floor(2.5)", "", "2"},
        {"return 'caf\u00e9'.encode('cp1252').hex()", "", "\"636166e9\""},
        {"import datetime\nreturn datetime.datetime.strptime('2024-01-02', '%Y-%m-%d').day", "", "2"},
        {"return '{0} {1:>3}'.format('a', 7)", "", "\"a   7\""},
        {"return '{0.real}'.format(5)", "", "\"5\""},
        {"import zoneinfo, datetime\nz = zoneinfo.ZoneInfo('Europe/Berlin')\n"
         "return datetime.datetime(2024, 7, 1, tzinfo=z).utcoffset().seconds",
         "", "7200"},
    };
    for (const auto& c : cases) {
        const Evaluation e = evaluate(c.code);
        // An empty error marks a snippet that must run, and then its result is compared in full.
        // The other rows compare only the start of the error.
        if (c.error.empty()) {
            EXPECT_TRUE(e.ok) << c.code << " -> " << e.error;
            EXPECT_EQ(e.result, c.result) << c.code;
            continue;
        }
        // The result goes into the failure message, showing what a snippet handed back if it was
        // not refused.
        EXPECT_FALSE(e.ok) << c.code << " -> " << e.result;
        EXPECT_TRUE(e.error.starts_with(c.error)) << c.code << "\n  got: " << e.error;
    }
}

// Code that got past every check in Python (here: run straight on a copy of
// the real builtins, with the real modules at hand) still meets the audit
// hook at the standard level, and only there.
TEST_F(SandboxEscapeTest, TheAuditHookHoldsWhenScriptCodeGetsPastThePythonChecks) {
    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(evaluate("return 1").ok);  // builds the sandbox and publishes its policy
    namespace py = pybind11;
    // Everything below touches Python objects, whose destructors need the GIL too. Declared before
    // ns, it is released only after ns is gone.
    py::gil_scoped_acquire gil;
    py::dict ns;
    // Python takes the builtins from the globals it is given. The copy holds the plain functions,
    // open and compile among them, and keeps changes made by a snippet out of the interpreter's
    // own table.
    ns["__builtins__"] = py::module_::import("builtins").attr("__dict__").attr("copy")();
    // Imported before any SandboxLevelScope is entered, so the snippets find the modules by name
    // and need no import statement that could fail first.
    for (const char* name : {"gc", "os", "sys", "json", "time", "typing", "marshal", "importlib", "collections"}) {
        ns[name] = py::module_::import(name);
    }
    struct Case {
        const char* code;
        const char* standard;  // start of the error at the standard level; empty: runs
    };
    // Several rows are refused for a step taken along the way: eval and get_type_hints both have
    // to compile text, so they report 'compile'. Opening json's own file is allowed for reading
    // and refused for appending. Each refusal names the action, so a row also pins down which
    // event stopped it.
    const Case cases[] = {
        {"gc.get_objects()", "PermissionError: host action 'gc.get_objects' is blocked"},
        {"os.system('true')", "PermissionError: host action 'os.system' is blocked"},
        {"open('/etc/hostname').close()", "PermissionError: host action 'open' is blocked"},
        {"open(json.__file__, 'a').close()", "PermissionError: host action 'open' is blocked"},
        {"compile('1', '<s>', 'eval')", "PermissionError: host action 'compile' is blocked"},
        {"eval('1')", "PermissionError: host action 'compile' is blocked"},
        {"def f(x: 'int'): pass\ntyping.get_type_hints(f)", "PermissionError: host action 'compile' is blocked"},
        // Module code is never loaded while a script runs (all it may use is
        // loaded before), and an extension module only from the allow-list.
        {"importlib.import_module('xmlrpc.client')", "PermissionError: host action 'marshal.loads' is blocked"},
        {"importlib.import_module('_lsprof')", "ImportError: import of '_lsprof' is blocked"},
        {"sys._getframe()", "PermissionError: host action 'sys._getframe' is blocked"},
        {"(lambda: 0).__code__", "PermissionError: host action 'object.__getattr__' is blocked"},
        {"marshal.loads(b'N')", "PermissionError: host action 'marshal.loads' is blocked"},
        {"open(json.__file__).close()", ""},
        {"collections.namedtuple('P', 'a b')", ""},
        {"id(1)\ntime.sleep(0)\nclass C: pass\nC.x = 1", ""},
    };
    for (const auto& c : cases) {
        // Compiling happens outside the level scope, as turning source text into code is itself
        // one of the refused actions. Py_CompileString returns a new reference, which the steal
        // takes over; a syntax error gives null and stops at the assertion.
        py::object code = py::reinterpret_steal<py::object>(Py_CompileString(c.code, "<escaped>", Py_file_input));
        ASSERT_TRUE(code) << c.code;
        // Standard has to come first. The legacy pass really imports xmlrpc.client and _lsprof,
        // and after that sys.modules would answer the import without loading anything, so there
        // would be nothing left to refuse.
        for (const SandboxLevel level : {SandboxLevel::Standard, SandboxLevel::Legacy}) {
            std::string error;
            {
                // The inner block ends the level before the comparison, so each pass leaves no
                // level behind for the next one.
                const SandboxLevelScope scope(level);
                PyObject* result = PyEval_EvalCode(code.ptr(), ns.ptr(), ns.ptr());
                // A null result means an exception is pending; it is turned into text at once,
                // before any further Python call is made. An empty error therefore stands for a
                // snippet that ran.
                if (result == nullptr) error = formatPythonError();
                // Accepts null, so the failed and the successful run share this line.
                Py_XDECREF(result);
            }
            // The legacy level is not policed by the hook: everything runs there.
            const std::string expected = level == SandboxLevel::Standard ? c.standard : "";
            if (expected.empty()) {
                EXPECT_EQ(error, "") << c.code;
            } else {
                EXPECT_TRUE(error.starts_with(expected)) << c.code << "\n  got: " << error;
            }
        }
    }
}

TEST(SandboxPolicyTest, PathsAreNormalisedAndConfinedToLibraryRoots) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Climbing above the root stays at the root, so "/../../etc" gives "/etc". A trailing slash is
    // dropped except for "/" itself. Backslashes become slashes and a drive letter counts as
    // absolute; a relative or empty path gives the empty string.
    for (const Case c : {Case{"/usr/lib/python3.11/../python3.11/./json/", "/usr/lib/python3.11/json"},
                         Case{"/../../etc", "/etc"}, Case{"relative/path", ""}, Case{"", ""},
                         Case{"C:\\Py\\Lib", "C:/Py/Lib"}, Case{"/", "/"}}) {
        EXPECT_EQ(normalizeSandboxPath(c.in), c.out) << c.in;
    }
    SandboxPolicy policy;
    policy.libRoots = {"/opt/py"};
    // The root itself counts as inside, not only what lies below it.
    EXPECT_TRUE(policy.allowsPath("/opt/py"));
    EXPECT_TRUE(policy.allowsPath("/opt/py/lib/x.py"));
    // "/opt/python" begins with the same characters as "/opt/py" but is another directory, so a
    // root has to match up to a slash or the end of the path.
    EXPECT_FALSE(policy.allowsPath("/opt/python/x.py"));
    // The path is resolved before it is compared: this one becomes "/opt/secret", outside the
    // root.
    EXPECT_FALSE(policy.allowsPath("/opt/py/../secret"));
    // Without the leading slash the path is relative, which is refused even though the rest
    // matches the root.
    EXPECT_FALSE(policy.allowsPath("opt/py/x"));
}

}  // namespace

}  // namespace arvane::scripting::test
