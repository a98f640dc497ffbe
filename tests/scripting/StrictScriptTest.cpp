/*
 * Runs Python source at the sandbox's strict level and checks the JSON result, the success flag
 * and the error text. Many tests go through the engine with strict(), which waits for the
 * callback's answer, and walk tables of scripts paired with a result or the start of an error.
 * Others drive ScriptSandbox, loadJsonText and ScriptWatchdog directly and hold the interpreter
 * lock while they touch Python objects. The engine has to be started before a strict run can give
 * a result, and a sandbox built here is released while that lock is still held.
 */
#include <gtest/gtest.h>

#include <pybind11/eval.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "scripting/JsonLoads.h"
#include "scripting/ScriptEngineFixture.h"
#include "scripting/ScriptSandbox.h"
#include "scripting/ScriptWatchdog.h"
#include "support/LogCapture.h"

namespace arvane::scripting::test {

namespace {

namespace py = pybind11;

// The common ending of the sandbox's refusals, after the words that name what was refused. It also
// follows the ImportError for a module that may not be imported.
constexpr const char* kBlocked = " is blocked by the Arvane script sandbox";

class StrictScriptTest : public ScriptEngineFixture {
protected:
    // Turns the callback into a return value. The promise is shared with the callback because this
    // function gives up after 30 seconds: an answer that comes later still finds a live promise to
    // set, though nobody reads it.
    Evaluation strict(const std::string& code, const std::string& params = "{}", StrictOptions options = {}) {
        auto promise = std::make_shared<std::promise<Evaluation>>();
        auto future = promise->get_future();
        engine->evaluateStrict(
            code, params, std::move(options),
            [promise](std::string result, bool ok, std::string error) {
                promise->set_value(Evaluation{std::move(result), ok, std::move(error)});
            },
            gatewayScriptCaller());
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer for: " << code;
            // The empty evaluation lets the test go on to its own comparisons after the failure
            // recorded above.
            return {};
        }
        return future.get();
    }

    // The callback refers to a promise on this stack. That holds because get() waits without a
    // time limit, so the function cannot return before the answer is set; strict() can, and needs
    // a shared one.
    std::pair<bool, std::string> check(const std::string& code) {
        std::promise<std::pair<bool, std::string>> promise;
        auto future = promise.get_future();
        engine->checkStrict(code, [&promise](bool ok, std::string error) { promise.set_value({ok, error}); });
        return future.get();
    }
};

struct StrictCase {
    const char* code;
    // The JSON result on success; otherwise the start of the error text.
    bool ok;
    // Compared whole when ok is true. JSON text keeps its quotes, so a Python string x is written
    // here as "\"x\"".
    std::string expected;
};

// Gives the full start of a refusal: refused("async code") is "SandboxViolation: async code is
// blocked by the Arvane script sandbox".
std::string refused(const std::string& what) { return "SandboxViolation: " + what + kBlocked; }

TEST_F(StrictScriptTest, ChecksBuiltinsAndModulesHoldAtTheStrictLevel) {
    ASSERT_TRUE(engine->start());
    // Strict holds even with the sandbox switched off for gateway scripts.
    engine->setSandboxEnabled(false);
    // The same forbidden thing is tried by several roads: '__class__' as a plain attribute, in a
    // format field and through operator.attrgetter. '__subcl' + 'asses__' never stands whole in
    // the source, yet the refusal names the joined attribute. Rows that succeed guard against
    // refusing too much, such as attributes set on self, setattr on the script's own class, or
    // format() as a method call.
    const StrictCase cases[] = {
        {"x = 1", false, "script did not set module-level 'result'"},
        {"import os\nresult = 1", false, "ImportError: import of 'os'" + std::string(kBlocked)},
        {"import json.decoder\nresult = 1", false, "ImportError: import of 'json.decoder'"},
        {"from collections.abc import Mapping\nresult = isinstance({}, Mapping)", true, "true"},
        {"import collections.abc\nresult = isinstance([], collections.abc.Sequence)", true, "true"},
        {"import time\nresult = hasattr(time, 'sleep')", true, "false"},
        {"import math, statistics\nresult = [math.floor(2.5), statistics.mean([1, 3])]", true, "[2, 2]"},
        {"result = {1, 2}", false, "TypeError: Object of type set is not JSON serializable"},
        {"result = '{0.real}'.format(3)", true, "\"3\""},
        {"result = '{0.__class__}'.format(3)", false, refused("a format string that reads the attribute '__class__'")},
        {"result = str.format('{0:{1.__doc__}}', 1, 2)", false,
         refused("a format string that reads the attribute '__doc__'")},
        {"f = 'x'.format\nresult = 1", false, refused("use of 'format' other than as a method call")},
        {"try:\n    result = 1\nexcept:\n    pass", false, refused("a bare except")},
        {"try:\n    result = 1\nexcept (ValueError, BaseException):\n    pass", false,
         refused("catching BaseException or a computed exception type")},
        {"try:\n    result = int('x')\nexcept ValueError as e:\n    result = 'caught'", true, "\"caught\""},
        {"class A:\n    def __init__(self):\n        self.v = 2\n    def __repr__(self):\n        return 'A'\n"
         "result = [A().v, repr(A())]",
         true, "[2, \"A\"]"},
        {"class A:\n    def __getattr__(self, n):\n        return 1\nresult = 1", false,
         refused("definition of '__getattr__'")},
        {"def _hidden():\n    return 1\nresult = 1", false, refused("definition of '_hidden'")},
        {"result = ().__class__", false, refused("access to attribute '__class__'")},
        {"result = getattr(object, '__subcl' + 'asses__')", false, refused("access to attribute '__subclasses__'")},
        {"result = getattr('x', 'for' + 'mat')('y')", false, refused("computed access to attribute 'format'")},
        {"import datetime\nsetattr(datetime.date, 'x', 1)\nresult = 1", false,
         refused("assignment to a module or library class")},
        {"class A:\n    pass\nsetattr(A, 'x', 1)\nresult = A.x", true, "1"},
        {"import json\njson.x = 1\nresult = 1", false, refused("assignment to an attribute of anything but self")},
        {"result = globals()", false, "NameError: name 'globals' is not defined"},
        {"result = vars()", false, "NameError: name 'vars' is not defined"},
        {"result = __import__('os')", false, refused("use of the name '__import__'")},
        {"import operator\nresult = operator.attrgetter('__class__')(1)", false,
         refused("access to attribute '__class__'")},
        {"async def f():\n    pass\nresult = 1", false, refused("async code")},
        {"def f():\n    global len\nresult = 1", false, refused("global 'len'")},
        {"from . import x\nresult = 1", false, refused("a relative import")},
        {"class M(type):\n    pass\nclass A(metaclass=M):\n    pass\nresult = 1", false, refused("a custom metaclass")},
        {"result = arvane", false, "NameError: name 'arvane' is not defined"},
        {"import random\nrandom.seed(7)\na = random.random()\nrandom.seed(7)\nresult = a == random.random()", true,
         "true"},
        {"class A:\n    def f(self):\n        return '{}-{}'.format(1, 2)\nresult = A().f()", true, "\"1-2\""},
    };
    for (const auto& c : cases) {
        const Evaluation e = strict(c.code);
        EXPECT_EQ(e.ok, c.ok) << c.code << "\n  error: " << e.error;
        // A success has to come with an empty error text, and a failure still hands back parseable
        // JSON, the text null.
        if (c.ok) {
            EXPECT_EQ(e.result, c.expected) << c.code;
            EXPECT_EQ(e.error, "");
        } else {
            EXPECT_EQ(e.result, "null") << c.code;
            EXPECT_TRUE(e.error.starts_with(c.expected)) << c.code << "\n  got: " << e.error;
        }
    }
}

// Whatever name an object is bound to, a strict script changes only what it
// made itself, and builds classes only from what a class body of its own
// could hold: every road that builds a class from a namespace or a list of
// names is checked alike.
TEST_F(StrictScriptTest, OnlyWhatTheScriptMadeChangesAndEveryClassBodyIsChecked) {
    ASSERT_TRUE(engine->start());
    // Binding a library object to the name self gets past the rule that attributes are assigned
    // only on self, so these rows show that the object itself is examined too. Where the script
    // owns the target the store works: self.n += 2 on class A makes A.n 2, and 1 + 2 stored on its
    // instance gives 3. In the enum row 'A B' is numbered from 1, so E.B.value is 2.
    const StrictCase cases[] = {
        // Attribute stores and deletions, by name `self` or by setattr.
        {"import json\nself = json.JSONEncoder\ndef encode(me, o):\n    return '1'\nself.encode = encode\nresult = 1",
         false, refused("assignment to a module or library class")},
        {"import json\nself = json.JSONEncoder()\nself.indent = 4\nresult = 1", false,
         refused("assignment to an object the script did not make")},
        {"import json\nsetattr(json.JSONEncoder(), 'indent', 4)\nresult = 1", false,
         refused("assignment to an object the script did not make")},
        {"import json\nself = json.JSONEncoder\ndel self.encode\nresult = 1", false,
         refused("deletion from a module or library class")},
        {"import functools, json\nclass E:\n    def encode(me, o):\n        return '1'\n"
         "functools.update_wrapper(json.JSONEncoder, E, assigned=('encode',), updated=())\nresult = 1",
         false, refused("update_wrapper() of other attributes")},
        {"import functools, json\ndef f():\n    pass\nfunctools.update_wrapper(json.dumps, f)\nresult = 1", false,
         refused("assignment to an object the script did not make")},
        {"class A:\n    n = 0\nself = A\nself.n += 2\na = A()\nself = a\nself.m, self.k = 1, 2\n"
         "result = [A.n, a.m + a.k]",
         true, "[2, 3]"},
        {"import dataclasses\n@dataclasses.dataclass\nclass P:\n    x: int\n    y: int = 0\n"
         "    def __post_init__(self):\n        self.y = self.x * 2\nresult = P(3).y",
         true, "6"},
        {"import json\nclass E(json.JSONEncoder):\n    def __init__(self):\n        self.mine = 1\nresult = E().mine",
         true, "1"},
        {"import functools\ndef deco(f):\n    @functools.wraps(f)\n    def w(*a):\n        return f(*a)\n    return w\n"
         "@deco\ndef g(x):\n    return x + 1\nresult = [g(1), g.__name__]",
         true, "[2, \"g\"]"},
        // Classes built from a namespace or a list of names.
        {"def f(me):\n    pass\nX = type('X', (), {'__del__': f})\nresult = 1", false,
         refused("the class attribute '__del__'")},
        {"X = type('X', (), {'a': 1, '__init__': lambda self: None})\nresult = [X.a, isinstance(X, type), "
         "type(X) is type, type(1) is int, type(X()) is X, type.__name__]",
         true, "[1, true, true, true, true, \"type\"]"},
        {"import collections.abc\nM = type(collections.abc.Mapping)\nX = M('X', (), {'__del__': 1})\nresult = 1", false,
         refused("the class attribute '__del__'")},
        {"import typing\nT = typing.get_origin(typing.Type[int])\nX = T('X', (), {'__init_subclass__': 1})\nresult = 1",
         false, refused("the class attribute '__init_subclass__'")},
        {"import typing\nclass M(typing.Type):\n    pass\nresult = 1", false, refused("a custom metaclass")},
        {"import enum\nE = enum.Enum('E', {'__del__': 1, 'A': 2})\nresult = 1", false,
         refused("the member name '__del__'")},
        {"import enum\nE = enum.Enum('E', [('_missing_', 1)])\nresult = 1", false,
         refused("the member name '_missing_'")},
        {"import enum\nX = enum.EnumType('X', (), {'__del__': 1}, **{'_simple': True})\nresult = 1", false,
         refused("the class attribute '__del__'")},
        {"import enum\nclass C(enum.Enum):\n    RED = 1\nE = enum.Enum('E', 'A B')\n"
         "result = [C.RED.name, C(1).name, E.B.value, isinstance(C.RED, enum.Enum)]",
         true, "[\"RED\", \"RED\", 2, true]"},
        {"import enum\nresult = hasattr(enum, 'global_enum')", true, "false"},
        {"import dataclasses\nD = dataclasses.make_dataclass('D', ['a'], namespace={'__del__': 1})\nresult = 1", false,
         refused("the class attribute '__del__'")},
        {"import dataclasses\nD = dataclasses.make_dataclass('D', [('__eq__', int)])\nresult = 1", false,
         refused("the member name '__eq__'")},
        {"import dataclasses\nD = dataclasses.make_dataclass('D', ['a', ('b', int, dataclasses.field(default=2))])\n"
         "result = repr(D(1))",
         true, "\"D(a=1, b=2)\""},
        // Class patterns read attributes, and are checked as attribute reads are.
        {"def g():\n    yield 1\nmatch g():\n    case object(gi_frame=f):\n        result = 1", false,
         refused("access to attribute 'gi_frame'")},
        {"match 1:\n    case object(f_back=b, f_globals=g):\n        result = 1", false,
         refused("access to attribute 'f_back'")},
        {"match 'x':\n    case str(format=f):\n        result = 1", false, refused("access to attribute 'format'")},
        {"match 3:\n    case int(real=r):\n        result = r", true, "3"},
    };
    for (const auto& c : cases) {
        const Evaluation e = strict(c.code);
        EXPECT_EQ(e.ok, c.ok) << c.code << "\n  error: " << e.error;
        if (c.ok) {
            EXPECT_EQ(e.result, c.expected) << c.code;
        } else {
            // Only the start is compared, so a position after the message does not matter.
            EXPECT_TRUE(e.error.starts_with(c.expected)) << c.code << "\n  got: " << e.error;
        }
    }
}

// What a run leaves behind (a suspended generator in its globals, or in a
// reference cycle) ends inside the run, at Strict: its last code cannot reach
// what Strict refuses, here a project function.
TEST_F(StrictScriptTest, WhatARunLeavesBehindEndsAtTheStrictLevel) {
    // mark() writes its argument to a tag, so the tag shows whether a leftover generator reached
    // the function and from which case.
    engine->setProjectScripts(
        {core::ProjectScript{"tools", "def mark(how):\n    arvane.write_tag('[DEFAULT]Text', how)\n"}});
    ASSERT_TRUE(engine->start());
    StrictOptions options;
    // Makes the name arvane visible to the strict script, which the generator's default argument
    // needs.
    options.exposeModule = true;
    // The project script is bound when the generator is made: the globals
    // are gone by the time it ends.
    const std::string leaver =
        "def g(how, tools=arvane.custom.tools):\n    try:\n        yield 1\n    finally:\n        tools.mark(how)\n";
    // how labels the case and is also the text its generator tries to write.
    struct Case {
        const char* how;
        std::string code;
    };
    // next() stops each generator at its yield, inside the try, so the finally block has still to
    // run when the script's last line is done. A generator held only by the globals ends when they
    // are dropped; one in a reference cycle ends only when the cycle collector finds it.
    const Case cases[] = {
        {"in globals", leaver + "kept = g('in globals')\nnext(kept)\nresult = 1"},
        {"in a cycle", leaver + "class Box:\n    pass\nbox = Box()\nself = box\nself.me = box\n"
                                "self.gen = g('in a cycle')\nnext(box.gen)\nresult = 1"},
        // Collections during the run move the cycle out of the youngest
        // generation before the run ends.
        {"in an older generation", leaver + "class Box:\n    pass\nbox = Box()\nself = box\nself.me = box\n"
                                            "self.gen = g('in an older generation')\nnext(box.gen)\n"
                                            "churn = [[] for _ in range(5000)]\nresult = 1"},
    };
    for (const auto& c : cases) {
        const Evaluation e = strict(c.code, "{}", options);
        // The run itself succeeds: what its leftover generator meets while ending does not become
        // the run's error.
        EXPECT_TRUE(e.ok) << c.how << ": " << e.error;
    }
    // Whatever is still waiting to be collected is collected now, outside any run.
    engine->setSandboxEnabled(false);
    // Forces a full collection from an ordinary binding. A generator that had outlived its strict
    // run would end here, outside Strict, and could write the tag.
    EXPECT_TRUE(evaluate("import gc\ngc.collect()\nreturn 1").ok);
    // One of the how texts here would mean that a finally block had reached mark().
    EXPECT_EQ(value("[DEFAULT]Text"), core::TagValue(std::string("idle")));
    // The same function is reached from a binding, so the check above can fail.
    EXPECT_TRUE(evaluate("arvane.custom.tools.mark('binding')\nreturn 1").ok);
    EXPECT_EQ(value("[DEFAULT]Text"), core::TagValue(std::string("binding")));
}

// A strict text's code is compiled once and kept while the text is among
// the last few run; an edited text is another text, and what no longer runs
// is let go.
TEST_F(StrictScriptTest, CodeIsKeptPerTextAndLetGoOnceOtherTextsRun) {
    ASSERT_TRUE(engine->start());
    // A sandbox of the test's own, so the kept code objects can be compared by identity, which the
    // engine does not show.
    ScriptSandbox sandbox;
    {
        // Declared first in the block and so released last, after the Python objects below have
        // dropped their references.
        py::gil_scoped_acquire gil;
        // A weak reference tells whether a code object still exists without keeping it alive.
        const py::object weakref = py::module_::import("weakref").attr("ref");
        py::object first = sandbox.strictCode("result = 1");
        // Equal code would not be enough here: the very same object shows that the second request
        // did not compile again.
        EXPECT_TRUE(sandbox.strictCode("result = 1").is(first));
        const py::object edited = sandbox.strictCode("result = 2");
        EXPECT_FALSE(edited.is(first));
        const py::object firstKept = weakref(first);
        // Drops the test's own strong reference, so from here the code lives only if the sandbox
        // keeps it.
        first = py::object();
        EXPECT_FALSE(firstKept().is_none()) << "the code went while its text was still among the last run";
        // A text that does not compile is refused each time and never kept.
        for (int i = 0; i < 2; ++i) {
            EXPECT_THROW(sandbox.strictCode("def _hidden():\n    return 1\nresult = 1"), py::error_already_set);
        }
        // Eight further texts, "result = 10" to "result = 17", are enough to push the first one
        // out. Their code is not held here, so nothing but the sandbox decides what stays.
        for (int i = 0; i < 8; ++i) sandbox.strictCode("result = " + std::to_string(10 + i));
        EXPECT_TRUE(firstKept().is_none()) << "the code of a text no longer run was kept";
        // The sandbox object outlives this block, so it has to give up its Python references now,
        // while the lock is held.
        sandbox.release();
    }
    // Through the engine, an edited text answers with its own code.
    for (const char* code : {"result = 'a'", "result = 'b'", "result = 'a'"}) {
        // Character 10 of the source is the letter between the quotes, so "result = 'a'" must
        // answer "\"a\"". The third run returns to the first text after another one has run.
        EXPECT_EQ(strict(code).result, std::string("\"") + code[10] + "\"");
    }
}

// A text's runs share its builtins, module proxies and prepared globals, one
// run at a time: whatever a run does to them, the next run of the same text
// sees them as a first run would. Each text runs once with "first" set, where
// it tries to change what it shares, then again without it.
TEST_F(StrictScriptTest, ARunCannotChangeWhatTheNextRunOfItsTextSees) {
    ASSERT_TRUE(engine->start());
    // firstOk and first describe the run that tries the change, second what each later run of the
    // same text has to answer.
    struct Case {
        const char* what;
        std::string code;
        // The first run's result, or the start of its error text.
        bool firstOk;
        std::string first;
        std::string second;
    };
    const std::string wrapped = "a b";
    // Each script reads what it tried to change, so a leftover shows in the result. The rebound
    // len gives 99 in the first run and 2 afterwards. 'kept' is looked up before it is bound, so
    // even the first run says false, and true later would mean a global survived. The default list
    // counts two calls in the first run and one later, because each run executes the def again.
    const Case cases[] = {
        {"a builtin's name bound in the run", "if params.get('first'):\n    len = lambda x: 99\nresult = len([1, 2])",
         true, "99", "2"},
        {"a global left in the prepared globals", "result = 'kept' in dir()\nkept = 1", true, "false", "false"},
        {"the names a run starts with", "result = dir()", true, R"(["__builtins__", "__name__", "params"])",
         R"(["__builtins__", "__name__", "params"])"},
        {"more names than the prepared globals have room for",
         "if params.get('first'):\n    a = b = c = d = e = f = g = h = 1\nresult = dir()", true,
         R"(["__builtins__", "__name__", "a", "b", "c", "d", "e", "f", "g", "h", "params"])",
         R"(["__builtins__", "__name__", "params"])"},
        {"an attribute stored on a module proxy",
         "import math\nif params.get('first'):\n    self = math\n    self.floor = lambda x: 99\nresult = math.floor(2.5)",
         false, refused("assignment to a module or library class"), "2"},
        {"an attribute set on a module proxy by setattr",
         "import math\nif params.get('first'):\n    setattr(math, 'pi', 3)\nresult = math.pi > 3.14", false,
         refused("assignment to a module or library class"), "true"},
        {"an attribute deleted from a module proxy",
         "import math\nif params.get('first'):\n    self = math\n    del self.floor\nresult = math.floor(2.5)", false,
         refused("deletion from a module or library class"), "2"},
        {"a module's set filled",
         "import hashlib\nif params.get('first'):\n    hashlib.algorithms_available.add('x')\n"
         "result = 'x' in hashlib.algorithms_available",
         false, "AttributeError: 'frozenset' object has no attribute 'add'", "false"},
        {"a module's list extended",
         "import typing\nif params.get('first'):\n    typing.EXCLUDED_ATTRIBUTES.append('x')\n"
         "result = 'x' in typing.EXCLUDED_ATTRIBUTES",
         false, "AttributeError: 'tuple' object has no attribute 'append'", "false"},
        {"a module's table filled",
         "import copy\nif params.get('first'):\n    copy.dispatch_table[list] = len\n"
         "result = copy.copy([1])",
         false, "TypeError: 'mappingproxy' object does not support item assignment", "[1]"},
        {"a library class's table filled",
         "import textwrap\nif params.get('first'):\n    textwrap.TextWrapper.unicode_whitespace_trans[32] = 88\n"
         "result = textwrap.fill('" +
             wrapped + "')",
         false, "TypeError: 'mappingproxy' object does not support item assignment", "\"" + wrapped + "\""},
        {"a mutable default of the run's own function",
         "def count(seen=[]):\n    seen.append(1)\n    return len(seen)\nif params.get('first'):\n    count()\n"
         "result = count()",
         true, "2", "1"},
    };
    for (const auto& c : cases) {
        // Only this run gets "first"; the later ones have empty params, where params.get('first')
        // is None and the change is skipped.
        const Evaluation first = strict(c.code, R"({"first": true})");
        EXPECT_EQ(first.ok, c.firstOk) << c.what << "\n  error: " << first.error;
        if (c.firstOk) {
            EXPECT_EQ(first.result, c.first) << c.what;
        } else {
            EXPECT_TRUE(first.error.starts_with(c.first)) << c.what << "\n  got: " << first.error;
        }
        // Repeated, so that a change which surfaces only at a later reuse of the shared objects is
        // seen as well.
        for (int i = 0; i < 3; ++i) {
            const Evaluation again = strict(c.code);
            EXPECT_TRUE(again.ok) << c.what << ": " << again.error;
            EXPECT_EQ(again.result, c.second) << c.what;
        }
    }

    // A run that seeds the random module leaves its seed to no later run:
    // each run draws from a generator of its own.
    const std::string drawn = strict("import random\nrandom.seed(7)\nresult = random.random()").result;
    const std::string seeding = "import random\nif params.get('first'):\n    random.seed(7)\nresult = random.random()";
    EXPECT_EQ(strict(seeding, R"({"first": true})").result, drawn);
    for (int i = 0; i < 3; ++i) EXPECT_NE(strict(seeding).result, drawn);
}

// Nothing a strict script reaches in a module it may import is a container
// it could fill for a later run, or for the gateway's own code, to find: not
// the module's own values, nor the attributes of its classes.
TEST_F(StrictScriptTest, NoModuleAStrictScriptImportsHoldsAContainerItCouldFill) {
    ASSERT_TRUE(engine->start());
    // The allowed names joined by ", ", which serves both as the list of one import statement and
    // as the input split again below.
    std::string modules;
    {
        // Built only to read the sandbox's own tables of allowed names, so a module added there is
        // walked without a change here.
        ScriptSandbox sandbox;
        py::gil_scoped_acquire gil;
        py::dict ns = sandbox.runtimeNamespace();
        for (const auto name : ns["STRICT_MODULES"])
            modules += (modules.empty() ? "" : ", ") + name.cast<std::string>();
        for (const auto name : ns["STRICT_SUBMODULES"]) modules += ", " + name.cast<std::string>();
        // Done inside the block because gil is destroyed before sandbox is, and the Python
        // references have to go while the lock is held.
        sandbox.release();
    }
    // Each module reached by its own import, walked the way a script can.
    std::string walk = "import " + modules +
                       "\nmutable = (list, dict, set, bytearray)\nfound = []\n"
                       "def look(where, value):\n"
                       "    if isinstance(value, mutable):\n"
                       "        found.append(where)\n"
                       "def read(obj, name):\n"
                       "    try:\n"
                       "        return getattr(obj, name)\n"
                       "    except (SandboxViolation, AttributeError):\n"
                       "        return None\n"
                       "def walk(label, module):\n"
                       "    for name in dir(module):\n"
                       "        value = read(module, name)\n"
                       "        look(label + '.' + name, value)\n"
                       "        if isinstance(value, type):\n"
                       "            for member in dir(value):\n"
                       "                look(label + '.' + name + '.' + member, read(value, member))\n";
    // Splits the list again and adds one walk() call for each name. For "a, b.c" the comma at 1
    // gives "a" and moves at to 3; no further comma is found, so the rest, "b.c", is the last name
    // and at moves to the end. A dotted name works as the argument too, since the import binds its
    // parent.
    std::size_t at = 0;
    while (at < modules.size()) {
        const std::size_t comma = modules.find(", ", at);
        const std::string name = modules.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        walk += "walk('" + name + "', " + name + ")\n";
        at = comma == std::string::npos ? modules.size() : comma + 2;
    }
    walk += "result = found";
    // The walk runs as a strict script itself, so it sees what such a script can see. An attribute
    // it may not read, or that is absent, comes back from read() as None and is not counted.
    const Evaluation e = strict(walk);
    EXPECT_TRUE(e.ok) << e.error;
    // found holds dotted paths, so a failure prints exactly which attributes are mutable.
    EXPECT_EQ(e.result, "[]");
}

// A text's furniture serves its next run only when nothing of the last run
// holds it and its builtins are as they were made; another text never gets it.
TEST_F(StrictScriptTest, FurnitureIsLentPerTextAndTakenBackOnlyAtRest) {
    ASSERT_TRUE(engine->start());
    // Used directly because the engine does not show which set of builtins a run was lent.
    ScriptSandbox sandbox;
    {
        py::gil_scoped_acquire gil;
        const std::string text = "result = 1";
        sandbox.strictCode(text);
        sandbox.strictCode("result = 2");
        auto lend = [&](const std::string& source) { return sandbox.lendStrictFurniture(source); };

        ScriptSandbox::StrictFurniture furniture = lend(text);
        // This second reference stands for something a run left behind that still holds its
        // builtins.
        const py::object builtins = furniture.builtins;
        EXPECT_FALSE(ScriptSandbox::atRest(furniture)) << "a reference held here is not at rest";
        sandbox.giveBackStrictFurniture(text, std::move(furniture));
        // builtins keeps the old object alive during the comparison, so a new object cannot appear
        // at its address and pass for it.
        EXPECT_FALSE(lend(text).builtins.is(builtins)) << "furniture still held by someone was lent again";

        furniture = lend(text);
        // A raw pointer adds no reference, so the furniture stays at rest. Only the address is
        // compared later; nothing is read through it.
        const PyObject* unheld = furniture.builtins.ptr();
        EXPECT_TRUE(ScriptSandbox::atRest(furniture));
        sandbox.giveBackStrictFurniture(text, std::move(furniture));
        // Overwrites the moved-from variable with the other text's furniture while the first set
        // is back with the sandbox.
        furniture = lend("result = 2");
        EXPECT_NE(furniture.builtins.ptr(), unheld) << "another text was lent this text's furniture";
        furniture = lend(text);
        EXPECT_EQ(furniture.builtins.ptr(), unheld) << "furniture at rest was not lent again";

        // Builtins changed in any way are let go, whoever holds them.
        py::dict(furniture.builtins)["len"] = py::none();
        // The temporary dict that made the change is already gone, so it is the changed content,
        // not an extra reference, that makes this false.
        EXPECT_FALSE(ScriptSandbox::atRest(furniture));
        sandbox.giveBackStrictFurniture(text, std::move(furniture));
        furniture = lend(text);
        EXPECT_NE(furniture.builtins.ptr(), unheld);
        // The next borrower gets a working len, not the None stored above.
        EXPECT_FALSE(py::dict(furniture.builtins)["len"].is_none());
        // Gives up the set still on loan before the sandbox releases its own references.
        furniture = {};
        sandbox.release();
    }
    // Through the engine: a function the run leaves in a cycle holds its
    // builtins until collected, and the next run still starts clean.
    const std::string leaver =
        "class Box:\n    pass\nbox = Box()\nself = box\nself.me = box\nself.f = lambda: len\nresult = len([1])";
    // The lambda refers to the run's globals, and box refers to itself, so the cycle outlives the
    // script's last line. Each repeat still has to find a working len.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(strict(leaver).result, "1");
}

// Covers what goes into a strict run and what comes out: params, the result's JSON, the handler
// form and the time limit.
TEST_F(StrictScriptTest, ParamsHandlerAndTimeLimit) {
    ASSERT_TRUE(engine->start());
    // Params read as json.loads reads them (anything it refuses is {}), the
    // result written as json.dumps writes it.
    const std::pair<std::string, std::string> echoed[] = {
        {"", "{}"},
        {"not json", "{}"},
        {"[1,2]", "[1, 2]"},
        {" \t\r\n{\"b\": 1, \"a\": [true, null]}\n ", R"({"b": 1, "a": [true, null]})"},
        {"{} {}", "{}"},
        {"[1] x", "{}"},
        {"\xef\xbb\xbf[1]", "{}"},
        {"\"caf\xc3\xa9\"", R"("caf\u00e9")"},
        {"\"\xff\"", "{}"},
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {"[NaN, -Infinity, 1e400, 0.1, 2.50]", "[NaN, -Infinity, Infinity, 0.1, 2.5]"},
        {"-7", "-7"},
        {"false", "false"},
    };
    // Bad input does not fail the run. Text after the value, a leading byte order mark or an
    // invalid UTF-8 byte turns the whole of params into {}. Numbers keep Python's meaning: the
    // 30-digit integer stays exact, 1e400 overflows to Infinity, and 2.50 is written back as 2.5.
    for (const auto& [params, result] : echoed) {
        const Evaluation e = strict("result = params", params);
        EXPECT_TRUE(e.ok) << params << ": " << e.error;
        EXPECT_EQ(e.result, result) << params;
    }
    // Tuples become arrays, the keys 1 and None become "1" and "null", and characters outside
    // ASCII are escaped, as json.dumps does by default. NaN is written bare.
    const std::pair<const char*, const char*> written[] = {
        {"result = 'x\\n\\u20ac'", R"("x\n\u20ac")"},
        {"result = 1.5", "1.5"},
        {"result = float('nan')", "NaN"},
        {"result = (1, {'k': 2})", R"([1, {"k": 2}])"},
        {"result = {1: 'a', None: 2}", R"({"1": "a", "null": 2})"},
    };
    for (const auto& [code, result] : written) EXPECT_EQ(strict(code).result, result) << code;
    // A list that contains itself is an ordinary error of the run, with no endless recursion. The
    // check after it uses one object twice, which is no cycle and has to be accepted.
    EXPECT_EQ(strict("a = []\na.append(a)\nresult = a").error, "ValueError: Circular reference detected");
    // An encoding that failed half-way leaves nothing for the next one.
    EXPECT_EQ(strict("a = {}\nresult = [a, a]").result, "[{}, {}]");

    StrictOptions handled;
    // With a handler named, the answer is what that function returns and the module-level result
    // is ignored. args is the parsed params, so 41 + 1 gives 42. No facade was set, so the second
    // argument is None and is written as null.
    handled.handler = "handle";
    const Evaluation e = strict(
        "result = 'module'\ndef handle(args, arvane):\n    return {'n': args['n'] + 1, "
        "'facade': arvane}",
        R"({"n":41})", handled);
    EXPECT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.result, R"({"n": 42, "facade": null})");
    // Defining some other function is not enough; the error tells the author the name and
    // parameters expected.
    EXPECT_EQ(strict("def other(a, b):\n    return 1", "{}", handled).error,
              "RuntimeError: the handler must define handle(args, arvane)");

    StrictOptions limited;
    // The loop never ends by itself, so only the limit can finish this run.
    limited.timeoutMs = 300;
    const auto started = std::chrono::steady_clock::now();
    const Evaluation looped = strict("while True:\n    pass", "{}", limited);
    EXPECT_EQ(looped.error, "Timeout: script exceeded 300 ms and was interrupted");
    // A loose upper bound that allows for a slow machine but stays well under the 30 seconds
    // strict() waits.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // The interrupted worker serves the next run cleanly.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(strict("result = 1").ok);
}

// The sandbox is built at the first run that needs it, and is the gateway's
// own code: a run's short limit may end the run, never the build under it.
TEST_F(StrictScriptTest, TheFirstRunsShortLimitNeverCutsTheSandboxBuildShort) {
    ASSERT_TRUE(engine->start());
    // Starts listening before the first strict run, since that run is the one that builds the
    // sandbox.
    kordo::testsupport::LogCapture log;
    StrictOptions brief;
    // Short enough that the limit can pass while the sandbox is still being built.
    brief.timeoutMs = 5;
    const Evaluation first = strict("result = 1", "{}", brief);
    // Either outcome is allowed, as a fast machine may finish within 5 ms. If the run does fail,
    // the timeout must be the reason, not a broken sandbox.
    if (!first.ok) {
        EXPECT_EQ(first.error, "Timeout: script exceeded 5 ms and was interrupted");
    }
    EXPECT_EQ(log.count("Failed to build the script sandbox runtime"), 0u) << testing::PrintToString(log.lines());
    // With the default limit the sandbox has to be complete and usable.
    EXPECT_TRUE(strict("result = 1").ok);
}

// The params reader beside json.loads itself, on texts made to reach every
// corner of the grammar (escapes, surrogates, numbers of every form, broken
// UTF-8, nesting) and on the same texts broken at random: the same values of
// the same types, keys in the same order, the same refusals.
TEST_F(StrictScriptTest, ParamsAreReadAsJsonLoadsReadsThem) {
    ASSERT_TRUE(engine->start());
    // The generated texts come from a fixed seed, so a failing one comes back on the next run.
    // same() compares types first, because in Python True == 1 == 1.0; floats by repr, which tells
    // -0.0 from 0.0; NaN by identity, since NaN never equals itself; and dicts by their key lists,
    // so order counts. The digit strings of 4300 and 4301 stand on either side of Python's default
    // limit for turning text into an int.
    constexpr const char* kTexts = R"PY(
import json
import random

REFUSED = object()

def reference(raw):
    try:
        return json.loads(raw.decode("utf-8"))
    except Exception:
        return REFUSED

def same(a, b):
    if type(a) is not type(b):
        return False
    if type(a) is dict:
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if type(a) is list:
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if type(a) is float:
        return a is b if a != a else repr(a) == repr(b)
    return a == b

texts = [s.encode("utf-8", "surrogatepass") if isinstance(s, str) else s for s in [
    "", " ", "1.", "01", "-", "-a", "1e", "1e+", "1E-", ".5", "+1", "[1,]", "[,1]", "{\"a\":1,}", "{\"a\" 1}",
    "{1:2}", "{\"a\"}", "\"\t\"", "\"\\x\"", "\"\\u12\"", "\"\\u12g4\"", "\"\\", "\"abc", "[1] x", "{} {}",
    "nul", "Infinit", "-Inf", "-Infinity", "NaN", "NaNx", "[NaN,Infinity,-Infinity]", "tru", "true false",
    b"\xef\xbb\xbf[1]", b"\"\xed\xa0\x80\"", b"\"\xc0\xaf\"", b"\"\xf4\x90\x80\x80\"", b"\"\xe0\x80\xaf\"",
    b"\"\xf0\x8f\xbf\xbf\"", b"\"\xc3\"", b"\"\xff\"", b"\"caf\xc3\xa9\"", b"\"\xf0\x9f\x98\x80\\n\"",
    b"\"\x00\"", b"[1]\x00", b" \t\r\n[1] \n", b"\x0b[1]", "\"\\ud800\"", "\"\\udc00\\ud800\"",
    "\"\\ud83d\\ude00\"", "\"\\uD83D\\uDE00x\"", "\"\\ud800\\u0041\"", "\"\\ud800\\n\"", "\"\\ud800\\uzzzz\"",
    "\"\\ud800\\ud800\\udc00\"", "\"\\u0000\\u001f\\u007f\"", "\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"", "\"\x7f\"",
    "1" * 4300, "1" * 4301, "-" + "9" * 19, "123456789012345678", "-123456789012345678", "1234567890123456789",
    "-0", "-0.0", "0.0", "1e400", "-1e400", "1e-400", "4.9e-324", "2.2250738585072014e-308", "0.1",
    "3.141592653589793238462643383279", "1.7976931348623157e308", "1.7976931348623159e308", "1E+2", "2e-3",
    "[" * 200 + "]" * 200, "[" * 5000 + "]" * 5000, "{\"a\":" * 200 + "1" + "}" * 200,
    "{\"a\":1,\"b\":2,\"a\":3}", "[{\"k\":1},{\"k\":2}]", "{\"\\u0061\":1,\"a\":2}", "{\"\":{}}", "[[],{}]",
]]

rng = random.Random(20261228)
CHARS = ["a", "Z", " ", "/", "\x7f", "\u00e9", "\u20ac", "\U0001f600", "\\\"", "\\\\", "\\/", "\\b", "\\f",
         "\\n", "\\r", "\\t", "\\u00e9", "\\u20AC", "\\ud83d\\ude00", "\\ud800", "\\udc00", "\\uD800\\u0041"]
NUMBERS = ["0", "-0", "7", "-12", "123456789012345678", "1234567890123456789", "-99999999999999999999999",
           "0.5", "-2.50", "1e5", "1E+2", "2e-3", "1.5e308", "1e400", "4.9e-324", "0.1", "100.0001e-2"]
WORDS = ["null", "true", "false", "NaN", "Infinity", "-Infinity"]
SPACE = ["", "", "", " ", "\n", "\t", "\r\n  "]

def string():
    return "\"" + "".join(rng.choice(CHARS) for _ in range(rng.randint(0, 5))) + "\""

def value(depth):
    kind = rng.randint(0, 5 if depth < 4 else 2)
    if kind == 0:
        return rng.choice(NUMBERS)
    if kind == 1:
        return rng.choice(WORDS)
    if kind == 2:
        return string()
    w = lambda: rng.choice(SPACE)
    if kind == 3:
        return "[" + w() + ("," + w()).join(value(depth + 1) + w() for _ in range(rng.randint(0, 4))) + "]"
    keys = [string() for _ in range(3)]
    return "{" + w() + ("," + w()).join(rng.choice(keys) + w() + ":" + w() + value(depth + 1) + w()
                                        for _ in range(rng.randint(0, 4))) + "}"

BREAKS = [b"\"", b"\\", b",", b":", b"{", b"}", b"[", b"]", b" ", b"\x00", b"\x1f", b"\xff", b"\xc3",
          b"\xed\xa0\x80", b"e", b"-", b".", b"0", b"u", b"n"]
for _ in range(6000):
    raw = (rng.choice(SPACE) + value(0) + rng.choice(SPACE)).encode("utf-8", "surrogatepass")
    texts.append(raw)
    for _ in range(rng.randint(1, 3)):
        at = rng.randint(0, len(raw))
        how = rng.randint(0, 3)
        if how == 0:
            raw = raw[:at] + raw[at + 1:]
        elif how == 1:
            raw = raw[:at] + rng.choice(BREAKS) + raw[at:]
        elif how == 2:
            raw = raw[:at] + rng.choice(BREAKS) + raw[at + 1:]
        else:
            raw = raw[:at]
    texts.append(raw)

# Numbers of every length and exponent, around where float() must round and
# where it overflows or underflows.
for _ in range(3000):
    whole = rng.choice(["0", str(rng.randint(1, 9)) + "".join(rng.choice("0123456789")
                                                              for _ in range(rng.randint(0, 20)))])
    number = ("-" if rng.random() < 0.3 else "") + whole
    if rng.random() < 0.8:
        number += "." + "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 22)))
    if rng.random() < 0.5:
        number += rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randint(0, 340))
    texts.append(number.encode("ascii"))

# Short decimals, read without a library call while the digits fit 2**53 and
# the power of ten 22 either way, and the edges of that: mantissas at 2**53
# and past it, 19 and 20 digits, powers of ten from 25 down to -45.
for _ in range(4000):
    mantissa = rng.choice([rng.randint(0, 10 ** rng.randint(1, 17)), 2 ** 53 + rng.randint(-2, 2),
                           10 ** 19 - rng.randint(1, 9), 10 ** 19 + rng.randint(0, 9)])
    digits = str(mantissa)
    cut = rng.randint(0, len(digits) - 1)
    number = ("-" if rng.random() < 0.3 else "") + (digits[:cut].lstrip("0") or "0") + "." + digits[cut:]
    if rng.random() < 0.6:
        number += rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randint(0, 25))
    texts.append(number.encode("ascii"))
)PY";
    ScriptSandbox sandbox;
    {
        py::gil_scoped_acquire gil;
        py::dict ns;
        // Code run by exec needs a __builtins__ entry in its namespace; this is the real module,
        // not the sandbox's reduced set.
        ns["__builtins__"] = py::module_::import("builtins");
        py::exec(kTexts, ns);
        // The special number objects the sandbox hands to the reader, so the objects used here are
        // the ones real runs use.
        const JsonConstants& constants = sandbox.strictParts().constants;
        const py::object refused = ns["REFUSED"];
        const py::object reference = ns["reference"];
        const py::object same = ns["same"];
        for (const auto text : ns["texts"]) {
            const std::string raw = text.cast<std::string>();
            const py::object ours = loadJsonText(raw, constants);
            // A refusal is an empty object without a pending Python error. An error left set would
            // surface in the next Python call, here reference(), and be blamed on the wrong text.
            EXPECT_EQ(PyErr_Occurred(), nullptr);
            const py::object expected = reference(text);
            // Some of the texts run to 10,000 characters, so the message keeps only the first 120
            // of their repr.
            const std::string shown = py::repr(text).cast<std::string>().substr(0, 120);
            // REFUSED is a private object, so it cannot be mistaken for a parsed value such as
            // null, which comes back as None.
            if (expected.is(refused)) {
                EXPECT_FALSE(ours) << "read what json.loads refuses: " << shown;
                continue;
            }
            // Has to stop the test, because same() below cannot be called with an empty object.
            ASSERT_TRUE(ours) << "refused what json.loads reads: " << shown;
            EXPECT_TRUE(same(ours, expected).cast<bool>())
                << shown << " read as " << py::repr(ours).cast<std::string>();
        }
        // Equal keys of one text are one object; the constants are the decoder's own.
        const py::object keys = loadJsonText(R"([{"k": 1}, {"k": 2}, NaN])", constants);
        ASSERT_TRUE(keys);
        const py::list items = keys;
        // A list made from a dict holds its keys, so element 0 is the key object "k" itself.
        const py::object firstKey = py::list(items[0])[0];
        const py::object secondKey = py::list(items[1])[0];
        EXPECT_TRUE(firstKey.is(secondKey));
        const py::object nan = items[2];
        // Identity, not equality, is what same() relies on for NaN above.
        EXPECT_TRUE(nan.is(reference(py::bytes("NaN"))));
        // So are they past the first few keys of a text.
        std::string many;
        // Builds one object with the twelve keys "k0" to "k11"; the first step writes the opening
        // brace and the others a comma.
        for (int i = 0; i < 12; ++i) many += (i ? ",\"k" : "{\"k") + std::to_string(i) + "\":" + std::to_string(i);
        many += "}";
        const py::object twice = loadJsonText("[" + many + "," + many + "]", constants);
        ASSERT_TRUE(twice);
        const py::list before = py::list(py::list(twice)[0]);
        const py::list after = py::list(py::list(twice)[1]);
        // The loop below indexes twelve entries in both lists, so the size is settled first.
        ASSERT_EQ(before.size(), 12u);
        for (std::size_t i = 0; i < 12; ++i) EXPECT_TRUE(before[i].is(after[i])) << "key " << i;
        // Releases the sandbox's Python references before the block ends and the lock goes.
        sandbox.release();
    }
    // Through a run, what json.loads refuses is no params.
    const std::pair<std::string, std::string> runs[] = {
        {"[" + std::string(5000, '[') + std::string(5000, ']') + "]", "{}"},
        {"{\"a\":1,\"b\":2,\"a\":3}", R"({"a": 3, "b": 2})"},
        {"\"\\ud83d\\ude00\\ud800\"", "\"\\ud83d\\ude00\\ud800\""},
    };
    // The 5001 nested lists of the first row are refused and become {}. A repeated key keeps its
    // first place with its last value, hence "a" is 3 and still comes before "b". The lone
    // surrogate at the end of the last row survives both reading and writing.
    for (const auto& [params, result] : runs) EXPECT_EQ(strict("result = params", params).result, result) << params;
}

// A run armed on its thread's slot is interrupted once overdue and only
// then: on a thread arming for the first time, inside another armed run
// (which falls back to a registration), and after the watchdog restarts,
// whose slots its threads keep.
TEST_F(StrictScriptTest, TheWatchdogInterruptsAnArmedRunOnceOverdueWhereverItIsArmed) {
    ASSERT_TRUE(engine->start());
    // In place, so the watchdog made after one goes takes its address.
    std::optional<ScriptWatchdog> watchdog;
    // The test arms its own watchdog, so it can be stopped, restarted and replaced without
    // touching the engine's.
    watchdog.emplace();
    watchdog->start();
    using Clock = std::chrono::steady_clock;
    // True when the loop ended by the watchdog's SystemExit, false when it
    // ran its ten seconds out, or for `seconds` of work that ends by itself.
    const auto runArmed = [&](std::chrono::milliseconds limit, double seconds = 10) {
        // Arms on the calling thread before the interpreter lock is taken, so the time spent
        // waiting for the lock counts towards the limit.
        auto armed = watchdog->arm("test", Clock::now() + limit);
        py::gil_scoped_acquire gil;
        // Locals go in reverse order: the mark is removed while the lock is still held, and armed,
        // declared before the lock, is destroyed after it has been released.
        const ArmedMark mark(armed);
        py::dict globals;
        globals["__builtins__"] = py::module_::import("builtins");
        globals["seconds"] = seconds;
        // Runs a busy loop that ends by itself after the given seconds. PyRun_String returns null
        // when an exception stopped it, which is how an interruption shows.
        PyObject* ran = PyRun_String(
            "import time\nend = time.monotonic() + seconds\nwhile time.monotonic() < end:\n"
            "    pass\n",
            Py_file_input, globals.ptr(), globals.ptr());
        // The null test comes first because PyErr_ExceptionMatches needs a pending exception. An
        // exception other than SystemExit does not count as an interruption.
        const bool interrupted = ran == nullptr && PyErr_ExceptionMatches(PyExc_SystemExit) != 0;
        // Cleared while the lock is held, so the exception does not leak into the next Python code
        // on this thread.
        if (ran == nullptr) PyErr_Clear();
        Py_XDECREF(ran);
        return interrupted;
    };
    EXPECT_TRUE(runArmed(std::chrono::milliseconds(100))) << "first arm of this thread";
    // Finishes after about 50 ms of its 400 ms limit. The pause that follows takes the clock
    // beyond that limit with nothing running.
    EXPECT_FALSE(runArmed(std::chrono::milliseconds(400), 0.05)) << "a run that ended in time";
    // Past the deadline of the run that ended, which no later run feels.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Works for 0.3 s under a limit of 3 s, so an interruption here could come only from an
    // earlier deadline.
    EXPECT_FALSE(runArmed(std::chrono::milliseconds(3000), 0.3)) << "hit by the run before";
    {
        // The outer run's 30 seconds do not run out here, so any interruption has to come from the
        // inner run's own 100 ms.
        auto outer = watchdog->arm("outer", Clock::now() + std::chrono::seconds(30));
        EXPECT_TRUE(runArmed(std::chrono::milliseconds(100))) << "inside an armed run";
        py::gil_scoped_acquire gil;
        // Called under the interpreter lock, which gil holds until the block ends; outer itself is
        // destroyed after that.
        outer.finish();
    }
    bool elsewhere = false;
    // Joined at once, so elsewhere is read only after the thread has written it.
    std::thread([&] { elsewhere = runArmed(std::chrono::milliseconds(100)); }).join();
    EXPECT_TRUE(elsewhere) << "on a new thread";
    // This thread has already armed with this watchdog, so the run after the restart uses a thread
    // it knows from before.
    watchdog->stop();
    watchdog->start();
    EXPECT_TRUE(runArmed(std::chrono::milliseconds(100))) << "after a restart";
    // The optional builds the new watchdog in the old one's storage. What this thread remembers of
    // the old one must not be taken for the new one just because the address is the same.
    watchdog.reset();
    watchdog.emplace();
    watchdog->start();
    EXPECT_TRUE(runArmed(std::chrono::milliseconds(100))) << "with a new watchdog where the last one was";
    watchdog->stop();
}

// Where a strict run runs: on the asking thread when that thread may wait
// for it (as the AI work pools' threads do), on a worker for any other (the
// web server's loops say nothing) and for a run asked for from inside a run.
// On the asking thread the run keeps its time limit and its interruption,
// also on a new thread that may get the number of one that ended, and
// stop() waits for it.
TEST_F(StrictScriptTest, RunsOnTheCallersThreadOnlyWhenItMayWaitAndKeepsItsLimits) {
    ASSERT_TRUE(engine->start());
    // The reply a facade sends for success, with the value the script then returns as its result.
    constexpr const char* kOk = R"({"ok":true,"value":1})";
    // What one trial observed. It is filled in while the trial's thread lives and read only after
    // that thread is joined.
    struct Seen {
        std::thread::id caller;
        std::thread::id ran;
        std::thread::id nestedRan;
        // True when the callback had run by the time evaluateStrict returned, which a run on the
        // calling thread guarantees.
        bool answeredBeforeReturn = false;
        Evaluation e;
    };
    // Starts a strict run on a fresh thread and records, through the facade callbacks, which
    // threads the script and any inner script ran on.
    const auto runFrom = [&](bool mayWait, bool nested) {
        Seen seen;
        std::thread thread([&] {
            // Declares for the rest of this thread's work whether it may wait; with false it
            // behaves as a thread that says nothing.
            const ThreadMayWaitScope scope(mayWait);
            seen.caller = std::this_thread::get_id();
            StrictOptions inner;
            inner.facadeMethods = {"where"};
            inner.facade = [&](const std::string&, const std::string&) {
                seen.nestedRan = std::this_thread::get_id();
                return std::string(kOk);
            };
            StrictOptions options;
            options.facadeMethods = {"where", "nest"};
            // "where" only notes the thread. "nest" starts a second strict run from inside the
            // first and blocks until it answers, which would hang if the inner run needed the
            // thread that is waiting here.
            options.facade = [&](const std::string& method, const std::string&) -> std::string {
                seen.ran = std::this_thread::get_id();
                if (method == "where") return kOk;
                std::promise<Evaluation> answer;
                engine->evaluateStrict(
                    "result = arvane.where()", "{}", inner,
                    [&](std::string result, bool ok, std::string error) {
                        answer.set_value({std::move(result), ok, std::move(error)});
                    },
                    gatewayScriptCaller());
                auto future = answer.get_future();
                // A bounded wait: an inner run that gets no thread becomes an error of the outer
                // script, so the test fails without hanging.
                if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
                    return R"({"ok":false,"code":"STUCK","message":"the inner run did not answer"})";
                // The inner result is already JSON text, here 1, so it can be spliced into the
                // reply as it is.
                return R"({"ok":true,"value":)" + future.get().result + "}";
            };
            std::promise<Evaluation> answer;
            // Atomic because the callback may run on a worker while this thread reads the flag.
            std::atomic<bool> answered{false};
            engine->evaluateStrict(
                nested ? "result = arvane.nest()" : "result = arvane.where()", "{}", options,
                [&](std::string result, bool ok, std::string error) {
                    answered.store(true);
                    answer.set_value({std::move(result), ok, std::move(error)});
                },
                gatewayScriptCaller());
            // Read before waiting on the future; afterwards it would be true wherever the run took
            // place.
            seen.answeredBeforeReturn = answered.load();
            auto future = answer.get_future();
            if (future.wait_for(std::chrono::seconds(30)) == std::future_status::ready) seen.e = future.get();
        });
        // Joining makes the fields written by the trial's thread visible here and ends every use
        // of the references to seen.
        thread.join();
        return seen;
    };
    struct Case {
        const char* who;
        bool mayWait;
        bool nested;
        bool runsHere;
    };
    // The last flag says whether the outer run should stay on the calling thread, which holds for
    // a thread that may wait, with or without an inner run.
    const Case cases[] = {
        {"a thread that may wait", true, false, true},
        {"a thread that says nothing, as the web server's loops", false, false, false},
        {"a run asked for from inside a run on a thread that may wait", true, true, true},
    };
    for (const Case& c : cases) {
        const Seen seen = runFrom(c.mayWait, c.nested);
        EXPECT_TRUE(seen.e.ok) << c.who << ": " << seen.e.error;
        EXPECT_EQ(seen.e.result, "1") << c.who;
        // Compares the thread seen from inside the script with the one that asked, in both
        // directions: a thread that says nothing must not run the script itself.
        EXPECT_EQ(seen.ran == seen.caller, c.runsHere) << c.who;
        if (c.runsHere) {
            EXPECT_TRUE(seen.answeredBeforeReturn) << c.who;
        }
        // The inner run goes to a worker, which the outer one does not hold up.
        if (c.nested) {
            EXPECT_NE(seen.nestedRan, seen.caller) << c.who;
        }
    }

    StrictOptions limited;
    limited.timeoutMs = 300;
    // Each round uses a new thread and joins it, so a later thread may be given the number of an
    // ended one. The limit has to work in every round.
    for (int round = 0; round < 3; ++round) {
        std::vector<Evaluation> got;
        std::thread([&] {
            const ThreadMayWaitScope scope;
            got.push_back(strict("while True:\n    pass", "{}", limited));
            // The same thread runs again straight after being interrupted, and nothing of the
            // interruption may reach this script.
            got.push_back(strict("result = 1"));
        }).join();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].error, "Timeout: script exceeded 300 ms and was interrupted") << round;
        EXPECT_EQ(got[1].result, "1") << round << ": " << got[1].error;
    }

    std::promise<void> started;
    // Set only by an answer that reports failure, so true means the endless loop was cut off, not
    // merely that something answered.
    std::atomic<bool> answered{false};
    StrictOptions slow;
    slow.timeoutMs = 500;
    slow.facadeMethods = {"started"};
    slow.facade = [&](const std::string&, const std::string&) {
        // The script calls this once, just before its loop, so the main thread goes on to stop()
        // only when the run is under way. A promise can be set only once.
        started.set_value();
        return std::string(kOk);
    };
    std::thread runner([&] {
        const ThreadMayWaitScope scope;
        engine->evaluateStrict(
            "arvane.started()\nwhile True:\n    pass", "{}", slow,
            [&](std::string, bool ok, std::string) { answered.store(!ok); }, gatewayScriptCaller());
    });
    started.get_future().wait();
    // Called while the script loops on the runner's thread, not on a worker. The run's own 500 ms
    // limit sees to its end.
    engine->stop();
    // Checked before join(), so it shows that stop() itself waited for the answer.
    EXPECT_TRUE(answered.load());
    runner.join();
    // After stop() a strict run is answered with an error rather than left waiting.
    EXPECT_EQ(strict("result = 1").error, "script engine not running");
}

TEST_F(StrictScriptTest, FacadeCarriesCallsToTheHostAndMapsItsRefusals) {
    ASSERT_TRUE(engine->start());
    // Guards seen, because the facade is called on whichever thread runs the script, while the
    // test reads the list on its own.
    std::mutex seenMutex;
    std::vector<std::pair<std::string, std::string>> seen;
    StrictOptions options;
    options.facadeMethods = {"read", "denied", "bad", "broken"};
    // The host's side of the facade: it gets the method's name and the arguments as JSON text and
    // answers with JSON, either ok with a value or a code with a message. Only names listed in
    // facadeMethods exist for the script.
    options.facade = [&](const std::string& method, const std::string& args) -> std::string {
        {
            std::lock_guard lock(seenMutex);
            seen.emplace_back(method, args);
        }
        // args is spliced in unquoted, as it is JSON already: {"path": "A"} comes back as {"echo":
        // {"path": "A"}}.
        if (method == "read") return R"({"ok":true,"value":{"echo":)" + args + "}}";
        if (method == "denied") return R"({"ok":false,"code":"DENIED","message":"not for you"})";
        if (method == "bad") return R"({"ok":false,"code":"BAD_ARGUMENTS","message":"path missing"})";
        // Leaves the callback by an exception. The script sees a general RuntimeError, and the
        // text "host failure" is not in the message expected below.
        throw std::runtime_error("host failure");
    };

    // No handler: the facade is `arvane` itself.
    Evaluation e = strict("result = [arvane.read(path='A'), arvane.read({'path': 'B'})]", "{}", options);
    EXPECT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.result, R"([{"echo": {"path": "A"}}, {"echo": {"path": "B"}}])");
    {
        std::lock_guard lock(seenMutex);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"read", R"({"path": "A"})"}));
    }

    // DENIED becomes PermissionError and BAD_ARGUMENTS becomes ValueError, each with the host's
    // message. Two positional arguments, and a method that was not listed, are errors of the
    // script's own call.
    const std::pair<const char*, const char*> refusals[] = {
        {"arvane.denied()", "PermissionError: not for you"},
        {"arvane.bad()", "ValueError: path missing"},
        {"arvane.broken()", "RuntimeError: the facade call failed"},
        {"arvane.read(1, 2)", "TypeError: read() takes keyword arguments or a single dict"},
        {"arvane.write()", "AttributeError: "},
    };
    for (const auto& [call, error] : refusals) {
        e = strict(std::string("result = ") + call, "{}", options);
        EXPECT_FALSE(e.ok) << call;
        EXPECT_TRUE(e.error.starts_with(error)) << call << "\n  got: " << e.error;
    }

    // With a handler the facade is its second argument, and `arvane` is the
    // read-only module view only when asked for.
    options.handler = "handle";
    options.exposeModule = true;
    // The facade echoes x, giving 1, and the tag reads 0, so both are reachable side by side under
    // different names.
    e = strict("def handle(args, tools):\n    return [tools.read(x=1)['echo']['x'], arvane.read_tag('[DEFAULT]Input')]",
               "{}", options);
    EXPECT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.result, "[1, 0]");
    // The plain assignment is refused because its target is not self. setattr avoids that rule and
    // is refused for the object it would change, so the two messages differ.
    e = strict("def handle(args, tools):\n    arvane.read_tag = 1\n    return 1", "{}", options);
    EXPECT_TRUE(e.error.starts_with(refused("assignment to an attribute of anything but self"))) << e.error;
    e = strict("def handle(args, tools):\n    setattr(arvane, 'read_tag', 1)\n    return 1", "{}", options);
    EXPECT_TRUE(e.error.starts_with(refused("assignment to a module or library class"))) << e.error;
}

TEST_F(StrictScriptTest, ProjectScriptsAreOutOfReach) {
    // A harmless function that only adds, so the refusal below must come from where it lives, not
    // from what it does.
    engine->setProjectScripts({core::ProjectScript{"tools", "def add(a, b):\n    return a + b\n"}});
    ASSERT_TRUE(engine->start());
    StrictOptions options;
    // Without this the name arvane would not exist and the script would fail with a NameError
    // instead of the refusal under test.
    options.exposeModule = true;
    const Evaluation e = strict("result = arvane.custom.tools.add(1, 2)", "{}", options);
    EXPECT_EQ(e.error,
              "PermissionError: project scripts (arvane.custom) are blocked by the Arvane script sandbox in strict "
              "mode");
    // The same call from a sandboxed binding works.
    EXPECT_EQ(evaluate("return arvane.custom.tools.add(1, 2)").result, "3");
}

TEST_F(StrictScriptTest, CheckCompilesWithoutRunning) {
    // Checking needs a started engine as much as running does, and both answer at once with the
    // same text.
    EXPECT_EQ(check("result = 1"), (std::pair<bool, std::string>{false, "script engine not running"}));
    EXPECT_EQ(strict("result = 1").error, "script engine not running");
    ASSERT_TRUE(engine->start());
    // Running this would write a tag and divide by zero. The check still passes, because neither
    // shows before the code is executed.
    EXPECT_EQ(check("arvane.write_tag('Output', 5)\nresult = 1 / 0"), (std::pair<bool, std::string>{true, ""}));
    const auto syntax = check("result = (");
    EXPECT_FALSE(syntax.first) << syntax.second;
    // Only the start is compared, since the rest of a syntax error's text is Python's own.
    EXPECT_TRUE(syntax.second.starts_with("SyntaxError: ")) << syntax.second;
    const auto sandbox = check("import os\nx = os.__file__");
    EXPECT_FALSE(sandbox.first);
    EXPECT_EQ(sandbox.second, refused("access to attribute '__file__'") + " (<strict>, line 2)");
    // Still 0, so the checked script's write_tag was not executed.
    EXPECT_EQ(std::get<std::int32_t>(value("[DEFAULT]Output")), 0);
}

}  // namespace

}  // namespace arvane::scripting::test
