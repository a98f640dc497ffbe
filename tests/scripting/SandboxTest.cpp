#include <gtest/gtest.h>

#include "scripting/SandboxAuditHook.h"
#include "scripting/ScriptEngineFixture.h"

namespace arvane::scripting::test {

namespace {

struct Escape {
    const char* code;
    // Start of the error text per level; empty: the code runs.
    const char* standard;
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
    {"import email.utils\nreturn 1",
     "ImportError: import of 'socket' is blocked by the Arvane script sandbox (not importable while a script runs)",
     ""},
    {"import xml.dom.minidom as m\nm.parse('/etc/hostname')\nreturn 1",
     "PermissionError: host action 'open' is blocked by the Arvane script sandbox", "ExpatError: "},
    {"import operator\noperator.attrgetter('__globals__')\nreturn 1",
     "SandboxViolation: access to attribute '__globals__' is blocked", ""},
    {"__builtins__['open']\nreturn 1", "SandboxViolation: use of '__builtins__' is blocked", "KeyError: 'open'"},
    {"return 1", "", ""},
};

class SandboxEscapeTest : public ScriptEngineFixture {};

TEST_F(SandboxEscapeTest, EveryAttemptIsRefusedWithItsExceptionAtEachLevel) {
    ASSERT_TRUE(engine->start());
    // Standard first: the hook refuses only a module's first load, and the
    // legacy pass loads socket through email.utils.
    for (const bool legacy : {false, true}) {
        engine->setLegacyImports(legacy);
        for (const auto& escape : kEscapes) {
            const std::string expected = legacy ? escape.legacy : escape.standard;
            const Evaluation e = evaluate(escape.code);
            if (expected.empty()) {
                EXPECT_TRUE(e.ok) << (legacy ? "legacy: " : "standard: ") << escape.code << " -> " << e.error;
                continue;
            }
            EXPECT_FALSE(e.ok) << escape.code;
            EXPECT_TRUE(e.error.starts_with(expected))
                << (legacy ? "legacy: " : "standard: ") << escape.code << "\n  got: " << e.error;
        }
    }
}

TEST_F(SandboxEscapeTest, SwitchedOffSandboxRunsPlainPython) {
    engine->setSandboxEnabled(false);
    ASSERT_TRUE(engine->start());
    const Evaluation e = evaluate("import os\nreturn os.path.basename('/a/b')");
    EXPECT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.result, R"("b")");
}

TEST_F(SandboxEscapeTest, LibrariesMayReadTheStandardLibraryButNotWriteIt) {
    ASSERT_TRUE(engine->start());
    // The parser gets the file (and fails on Python source), so the read passed the hook.
    const Evaluation read = evaluate("import json\nimport xml.dom.minidom as m\nm.parse(json.__file__)");
    EXPECT_TRUE(read.error.starts_with("ExpatError: ")) << read.error;
    const Evaluation write = evaluate("import json\nimport logging\nlogging.FileHandler(json.__file__ + '.log')");
    EXPECT_EQ(write.error, "PermissionError: host action 'open' is blocked by the Arvane script sandbox");
    const Evaluation listing = evaluate("import json\nimport glob");
    EXPECT_TRUE(listing.error.starts_with("ImportError: import of 'glob' is blocked")) << listing.error;
}

TEST(SandboxPolicyTest, PathsAreNormalisedAndConfinedToLibraryRoots) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case c : {Case{"/usr/lib/python3.11/../python3.11/./json/", "/usr/lib/python3.11/json"},
                         Case{"/../../etc", "/etc"}, Case{"relative/path", ""}, Case{"", ""},
                         Case{"C:\\Py\\Lib", "C:/Py/Lib"}, Case{"/", "/"}}) {
        EXPECT_EQ(normalizeSandboxPath(c.in), c.out) << c.in;
    }
    SandboxPolicy policy;
    policy.libRoots = {"/opt/py"};
    EXPECT_TRUE(policy.allowsPath("/opt/py"));
    EXPECT_TRUE(policy.allowsPath("/opt/py/lib/x.py"));
    EXPECT_FALSE(policy.allowsPath("/opt/python/x.py"));
    EXPECT_FALSE(policy.allowsPath("/opt/py/../secret"));
    EXPECT_FALSE(policy.allowsPath("opt/py/x"));
}

}  // namespace

}  // namespace arvane::scripting::test
