#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

#include "scripting/ScriptEngineFixture.h"

namespace arvane::scripting::test {

namespace {

constexpr const char* kBlocked = " is blocked by the Arvane script sandbox";

class StrictScriptTest : public ScriptEngineFixture {
protected:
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
            return {};
        }
        return future.get();
    }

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
    std::string expected;
};

std::string refused(const std::string& what) { return "SandboxViolation: " + what + kBlocked; }

TEST_F(StrictScriptTest, ChecksBuiltinsAndModulesHoldAtTheStrictLevel) {
    ASSERT_TRUE(engine->start());
    // Strict holds even with the sandbox switched off for gateway scripts.
    engine->setSandboxEnabled(false);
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
    };
    for (const auto& c : cases) {
        const Evaluation e = strict(c.code);
        EXPECT_EQ(e.ok, c.ok) << c.code << "\n  error: " << e.error;
        if (c.ok) {
            EXPECT_EQ(e.result, c.expected) << c.code;
            EXPECT_EQ(e.error, "");
        } else {
            EXPECT_EQ(e.result, "null") << c.code;
            EXPECT_TRUE(e.error.starts_with(c.expected)) << c.code << "\n  got: " << e.error;
        }
    }
}

TEST_F(StrictScriptTest, ParamsHandlerAndTimeLimit) {
    ASSERT_TRUE(engine->start());
    EXPECT_EQ(strict("result = params", "").result, "{}");
    EXPECT_EQ(strict("result = params", "not json").result, "{}");
    EXPECT_EQ(strict("result = params", "[1,2]").result, "[1, 2]");

    StrictOptions handled;
    handled.handler = "handle";
    const Evaluation e = strict("result = 'module'\ndef handle(args, arvane):\n    return {'n': args['n'] + 1, "
                                "'facade': arvane}",
                                R"({"n":41})", handled);
    EXPECT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.result, R"({"n": 42, "facade": null})");
    EXPECT_EQ(strict("def other(a, b):\n    return 1", "{}", handled).error,
              "RuntimeError: the handler must define handle(args, arvane)");

    StrictOptions limited;
    limited.timeoutMs = 300;
    const auto started = std::chrono::steady_clock::now();
    const Evaluation looped = strict("while True:\n    pass", "{}", limited);
    EXPECT_EQ(looped.error, "Timeout: script exceeded 300 ms and was interrupted");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // The interrupted worker serves the next run cleanly.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(strict("result = 1").ok);
}

TEST_F(StrictScriptTest, FacadeCarriesCallsToTheHostAndMapsItsRefusals) {
    ASSERT_TRUE(engine->start());
    std::mutex seenMutex;
    std::vector<std::pair<std::string, std::string>> seen;
    StrictOptions options;
    options.facadeMethods = {"read", "denied", "bad", "broken"};
    options.facade = [&](const std::string& method, const std::string& args) -> std::string {
        {
            std::lock_guard lock(seenMutex);
            seen.emplace_back(method, args);
        }
        if (method == "read") return R"({"ok":true,"value":{"echo":)" + args + "}}";
        if (method == "denied") return R"({"ok":false,"code":"DENIED","message":"not for you"})";
        if (method == "bad") return R"({"ok":false,"code":"BAD_ARGUMENTS","message":"path missing"})";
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
    e = strict("def handle(args, tools):\n    return [tools.read(x=1)['echo']['x'], arvane.read_tag('[DEFAULT]Input')]", "{}",
               options);
    EXPECT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.result, "[1, 0]");
    e = strict("def handle(args, tools):\n    arvane.read_tag = 1\n    return 1", "{}", options);
    EXPECT_TRUE(e.error.starts_with(refused("assignment to an attribute of anything but self"))) << e.error;
    e = strict("def handle(args, tools):\n    setattr(arvane, 'read_tag', 1)\n    return 1", "{}", options);
    EXPECT_TRUE(e.error.starts_with(refused("assignment to a module or library class"))) << e.error;
}

TEST_F(StrictScriptTest, ProjectScriptsAreOutOfReach) {
    engine->setProjectScripts({core::ProjectScript{"tools", "def add(a, b):\n    return a + b\n"}});
    ASSERT_TRUE(engine->start());
    StrictOptions options;
    options.exposeModule = true;
    const Evaluation e = strict("result = arvane.custom.tools.add(1, 2)", "{}", options);
    EXPECT_EQ(e.error,
              "PermissionError: project scripts (arvane.custom) are blocked by the Arvane script sandbox in strict "
              "mode");
    // The same call from a sandboxed binding works.
    EXPECT_EQ(evaluate("return arvane.custom.tools.add(1, 2)").result, "3");
}

TEST_F(StrictScriptTest, CheckCompilesWithoutRunning) {
    EXPECT_EQ(check("result = 1"), (std::pair<bool, std::string>{false, "script engine not running"}));
    EXPECT_EQ(strict("result = 1").error, "script engine not running");
    ASSERT_TRUE(engine->start());
    EXPECT_EQ(check("arvane.write_tag('Output', 5)\nresult = 1 / 0"), (std::pair<bool, std::string>{true, ""}));
    const auto syntax = check("result = (");
    EXPECT_FALSE(syntax.first) << syntax.second;
    EXPECT_TRUE(syntax.second.starts_with("SyntaxError: ")) << syntax.second;
    const auto sandbox = check("import os\nx = os.__file__");
    EXPECT_FALSE(sandbox.first);
    EXPECT_EQ(sandbox.second, refused("access to attribute '__file__'") + " (<strict>, line 2)");
    EXPECT_EQ(std::get<std::int32_t>(value("[DEFAULT]Output")), 0);
}

}  // namespace

}  // namespace arvane::scripting::test
