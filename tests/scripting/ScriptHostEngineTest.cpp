// The script engine with script hosts switched on: which callers run in a
// host, and the real `arvane` bindings answering hosted scripts for the run's
// caller, so the access rules are the gateway's own.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "outbound/MailSender.h"
#include "scripting/ScriptEngineFixture.h"
#include "support/LogCapture.h"

namespace arvane::scripting::test {
namespace {

class HostedScriptTest : public ScriptEngineFixture {
protected:
    void startHosted(bool sandbox, std::uint64_t memoryMb = ScriptHostOptions{}.memoryMb) {
        ScriptHostOptions options;
        options.executable = KORDO_SCRIPT_HOST;
        options.size = 2;
        options.memoryMb = memoryMb;
        engine->setScriptHosts(options);
        engine->setSandboxEnabled(sandbox);
        ASSERT_TRUE(engine->start());
    }
};

TEST_F(HostedScriptTest, CallersBelowAdminRunInAHostAndOnlyTrustedOnesStayHere) {
    startHosted(false);
    struct Case {
        const char* who;
        services::Caller caller;
        bool hosted;
    };
    const std::vector<Case> cases = {
        {"the gateway itself", gatewayScriptCaller(), false},
        {"an Admin", sessionScriptCaller("root", "Admin"), false},
        {"an Operator", sessionScriptCaller("op", "Operator"), true},
        {"a Developer", sessionScriptCaller("dev", "Developer"), true},
        {"an anonymous session", anonymousScriptCaller(), true},
    };
    for (const auto& c : cases) {
        const auto outcome = evaluate("import os\nreturn os.getpid()", "null", c.caller);
        ASSERT_TRUE(outcome.ok) << c.who << ": " << outcome.error;
        const bool here = std::stoi(outcome.result) == static_cast<int>(::getpid());
        EXPECT_EQ(!here, c.hosted) << c.who;
    }
}

TEST_F(HostedScriptTest, HostedScriptsReachTagsThroughTheGatewayWithTheirCallersRights) {
    startHosted(true);
    // The gateway's own work at the Standard level runs hosted too.
    const auto written = evaluate("arvane.write_tag('[default]Output', 7)\nreturn arvane.read_tag('[default]Output')");
    ASSERT_TRUE(written.ok) << written.error;
    EXPECT_EQ(written.result, "7");
    EXPECT_EQ(value("[default]Output"), core::TagValue(std::int32_t{7}));

    const auto refused = evaluate("arvane.write_tag('[default]Output', 9)", "null", anonymousScriptCaller());
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("[arvane.write_tag] refused for '[default]Output'"), std::string::npos)
        << refused.error;
    EXPECT_EQ(value("[default]Output"), core::TagValue(std::int32_t{7}));
}

// A hosted read_tag of a plain value is answered without the interpreter on
// either side, and in other shapes through the module's JSON: either way the
// script sees what it sees here, down to the value's type and its text.
TEST_F(HostedScriptTest, HostedTagReadsSeeWhatTheGatewaysInterpreterSees) {
    startHosted(false);
    using kordo::tagsupport::good;
    tags->createTag("DEFAULT", "Wide", good(std::int64_t{1} << 62));
    tags->createTag("DEFAULT", "Single", good(0.1f));
    tags->createTag("DEFAULT", "Whole", good(1.0));
    tags->createTag("DEFAULT", "Huge", good(1e20));
    tags->createTag("DEFAULT", "Negative", good(-0.0));
    tags->createTag("DEFAULT", "NotANumber", good(std::nan("")));
    tags->createTag("DEFAULT", "Infinite", good(-HUGE_VAL));
    tags->createTag("DEFAULT", "Flag", good(true));
    tags->createTag("DEFAULT", "Words", good(std::string("Gr\xc3\xb6\xc3\x9f" "e \"\xe2\x9c\x93\" \\ \n\t\x01")));
    tags->createTag("DEFAULT", "Broken", good(std::string("bad \xff text")));
    tags->createTag("DEFAULT", "Unknown", core::TagSample{std::int32_t{3}, core::TagQuality::Bad, 1});
    const std::string show =
        "try:\n    v = %s\nexcept Exception as e:\n    return [type(e).__name__, str(e)]\n"
        "return [type(v).__name__, repr(v)]";
    const auto body = [&](const std::string& call) {
        std::string text = show;
        return text.replace(text.find("%s"), 2, call);
    };
    const std::vector<std::string> calls = {
        "arvane.read_tag('[default]Input')",    "arvane.read_tag('[default]Wide')",
        "arvane.read_tag('[default]Single')",   "arvane.read_tag('[default]Whole')",
        "arvane.read_tag('[default]Huge')",     "arvane.read_tag('[default]Negative')",
        "arvane.read_tag('[default]NotANumber')", "arvane.read_tag('[default]Infinite')",
        "arvane.read_tag('[default]Flag')",     "arvane.read_tag('[default]Words')",
        "arvane.read_tag('[default]Unknown')",
        "arvane.read_tag('[default]Missing')",  "arvane.read_tag('[default]Input.nomember')",
        "arvane.read_tag(path='[default]Text')", "arvane.read_tag('[default]Text', 2)",
        "arvane.read_tag(5)",                   "arvane.read_tag('\\ud800')",
    };
    // An Admin's run stays here (the sandbox is off), an Operator's is
    // hosted; both may read tags.
    const auto reader = [](std::string user, std::string role) {
        services::Caller caller = sessionScriptCaller(std::move(user), std::move(role));
        caller.grants = security::auth::CapabilitySet{security::auth::Capability::RuntimeAccess};
        return caller;
    };
    for (const auto& call : calls) {
        const auto here = evaluate(body(call), "null", reader("root", "Admin"));
        const auto hosted = evaluate(body(call), "null", reader("op", "Operator"));
        ASSERT_TRUE(here.ok) << call << ": " << here.error;
        ASSERT_TRUE(hosted.ok) << call << ": " << hosted.error;
        EXPECT_EQ(hosted.result, here.result) << call;
    }
    // Text that is no UTF-8 fails here as it is made a str; the host raises
    // the nearest kind a text alone makes, never a TypeError of its own.
    const std::string broken = body("arvane.read_tag('[default]Broken')");
    const auto brokenHere = evaluate(broken, "null", reader("root", "Admin"));
    const auto brokenHosted = evaluate(broken, "null", reader("op", "Operator"));
    ASSERT_TRUE(brokenHere.ok && brokenHosted.ok) << brokenHere.error << brokenHosted.error;
    const auto failedHere = nlohmann::json::parse(brokenHere.result);
    EXPECT_EQ(failedHere[0], "UnicodeDecodeError");
    EXPECT_EQ(nlohmann::json::parse(brokenHosted.result), nlohmann::json::array({"UnicodeError", failedHere[1]}));

    // A refusal is raised in the host as here, never read as a value.
    const auto refused = evaluate(body("arvane.read_tag('[default]Input')"), "null", anonymousScriptCaller());
    ASSERT_TRUE(refused.ok) << refused.error;
    EXPECT_EQ(nlohmann::json::parse(refused.result),
              nlohmann::json::array({"RuntimeError",
                                     "[arvane.read_tag] refused for '[default]Input': this tag is not readable "
                                     "without signing in"}));
}

TEST_F(HostedScriptTest, EventScriptsAndReportSourcesRunHostedWithTheirInputs) {
    startHosted(true);
    std::promise<std::pair<bool, std::string>> event;
    engine->evaluateEventScript("arvane.write_tag('[default]Text', self['name'] + ':' + event['kind'])",
                                R"({"name":"pump"})", R"({"kind":"click"})", gatewayScriptCaller(), false,
                                [&](bool ok, std::string error) { event.set_value({ok, std::move(error)}); });
    const auto eventOutcome = event.get_future().get();
    EXPECT_TRUE(eventOutcome.first) << eventOutcome.second;
    EXPECT_EQ(value("[default]Text"), core::TagValue(std::string("pump:click")));

    const auto report = [&](const std::string& code) {
        std::promise<Evaluation> answer;
        engine->evaluateReportDataSource(code, R"({"rows":3})", gatewayScriptCaller(),
                                         [&](std::string result, bool ok, std::string error) {
                                             answer.set_value({std::move(result), ok, std::move(error)});
                                         });
        return answer.get_future().get();
    };
    const auto rows = report("result = [{'n': i} for i in range(params['rows'])]");
    EXPECT_TRUE(rows.ok) << rows.error;
    EXPECT_EQ(nlohmann::json::parse(rows.result), nlohmann::json::parse(R"([{"n":0},{"n":1},{"n":2}])"));
    const auto missing = report("x = 1");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.result, "[]");
    EXPECT_EQ(missing.error, "script did not set module-level 'result'");
}

TEST_F(HostedScriptTest, StrictScriptsRunHostedForEveryCallerWithTheFacadeAnsweredHere) {
    startHosted(true);
    const auto strict = [&](const std::string& code, StrictOptions options, services::Caller caller) {
        std::promise<Evaluation> answer;
        engine->evaluateStrict(
            code, R"({"n":2})", std::move(options),
            [&](std::string result, bool ok, std::string error) { answer.set_value({std::move(result), ok, std::move(error)}); },
            std::move(caller));
        return answer.get_future().get();
    };
    std::atomic<int> facadeCalls{0};
    StrictOptions options;
    options.handler = "handle";
    options.exposeModule = true;
    options.facadeMethods = {"double"};
    options.facade = [&](const std::string& method, const std::string& args) -> std::string {
        ++facadeCalls;
        const auto n = nlohmann::json::parse(args).value("n", 0);
        return method == "double" ? R"({"ok":true,"value":)" + std::to_string(2 * n) + "}" : "{}";
    };
    // The first run waits for a host to come up, and the exposed module
    // reaches the gateway's tags.
    options.timeoutMs = 20000;
    const auto read = strict("def handle(args, tools):\n    return arvane.read_tag('[default]Input')", options,
                             gatewayScriptCaller());
    EXPECT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.result, "0");
    options.timeoutMs = 300;

    // A strict script cannot name its process, but one long built-in call
    // shows where it runs: here the watchdog could not end it, a host is
    // stopped from outside.
    for (const services::Caller& caller : {gatewayScriptCaller(), sessionScriptCaller("root", "Admin"),
                                       sessionScriptCaller("dev", "Developer")}) {
        const auto answered = strict("def handle(args, tools):\n    return tools.double(n=args['n'])", options, caller);
        EXPECT_TRUE(answered.ok) << caller.identity.role << ": " << answered.error;
        EXPECT_EQ(answered.result, "4") << caller.identity.role;

        const auto runaway = strict("def handle(args, tools):\n    return sum(range(3 * 10**9))", options, caller);
        EXPECT_FALSE(runaway.ok) << caller.identity.role;
        EXPECT_EQ(runaway.error, "Timeout: script exceeded 300 ms and its host process was stopped") << caller.identity.role;
        EXPECT_EQ(runaway.result, "null");
    }
    EXPECT_EQ(facadeCalls.load(), 3);
}

// A script may leave state in the library of its interpreter (here an ABC
// registration, which no sandbox rule refuses). Code of one owner never runs
// where another's ran, even for one caller: each strict text (whose facade
// comes with it) has hosts of its own, and so have reports apart from the
// project's own code. The project's own code shares its caller's host.
TEST_F(HostedScriptTest, CodeOfDifferentOwnersNeverSharesAHostForOneCaller) {
    startHosted(true);
    const services::Caller caller = sessionScriptCaller("op", "Operator");
    enum class Kind { Strict, Body, Report };
    const auto run = [&](Kind kind, const std::string& code) -> Evaluation {
        std::promise<Evaluation> answer;
        const auto done = [&](std::string result, bool ok, std::string error) {
            answer.set_value({std::move(result), ok, std::move(error)});
        };
        switch (kind) {
            case Kind::Strict: {
                StrictOptions options;
                options.timeoutMs = 20000;
                engine->evaluateStrict(code, "{}", options, done, caller);
                break;
            }
            case Kind::Body:
                engine->evaluateFunctionBody(code + "\nreturn result", "null", caller, "test", done);
                break;
            case Kind::Report:
                engine->evaluateReportDataSource(code, "{}", caller, done);
                break;
        }
        return answer.get_future().get();
    };
    struct Case {
        const char* what;
        Kind writer;
        Kind reader;
        const char* abc;
        bool shared;
        const char* readerTail = "";
    };
    const Case cases[] = {
        {"one strict text, then another", Kind::Strict, Kind::Strict, "Sized", false, "\nother = 1"},
        {"a binding, then a strict text", Kind::Body, Kind::Strict, "Container", false},
        {"a strict text, then a binding", Kind::Strict, Kind::Body, "Reversible", false},
        {"a binding, then a report", Kind::Body, Kind::Report, "Collection", false},
        {"a binding, then another binding", Kind::Body, Kind::Body, "Sequence", true, "\nother = 1"},
    };
    for (const auto& c : cases) {
        const std::string abc = std::string("collections.abc.") + c.abc;
        const auto wrote = run(c.writer, "import collections.abc\n" + abc + ".register(int)\nresult = 1");
        ASSERT_TRUE(wrote.ok) << c.what << ": " << wrote.error;
        const auto read = run(c.reader, "import collections.abc\nresult = isinstance(1, " + abc + ")" + c.readerTail);
        ASSERT_TRUE(read.ok) << c.what << ": " << read.error;
        EXPECT_EQ(read.result, c.shared ? "true" : "false") << c.what;
    }
}

TEST_F(HostedScriptTest, ProjectFunctionsRunInTheCallersOwnHost) {
    engine->setProjectScripts({core::ProjectScript{
        "tools", "import os\ncount = 0\n\ndef where():\n    return os.getpid()\n\n"
                 "def bump():\n    global count\n    count += 1\n    return count\n\nLIMIT = 3\n"}});
    startHosted(false);
    const auto pids = [&](const services::Caller& caller) {
        const auto e = evaluate("import os\nreturn [os.getpid(), arvane.custom.tools.where()]", "null", caller);
        EXPECT_TRUE(e.ok) << e.error;
        return e.ok ? nlohmann::json::parse(e.result) : nlohmann::json::array({0, 1});
    };
    const auto developer = sessionScriptCaller("dev", "Developer");
    const auto hosted = pids(developer);
    EXPECT_NE(hosted[0].get<int>(), static_cast<int>(::getpid()));
    EXPECT_EQ(hosted[1], hosted[0]) << "the project function ran outside the caller's host";
    const auto here = pids(gatewayScriptCaller());
    EXPECT_EQ(here[0].get<int>(), static_cast<int>(::getpid()));
    EXPECT_EQ(here[1], here[0]);

    // Module state lives in the caller's host: another caller never sees it.
    EXPECT_EQ(evaluate("return arvane.custom.tools.bump()", "null", developer).result, "1");
    EXPECT_EQ(evaluate("return arvane.custom.tools.bump()", "null", developer).result, "2");
    EXPECT_EQ(evaluate("return arvane.custom.tools.bump()", "null", sessionScriptCaller("op", "Operator")).result,
              "1");

    const std::pair<const char*, const char*> refusals[] = {
        {"return arvane.custom.nothing.f()", "AttributeError: Project script 'nothing' not found"},
        {"return arvane.custom.tools.missing()", "AttributeError: Function 'missing' not found in project script 'tools'"},
        {"return arvane.custom.tools.LIMIT()", "TypeError: 'LIMIT' in project script 'tools' is not callable"},
    };
    for (const auto& [code, error] : refusals) {
        const auto e = evaluate(code, "null", developer);
        EXPECT_FALSE(e.ok) << code;
        EXPECT_NE(e.error.find(error), std::string::npos) << code << "\n  got: " << e.error;
    }
}

// Hosts are forked from one prepared template: each must still draw its own
// random numbers, and be its own process.
TEST_F(HostedScriptTest, HostsForkedFromOneTemplateShareNoRandomState) {
    startHosted(false);
    const auto first = evaluate("import os, random\nreturn [os.getpid(), random.random()]", "null",
                                sessionScriptCaller("op1", "Operator"));
    const auto second = evaluate("import os, random\nreturn [os.getpid(), random.random()]", "null",
                                 sessionScriptCaller("op2", "Operator"));
    ASSERT_TRUE(first.ok) << first.error;
    ASSERT_TRUE(second.ok) << second.error;
    const auto a = nlohmann::json::parse(first.result);
    const auto b = nlohmann::json::parse(second.result);
    EXPECT_NE(a[0], b[0]) << "two callers ran in one host";
    EXPECT_NE(a[1], b[1]) << "two hosts drew the same random number";
    ASSERT_TRUE(engine->stop());
}

// With more callers than hosts each caller's run may have to wait for a host
// of its own to start: every run still answers, and the operator is told
// once a spell, not once a run.
TEST_F(HostedScriptTest, CallersOutnumberingTheHostsAreServedAndWarnedOfOnce) {
    kordo::testsupport::LogCapture log;
    startHosted(true);
    const std::vector<services::Caller> callers = {sessionScriptCaller("op1", "Operator"),
                                                   sessionScriptCaller("op2", "Operator"),
                                                   sessionScriptCaller("op3", "Operator")};
    for (int round = 0; round < 3; ++round) {
        for (const auto& caller : callers) {
            const auto outcome = evaluate("return value + 1", "1", caller);
            ASSERT_TRUE(outcome.ok) << outcome.error;
            EXPECT_EQ(outcome.result, "2");
        }
    }
    EXPECT_EQ(log.count(spdlog::level::warn, "[ScriptHost] More callers run scripts than there are script hosts (2): 1 "
                                             "idle host(s) ended to start one for another caller"),
              1u);
    ASSERT_TRUE(engine->stop());
}

// A project script's module runs only where a caller uses it: loading it
// only compiles it (in a host), so with the sandbox off (only the operating
// system's walls standing) a module whose top level writes a file writes
// nothing when loaded, and nothing from a Developer's host either.
TEST_F(HostedScriptTest, ProjectModulesRunOnlyWhereTheirCallersUseThem) {
    const std::string probe = (dir.path() / "probe").string();
    engine->setProjectScripts({{"probing", "open(" + nlohmann::json(probe).dump() +
                                               ", 'w').write('ran')\n\ndef f():\n    return 1\n"},
                               {"tools", "def add(a, b):\n    return a + b\n"},
                               {"broken", "def f(:\n"}});
    kordo::testsupport::LogCapture log;
    startHosted(false);
    ASSERT_TRUE(kordo::testsupport::waitFor([&] { return log.count("project script(s) loaded") > 0; }));
    EXPECT_EQ(log.count("[ScriptEngine] Project script 'tools' loaded"), 1u);
    EXPECT_EQ(log.count("[ScriptEngine] Project script 'probing' loaded"), 1u);
    EXPECT_EQ(log.count(spdlog::level::err, "[ScriptEngine] Project script 'broken' compilation failed"), 1u);
    EXPECT_FALSE(std::filesystem::exists(probe)) << "a project module ran when it was loaded";

    const auto developer = sessionScriptCaller("dev", "Developer");
    const auto added = evaluate("return arvane.custom.tools.add(1, 2)", "null", developer);
    EXPECT_EQ(added.result, "3") << added.error;
    const auto probing = evaluate("return arvane.custom.probing.f()", "null", developer);
    EXPECT_FALSE(probing.ok) << probing.result;
    EXPECT_FALSE(std::filesystem::exists(probe)) << "a project module wrote from a Developer's host";
    const auto broken = evaluate("return arvane.custom.broken.f()", "null", developer);
    EXPECT_NE(broken.error.find("AttributeError: Project script 'broken' not found"), std::string::npos)
        << broken.error;
    ASSERT_TRUE(engine->stop());
}

namespace {

std::size_t peakResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
}

}  // namespace

// Compiling a text costs the compiler as much as the text asks: a million
// statements take over a gigabyte and seconds of one thread holding the
// interpreter. Every compile of a caller's text (a strict script's check,
// a syntax check, a project script's load) meets it in a host, whose budget
// ends it; the gateway's own memory never grows by it.
TEST_F(HostedScriptTest, AHostileTextIsCompiledInAHostNeverHere) {
    startHosted(true, 384);
    std::string bomb;
    for (int i = 0; i < 1'000'000; ++i) bomb += "x = 1\n";
    const std::size_t before = peakResidentKb();

    std::promise<std::pair<bool, std::string>> strict;
    engine->checkStrict(bomb, [&](bool ok, std::string error) { strict.set_value({ok, std::move(error)}); });
    const auto strictOutcome = strict.get_future().get();
    EXPECT_FALSE(strictOutcome.first);
    std::promise<ScriptEngine::SyntaxResult> syntax;
    engine->checkSyntax(bomb, ScriptEngine::SyntaxMode::Module,
                        [&](ScriptEngine::SyntaxResult r) { syntax.set_value(std::move(r)); });
    EXPECT_FALSE(syntax.get_future().get().ok);
    kordo::testsupport::LogCapture log;
    engine->setProjectScripts({{"bomb", bomb}});
    ASSERT_TRUE(kordo::testsupport::waitFor([&] { return log.count("project script(s) loaded") > 0; },
                                            std::chrono::seconds(30)));
    EXPECT_EQ(log.count(spdlog::level::err, "[ScriptEngine] Project script 'bomb' compilation failed"), 1u);

    EXPECT_LT(peakResidentKb(), before + 512 * 1024) << "a compile ran in this process";
    EXPECT_EQ(evaluate("return 1 + 1").result, "2");
    // A strict text that compiles still passes its check.
    std::promise<std::pair<bool, std::string>> fine;
    engine->checkStrict("result = 1", [&](bool ok, std::string error) { fine.set_value({ok, std::move(error)}); });
    const auto fineOutcome = fine.get_future().get();
    EXPECT_TRUE(fineOutcome.first) << fineOutcome.second;
    ASSERT_TRUE(engine->stop());
}

// A mail server that takes the connection and never speaks: the mail gives
// up when the hosted run's time is up, not after the mail settings' minute,
// so the run answers at its limit.
TEST_F(HostedScriptTest, AMailToASilentServerEndsWithItsRun) {
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    outbound::MailSender::Settings settings;
    settings.host = "127.0.0.1";
    settings.port = ntohs(address.sin_port);
    settings.useTls = false;
    settings.fromAddress = "gateway@plant.test";
    settings.timeoutMs = 60000;
    outbound::MailSender sender(settings);
    engine->services().setMailSender(&sender);
    startHosted(true);
    // The mail's wait ends with the run's time, so the run ends inside the
    // host at its limit: either the host's own interruption or the mail's
    // failure reaches the script first (the script may catch the latter and
    // say so). Had the gateway still been waiting on the mail, the host would
    // have been stopped from outside.
    const auto sent = evaluate("arvane.mail.send(['ops@plant.test'], 'Level', 'High')\nreturn 'sent'");
    EXPECT_FALSE(sent.ok) << sent.result;
    const bool endedInHost = sent.error == "Timeout: script exceeded 5000 ms and was interrupted" ||
                             sent.error.find("MailError") != std::string::npos;
    EXPECT_TRUE(endedInHost) << sent.error;
    EXPECT_EQ(sent.error.find("host process was stopped"), std::string::npos) << sent.error;
    ASSERT_TRUE(engine->stop());
    engine->services().clearMailSender(&sender);
    ::close(silent);
}

// With no host able to start, what would run in a host is refused rather
// than run (or compiled) in this process.
TEST_F(HostedScriptTest, WithoutHostsUserTextIsNeverRunOrCompiledHere) {
    ScriptHostOptions options;
    options.executable = dir.path() / "no-such-script-host";
    options.size = 2;
    engine->setScriptHosts(options);
    ASSERT_TRUE(engine->start());
    const std::string refused = "no script host could start";

    std::promise<ScriptEngine::SyntaxResult> checked;
    engine->checkSyntax("x = (1,", ScriptEngine::SyntaxMode::Module,
                        [&](ScriptEngine::SyntaxResult r) { checked.set_value(std::move(r)); });
    const auto syntax = checked.get_future().get();
    EXPECT_FALSE(syntax.ok);
    EXPECT_NE(syntax.message.find(refused), std::string::npos) << syntax.message;

    std::promise<Evaluation> ran;
    engine->evaluateStrict("result = 1", "{}", StrictOptions{},
                           [&](std::string result, bool ok, std::string error) { ran.set_value({result, ok, error}); },
                           gatewayScriptCaller());
    const auto strict = ran.get_future().get();
    EXPECT_FALSE(strict.ok);
    EXPECT_NE(strict.error.find(refused), std::string::npos) << strict.error;

    std::promise<std::pair<bool, std::string>> strictCheck;
    engine->checkStrict("result = (1,", [&](bool ok, std::string error) { strictCheck.set_value({ok, std::move(error)}); });
    const auto checkedStrict = strictCheck.get_future().get();
    EXPECT_FALSE(checkedStrict.first);
    EXPECT_NE(checkedStrict.second.find(refused), std::string::npos) << checkedStrict.second;
}

TEST_F(HostedScriptTest, GatewayScriptsKeepTheirStateInTheirOwnHostUntilItIsStopped) {
    // Counts its runs in module state; one value makes it sit in a long
    // built-in call the watchdog cannot end.
    auto counter = script("counter", core::ScriptTrigger::TagChange,
                          "try:\n    runs += 1\nexcept NameError:\n    runs = 1\n"
                          "if new_value == 99:\n    sum(range(3 * 10**9))\n"
                          "arvane.write_tag('[DEFAULT]Output', runs)\n");
    counter.triggerTag = "[DEFAULT]Input";
    counter.timeoutMs = 300;
    engine->loadScripts({counter});
    kordo::testsupport::LogCapture log;
    startHosted(true);
    const auto change = [&](std::int32_t v) {
        ASSERT_NE(tags->writeTag("[DEFAULT]Input", kordo::tagsupport::good(v)), core::TagWriteResult::NoSuchTag);
    };
    for (std::int32_t v = 1; v <= 3; ++v) {
        change(v);
        ASSERT_TRUE(kordo::testsupport::waitFor([&] { return value("[DEFAULT]Output") == core::TagValue(v); }))
            << std::get<std::int32_t>(value("[DEFAULT]Output"));
    }
    // The gateway's interpreter never saw the script's module.
    EXPECT_TRUE(evaluate("return 1").ok);

    change(99);
    ASSERT_TRUE(kordo::testsupport::waitFor([&] { return log.count("the module state of every gateway script in that host is lost") > 0; }));
    EXPECT_EQ(value("[DEFAULT]Output"), core::TagValue(std::int32_t{3}));
    // A new host starts the script afresh.
    change(5);
    ASSERT_TRUE(kordo::testsupport::waitFor([&] { return value("[DEFAULT]Output") == core::TagValue(std::int32_t{1}); }))
        << std::get<std::int32_t>(value("[DEFAULT]Output"));
    // The capture leaves the logger's sink list when it goes; no script
    // thread may be logging then.
    ASSERT_TRUE(engine->stop());
}

}  // namespace
}  // namespace arvane::scripting::test
