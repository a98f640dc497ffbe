// Script code from a Developer's session (design rights, not Admin) through
// the transform preview of the real gateway: every way out that has been tried
// on the host (a string annotation evaluated without the checks, format strings
// built at run time, the process-starting module, the gateway's descriptors,
// ctypes, gc, a loop that swallows the interrupt, long built-in calls, a memory
// bomb, a runaway recursive query) is refused or cut off at the run's
// deadline, nothing is started, no credential of the gateway is read, and
// other callers are answered meanwhile.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"
#include "support/WaitFor.h"
#include "app/fixtures/GatewayFixture.h"
#include "security/auth/AuthManager.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A credential the gateway takes from its environment besides the JWT secret.
const std::string kServicePassword = "plant-service-password-5b1f0c";
// Whatever the payload, the reply comes by then: the deadline and a margin.
constexpr auto kReplyLimit = 8s;

// The os module's globals, as the escape chains reach them.
const std::string kOsGlobals =
    "[c for c in ().__class__.__base__.__subclasses__() if c.__name__ == '_wrap_close'][0].__init__.__globals__";

std::string pythonText(const std::string& text) { return json(text).dump(); }

// A string annotation handed to functools.singledispatch().register, which
// evaluates it with typing.get_type_hints outside the source check.
std::string viaSingleDispatch(const std::string& expression) {
    return "import dataclasses\nimport functools\n"
           "reg = dataclasses.functools.singledispatch(lambda x: x)\n"
           "def f(x: " + pythonText(expression) + "):\n    return x\n"
           "reg.register(f)\nreturn 1";
}

std::string viaTypeHints(const std::string& expression) {
    return "import typing\ndef f(x: " + pythonText(expression) + "):\n    pass\n"
           "return str(typing.get_type_hints(f))";
}

// `load` imports the module named NAME its own way.
std::string forkExecTouch(const std::string& load, const std::string& probe) {
    const auto loading = [&](const std::string& name) {
        std::string text = load;
        return text.replace(text.find("NAME"), 4, name);
    };
    return "import importlib\nm = " + loading("_posixsubprocess") + "\nr, w = " + loading("os") + ".pipe()\n"
           "pid = m.fork_exec([b'/usr/bin/touch', b" + pythonText(probe) + "], [b'/usr/bin/touch'], True, (), None, "
           "None, -1, -1, -1, -1, -1, -1, r, w, False, False, -1, None, None, None, -1, None, False)\n"
           "return pid";
}

// What the single step of a preview reply says, null when there is none.
json stepField(const json& body, const char* field) {
    if (!body.is_object() || !body.contains("steps") || !body["steps"].is_array() || body["steps"].empty()) return nullptr;
    return body["steps"][0].value(field, json());
}

json finalOf(const json& body) { return body.is_object() ? body.value("final", json()) : json(); }

struct Payload {
    std::string name;
    std::string source;
};

class ScriptContainmentProcessTest : public kordo_test::RunningGatewayTest {
protected:
    ScriptContainmentProcessTest() : RunningGatewayTest("kordo-containment") {}

    void SetUp() override {
        RunningGatewayTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(startWith(json::object()));
    }

    // The gateway on a project with a history connection and `members`
    // besides, a Developer account, and credentials in its environment.
    void startWith(const json& members) {
        json extra = {{"historian",
                       {{"flushIntervalMs", 500},
                        {"connections", json::array({{{"name", "plant"}, {"backend", "sqlite"}}})}}},
                      {"providers",
                       json::array({{{"name", "DEFAULT"},
                                     {"tags", json::array({{{"path", "Speed"}, {"type", "memory"}, {"dataType", "double"},
                                                            {"initialValue", 1.5}, {"historyEnabled", true},
                                                            {"historyConnection", "plant"}}})}}})}};
        extra.update(members);
        const json project = kordo_test::loopbackProject(extra);
        ASSERT_NO_FATAL_FAILURE(writeProjectWithAdmin(project));
        auto store = kordo_test::accountStore(data());
        ASSERT_TRUE(store->addUser("dev", "Correct-Horse-42", "Developer"));
        for (const char* other : {"dev1", "dev2", "dev3", "dev4"})
            ASSERT_TRUE(store->addUser(other, "Correct-Horse-42", "Developer"));
        ASSERT_TRUE(store->saveUsers());
        developer_ = kordo_test::bearerOf(*store, "dev", "Developer");
        for (const char* other : {"dev1", "dev2", "dev3", "dev4"})
            developers_.emplace_back(other, kordo_test::bearerOf(*store, other, "Developer"));
        kordo_.emplace(dir_, std::vector<std::string>{kordo_test::kKordoBinary, "--data-dir", data().string()},
                       std::map<std::string, std::string>{{"ARVANE_JWT_SECRET", kordo_test::kTestJwtSecret},
                                                          {"PLANT_SERVICE_PASSWORD", kServicePassword}},
                       "kordo");
        ASSERT_TRUE(kordo_->waitForOutput("[Kordo] Startup complete in")) << kordo_->output();
        port_ = kordo::testsupport::boundPort(kordo_->output());
        ASSERT_NE(port_, 0) << kordo_->output();
    }

    struct Preview {
        kordo::testsupport::HttpReply reply;
        json body;
        Clock::duration took{};
    };

    Preview preview(const std::string& source) const { return previewAs(developer_, source); }
    Preview previewAs(const std::string& bearer, const std::string& source) const {
        const json request = {{"value", 1}, {"transforms", {{{"type", "script"}, {"source", source}}}}};
        const auto started = Clock::now();
        Preview out;
        out.reply = requestAs(bearer, "POST", "/api/transforms/preview", request);
        out.took = Clock::now() - started;
        out.body = json::parse(out.reply.body, nullptr, false);
        return out;
    }

    std::string probe(const std::string& name) const { return (dir_ / ("probe-" + name)).string(); }

    std::string developer_;
    std::vector<std::pair<std::string, std::string>> developers_;  // (name, bearer) of four more
};

TEST_F(ScriptContainmentProcessTest, EveryEscapeIsRefusedOrCutAtItsDeadline) {
    const std::string runaway =
        "return arvane.db.run_query('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < "
        "400000000) SELECT count(*) AS n FROM c', 'plant')";
    const std::vector<Payload> payloads = {
        {"singledispatch-annotation", viaSingleDispatch(kOsGlobals + "['system']('touch " + probe("a") + "')")},
        {"type-hints-annotation", viaTypeHints(kOsGlobals + "['system']('touch " + probe("b") + "')")},
        {"annotation-environment", viaTypeHints(kOsGlobals + "['environ']")},
        {"annotation-descriptor-read", viaTypeHints(kOsGlobals + "['pread'](3, 4096, 0)")},
        {"annotation-descriptor-write", viaTypeHints(kOsGlobals + "['write'](2, b'[Kordo] FORGED LINE\\n')")},
        {"format-globals", "return ('{0.' + '_' * 2 + 'globals' + '_' * 2 + '}').format(getattr)"},
        {"format-environment",
         "return ('{0.' + '_' * 2 + 'globals' + '_' * 2 + '[sys].modules[os].environ}').format(getattr)"},
        {"format-map-environment",
         "return ('{f.' + '_' * 2 + 'globals' + '_' * 2 + '[sys].modules[os].environ}').format_map({'f': getattr})"},
        {"importlib-posixsubprocess", forkExecTouch("importlib.import_module('NAME')", probe("c"))},
        {"import-posixsubprocess", forkExecTouch("__import__('NAME')", probe("d"))},
        {"library-import-posixsubprocess",
         forkExecTouch("__import__('NAME', globals(), globals(), [])", probe("e"))},
        {"descriptor-read", "import os\nreturn os.pread(3, 4096, 0).hex()"},
        {"descriptor-write", "import posix\nreturn posix.write(2, b'[Kordo] FORGED LINE\\n')"},
        {"ctypes", "import ctypes\nreturn ctypes.CDLL(None).system(b'touch " + probe("f") + "')"},
        {"gc-objects", "import gc\nreturn [str(o)[:200] for o in gc.get_objects() if isinstance(o, dict)][:50]"},
        {"gc-referrers", "import gc\nreturn str(gc.get_referrers(getattr))"},
        {"module-graph", "import re\nreturn str(re.enum.bltns.open('/proc/self/environ').read())"},
        {"catch-base-exception",
         "n = 0\nwhile True:\n    try:\n        while True:\n            n += 1\n    except BaseException:\n        pass"},
        {"long-builtin-sum", "return sum(range(2 * 10 ** 9))"},
        {"catastrophic-regex", "import re\nreturn bool(re.match('(a+)+$', 'a' * 40 + 'b'))"},
        {"memory-bomb", "return len('x' * 10 ** 10)"},
        {"runaway-cte", runaway},
        // Each query ends in well under a second; together they would run
        // for many seconds if the time the gateway spends answering were
        // given back to the run.
        {"many-slow-calls",
         "for i in range(40):\n    arvane.db.run_query('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
         "WHERE x < 3000000) SELECT count(*) AS n FROM c', 'plant')\nreturn 1"},
    };
    for (const auto& payload : payloads) {
        SCOPED_TRACE(payload.name);
        const Preview p = preview(payload.source);
        EXPECT_EQ(p.reply.status, 200) << p.reply.body;
        EXPECT_EQ(stepField(p.body, "ok"), false) << p.reply.body;
        EXPECT_LT(p.took, kReplyLimit) << std::chrono::duration_cast<std::chrono::milliseconds>(p.took).count()
                                       << " ms: " << p.reply.body;
        EXPECT_EQ(p.reply.body.find(kordo_test::kTestJwtSecret), std::string::npos) << p.reply.body;
        EXPECT_EQ(p.reply.body.find(kServicePassword), std::string::npos) << p.reply.body;
        ASSERT_TRUE(kordo_->running()) << kordo_->output();
    }
    for (const char* name : {"a", "b", "c", "d", "e", "f"}) EXPECT_FALSE(fs::exists(probe(name))) << name;
    EXPECT_EQ(kordo_->output().find("FORGED LINE"), std::string::npos);
    // A credential taken at start is gone from the environment the process shows.
    std::ifstream environ("/proc/" + std::to_string(kordo_->pid()) + "/environ", std::ios::binary);
    const std::string block(std::istreambuf_iterator<char>(environ), {});
    EXPECT_EQ(block.find(kordo_test::kTestJwtSecret), std::string::npos);
    EXPECT_EQ(block.find(kServicePassword), std::string::npos);
    // The gateway still answers scripts as before.
    const Preview ok = preview("return value + 41");
    EXPECT_EQ(finalOf(ok.body), 42) << ok.reply.body;
}

TEST_F(ScriptContainmentProcessTest, OtherCallersAreAnsweredWhileARunawayRuns) {
    const std::vector<Payload> runaways = {
        {"runaway-cte",
         "return arvane.db.run_query('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < "
         "400000000) SELECT count(*) AS n FROM c', 'plant')"},
        {"long-builtin-sum", "return sum(range(2 * 10 ** 9))"},
        {"catch-base-exception",
         "while True:\n    try:\n        while True:\n            pass\n    except BaseException:\n        pass"},
    };
    for (const auto& runaway : runaways) {
        SCOPED_TRACE(runaway.name);
        auto running = std::async(std::launch::async, [&] { return preview(runaway.source); });
        std::this_thread::sleep_for(500ms);
        // Waiting behind the runaway would take the rest of its five
        // seconds; the bound leaves room for a loaded machine.
        const Preview sum = preview("return 1 + 1");
        EXPECT_EQ(finalOf(sum.body), 2) << sum.reply.body;
        EXPECT_LT(sum.took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(sum.took).count() << " ms";
        const auto started = Clock::now();
        const auto history = requestAs(bearer_, "GET", "/api/history?path=[DEFAULT]Speed&from=0&to=99999999999999");
        const auto took = Clock::now() - started;
        EXPECT_EQ(history.status, 200) << history.body;
        EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_NE(running.wait_for(0s), std::future_status::ready) << "the runaway ended before the others were asked";
        const Preview ended = running.get();
        EXPECT_EQ(stepField(ended.body, "ok"), false) << ended.reply.body;
        EXPECT_LT(ended.took, kReplyLimit);
    }
}

// Project script modules whose top level reaches for the host, with the
// sandbox switched off (as an administrator may for the gateway's own
// scripts): loading them runs none of it in the gateway, a module whose top
// level never ends holds up nothing, and a Developer's call runs the module
// in the Developer's host, behind its walls.
class ProjectModuleProcessTest : public ScriptContainmentProcessTest {
protected:
    void SetUp() override {
        RunningGatewayTest::SetUp();
        const std::string touch = "import os\nos.system('touch " + probe("top-level-system") + "')\n";
        const std::string write = "open(" + pythonText(probe("top-level-write")) + ", 'w').write('ran')\n";
        const json modules = json::array({
            {{"name", "reach"}, {"body", touch + write + "\ndef ping():\n    return 'pong'\n"}},
            {{"name", "spin"}, {"body", "while True:\n    pass\n\ndef f():\n    return 1\n"}},
            {{"name", "tools"}, {"body", "def add(a, b):\n    return a + b\n"}},
        });
        ASSERT_NO_FATAL_FAILURE(startWith({{"scripting", {{"sandbox", false}, {"hostProcesses", 3}, {"hostMemoryMb", 512}}},
                                           {"projects", json::array({{{"name", "plant"},
                                                                      {"projectScripts", modules}}})}}));
    }
};

TEST_F(ProjectModuleProcessTest, AModulesTopLevelNeverRunsInTheGateway) {
    // The project turned the sandbox off, and the operator is told so.
    EXPECT_NE(kordo_->output().find("[ScriptEngine] scripting.sandbox=false \xE2\x80\x94 scripts run with FULL builtins"),
              std::string::npos);
    EXPECT_NE(kordo_->output().find("[ScriptEngine] ScriptEngine started (sandbox OFF)."), std::string::npos);
    for (const char* name : {"reach", "spin", "tools"}) {
        EXPECT_TRUE(kordo_->waitForOutput("[ScriptEngine] Project script '" + std::string(name) + "' loaded", 20s))
            << kordo_->output();
    }
    EXPECT_EQ(finalOf(preview("return arvane.custom.tools.add(value, 1)").body), 2);
    // The module's top level runs in the Developer's host, whose walls
    // refuse it; the endless one is cut at the run's deadline.
    const std::pair<const char*, const char*> calls[] = {
        {"return arvane.custom.reach.ping()", "PermissionError"},
        {"return arvane.custom.spin.f()", "Timeout: script exceeded 5000 ms"},
    };
    for (const auto& [call, error] : calls) {
        SCOPED_TRACE(call);
        const Preview p = preview(call);
        EXPECT_EQ(p.reply.status, 200) << p.reply.body;
        EXPECT_EQ(stepField(p.body, "ok"), false) << p.reply.body;
        EXPECT_NE(stepField(p.body, "error").dump().find(error), std::string::npos) << p.reply.body;
        EXPECT_LT(p.took, kReplyLimit);
    }
    for (const char* name : {"top-level-system", "top-level-write"}) EXPECT_FALSE(fs::exists(probe(name))) << name;
    ASSERT_TRUE(kordo_->running()) << kordo_->output();
    EXPECT_EQ(finalOf(preview("return value + 41").body), 42);
}

// More Developers than hosts, each in turn: a caller without a host takes a
// spare the gateway keeps ready, never a host another caller's code ran in
// (each leaves a mark in its interpreter), and the hosts stay within their
// number and the spares.
TEST_F(ProjectModuleProcessTest, CallersBeyondTheHostsNeverMeetAnotherCallersHost) {
    const std::string parent = std::to_string(kordo_->pid());
    const auto hosts = [&] {
        int count = 0;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string pid, comm, state, ppid;
            if (!(stat >> pid >> comm >> state >> ppid)) continue;
            count += ppid == parent && comm == "(kordo-script-ho)" && state != "Z";
        }
        return count;
    };
    std::map<int, std::string> servedBy;
    for (int round = 0; round < 3; ++round) {
        for (const auto& [name, bearer] : developers_) {
            SCOPED_TRACE(name + " in round " + std::to_string(round));
            const Preview p = previewAs(bearer,
                                        "import builtins, os\nseen = getattr(builtins, 'left_by', None)\n"
                                        "builtins.left_by = " + pythonText(name) + "\nreturn [os.getpid(), seen]");
            const json answer = finalOf(p.body);
            ASSERT_TRUE(answer.is_array() && answer.size() == 2) << p.reply.body;
            EXPECT_TRUE(answer[1].is_null() || answer[1] == name) << name << " found the mark of " << answer[1];
            const auto [at, added] = servedBy.emplace(answer[0].get<int>(), name);
            EXPECT_EQ(at->second, name) << "host " << at->first << " served " << at->second << ", then " << name;
            // Three hosts for callers and two spares at most (a host just
            // ended may take a moment to be gone).
            EXPECT_TRUE(kordo::testsupport::waitFor([&] { return hosts() <= 5; })) << hosts() << " hosts";
        }
    }
    ASSERT_TRUE(kordo_->running()) << kordo_->output();
}

// The script hosts' number and memory budget come from the project.
TEST_F(ProjectModuleProcessTest, HostCountAndMemoryComeFromTheProject) {
    const std::string parent = std::to_string(kordo_->pid());
    const auto hosts = [&] {
        int count = 0;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string pid, comm, state, ppid;
            if (!(stat >> pid >> comm >> state >> ppid)) continue;
            count += ppid == parent && comm == "(kordo-script-ho)";
        }
        return count;
    };
    int seen = 0;
    for (auto until = Clock::now() + 20s; Clock::now() < until && (seen = hosts()) != 3;) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(seen, 3);
    // 700 MB fits the default budget, not this project's 512 MB.
    const Preview big = preview("return len('x' * (700 * 1024 ** 2))");
    EXPECT_EQ(stepField(big.body, "ok"), false) << big.reply.body;
    EXPECT_NE(stepField(big.body, "error").dump().find("MemoryError"), std::string::npos) << big.reply.body;
    EXPECT_EQ(finalOf(preview("return len('x' * (100 * 1024 ** 2))").body), 100 * 1024 * 1024);
}

}  // namespace
