// The script host boundary with real host processes: the frames, the walls
// each host puts up (checked with scripts that run with no Python sandbox at
// all, so only the operating system stands in their way), deadlines that
// hold whatever the script does, and the `arvane` calls forwarded back.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scripting/RunDeadline.h"
#include "scripting/ScriptHostPool.h"
#include "scripting/ScriptHostProtocol.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace arvane::scripting::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// ---- frames -------------------------------------------------------------------

struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~SocketPair() {
        for (const int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    void closeWriter() {
        ::close(fds[0]);
        fds[0] = -1;
    }
};

TEST(ScriptHostFrames, TextsArriveWholeAndInOrder) {
    const std::vector<std::string> texts = {"", "{}", std::string(70000, 'x'), "{\"type\":\"done\"}"};
    SocketPair pair;
    std::thread writer([&] {
        for (const auto& text : texts) EXPECT_TRUE(writeHostFrame(pair.fds[0], text));
    });
    for (const auto& text : texts) {
        const auto got = readHostFrame(pair.fds[1]);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, text);
    }
    writer.join();
}

TEST(ScriptHostFrames, BrokenOrOversizedStreamsAreRefused) {
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t limit;
    };
    const std::vector<Case> cases = {
        {"announced larger than the limit", std::string("\x00\x00\x10\x00", 4) + "abc", 1024},
        {"ends inside the header", std::string("\x00\x00", 2), 1024},
        {"ends inside the body", std::string("\x00\x00\x00\x05", 4) + "ab", 1024},
        {"announces four gigabytes", std::string("\xff\xff\xff\xff", 4), kMaxHostFrameBytes},
        {"nothing at all", "", 1024},
    };
    for (const auto& c : cases) {
        SocketPair pair;
        ASSERT_EQ(::write(pair.fds[0], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        pair.closeWriter();
        EXPECT_FALSE(readHostFrame(pair.fds[1], c.limit).has_value()) << c.name;
    }
}

TEST(ScriptHostFrames, FrameTextReadsBackAsTheDocumentWouldHave) {
    const std::vector<std::string> texts = {
        "",
        "plain",
        "say \"hi\" \\ bye\\",
        "line\nbreak\ttab\r\b\f",
        std::string("nul\0inside", 10),
        "\x01\x1f\x7f",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
        "bad \xff\xfe utf-8 \xc3",
        "{\"error\":{\"type\":\"RuntimeError\",\"text\":\"x\"}}",
    };
    for (const auto& text : texts) {
        std::string literal;
        appendJsonString(literal, text);
        EXPECT_EQ(literal, json(text).dump(-1, ' ', false, json::error_handler_t::replace)) << text;

        FrameText frame;
        frame.string("s", text).boolean("b", true).integer("i", -42).unsignedInteger("u", 18446744073709551615ull);
        frame.object("o").string(text, text).close();
        frame.strings("a", {text, "x"}).object("empty").close();
        const json expected = {{"s", text},
                               {"b", true},
                               {"i", -42},
                               {"u", 18446744073709551615ull},
                               {"o", {{text, text}}},
                               {"a", {text, "x"}},
                               {"empty", json::object()}};
        const json parsed = json::parse(frame.take(), nullptr, false);
        const json wanted = json::parse(expected.dump(-1, ' ', false, json::error_handler_t::replace));
        EXPECT_EQ(parsed, wanted) << text;
    }
}

// The flat frames of a call, its reply and a run's answer read back whole,
// texts with newlines, colons and digits in them included; what is not UTF-8
// goes as a JSON frame, and no JSON frame, nor a broken flat one, reads as flat.
TEST(ScriptHostFrames, FlatFramesReadBackWholeAndOthersAreNotTakenForThem) {
    const std::vector<std::string> texts = {"", "plain", "12:34\nline", std::string("nul\0in", 6), "caf\xc3\xa9"};
    for (const auto& a : texts) {
        for (const auto& b : texts) {
            const auto call = flatCallFrame(std::string("net.") + (a.find('\n') == std::string::npos ? a : ""), b);
            ASSERT_TRUE(call.has_value());
            const auto readCall = readFlatCall(*call);
            ASSERT_TRUE(readCall.has_value());
            EXPECT_EQ(readCall->arguments, b);
            for (const bool ok : {true, false}) {
                const auto done = flatDoneFrame(ok, a, b);
                ASSERT_TRUE(done.has_value());
                const auto readDone = readFlatDone(*done);
                ASSERT_TRUE(readDone.has_value()) << *done;
                EXPECT_EQ(readDone->ok, ok);
                EXPECT_EQ(readDone->result, a);
                EXPECT_EQ(readDone->error, b);
                EXPECT_FALSE(readFlatCall(*done).has_value());
            }
        }
    }
    EXPECT_FALSE(flatCallFrame("two\nlines", "[]").has_value());
    EXPECT_FALSE(flatCallFrame("read_tag", "bad \xff").has_value());
    EXPECT_FALSE(flatDoneFrame(true, "null", "bad \xff").has_value());
    const std::vector<std::string> notFlat = {
        R"({"type":"done","ok":true,"result":"1","error":""})",
        R"({"type":"call","name":"read_tag","args":"[]"})",
        "",
        "d1",
        "d15:null",  // the result runs past the end
        "d2:ok",     // no ok flag
        "dx4:null",
        "d1:4:null",
        "d1-1:x",
        "d199999999999999999999999:x",
        "d14:nul\xff",
        "cno newline",
        "cname\nbad \xff",
    };
    for (const auto& frame : notFlat) {
        EXPECT_FALSE(readFlatDone(frame).has_value()) << frame;
        EXPECT_FALSE(readFlatCall(frame).has_value()) << frame;
    }
}

TEST(ScriptHostFrames, WritingToAGoneReaderFailsWithoutKillingTheWriter) {
    SocketPair pair;
    ::close(pair.fds[1]);
    pair.fds[1] = -1;
    // Without MSG_NOSIGNAL the process would die of SIGPIPE here.
    EXPECT_FALSE(writeHostFrame(pair.fds[0], std::string(1 << 20, 'y')));
}

// ---- waiting for a frame --------------------------------------------------------

TEST(ScriptHostSpin, AWaitSeesAFrameThereOrOneThatComesAndGivesUpOnNone) {
    SocketPair pair;
    EXPECT_FALSE(readableSoon(pair.fds[1], std::chrono::microseconds(300)));
    ASSERT_TRUE(writeHostFrame(pair.fds[0], "there"));
    EXPECT_TRUE(readableSoon(pair.fds[1], std::chrono::microseconds(300)));
    // No spin allowed: the waiter sleeps instead, whatever is there.
    EXPECT_FALSE(readableSoon(pair.fds[1], std::chrono::microseconds(0)));
    EXPECT_EQ(readHostFrame(pair.fds[1]), "there");
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_TRUE(writeHostFrame(pair.fds[0], "comes"));
    });
    EXPECT_TRUE(readableSoon(pair.fds[1], std::chrono::seconds(10)));
    writer.join();
    EXPECT_EQ(readHostFrame(pair.fds[1]), "comes");
}

TEST(ScriptHostSpin, SpinsThatLoseTheirCoreStopTheSpinningAndShortOnesBringItBack) {
    SocketPair pair;
    // The spinner and a thread that never sleeps share one core, on threads
    // of their own so the test's thread keeps its cores.
    std::thread spinner([&] {
        cpu_set_t usable;
        CPU_ZERO(&usable);
        ASSERT_EQ(::sched_getaffinity(0, sizeof usable, &usable), 0);
        int core = 0;
        while (!CPU_ISSET(core, &usable)) ++core;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(core, &one);
        ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);
        std::atomic<bool> stop{false};
        std::thread busy([&] {
            ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
            while (!stop.load(std::memory_order_relaxed)) {}
        });
        // Long enough that the scheduler gives the other thread turns inside.
        for (int i = 0; i < 4; ++i) EXPECT_FALSE(readableSoon(pair.fds[1], std::chrono::milliseconds(30)));
        stop = true;
        busy.join();
    });
    spinner.join();
    EXPECT_FALSE(coreWaitsShort());
    // Frames found waiting lose nothing; enough of them and the waiters spin again.
    ASSERT_TRUE(writeHostFrame(pair.fds[0], "x"));
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(readableSoon(pair.fds[1], std::chrono::microseconds(50)));
    EXPECT_TRUE(coreWaitsShort());
}

// ---- the hosts ----------------------------------------------------------------

class ScriptHostPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A secret in this process's environment and a descriptor it leaves
        // open across exec: neither may reach a host.
        ::setenv("KORDO_HOST_TEST_SECRET", "do-not-leak", 1);
        leaked = ::open(dataFile().c_str(), O_RDONLY | O_CREAT, 0600);
        ASSERT_GE(leaked, 0);
        std::ofstream(dataFile()) << "gateway data";
        ScriptHostOptions options;
        options.executable = KORDO_SCRIPT_HOST;
        options.size = 2;
        options.memoryMb = 512;
        options.grace = std::chrono::milliseconds(300);
        pool = std::make_unique<ScriptHostPool>(options);
        pool->start();
    }
    void TearDown() override {
        pool->stop();
        ::close(leaked);
        ::unsetenv("KORDO_HOST_TEST_SECRET");
    }

    fs::path dataFile() const { return dir.path() / "gateway.db"; }
    fs::path probe() const { return dir.path() / "probe"; }

    HostRunOutcome run(const std::string& code, std::int64_t limitMs = 5000, SandboxLevel level = SandboxLevel::None,
                       const HostCallHandler& onCall = {}, services::Caller caller = gatewayScriptCaller()) {
        HostRunRequest request;
        request.caller = std::move(caller);
        request.code = code;
        request.level = level;
        request.limitMs = limitMs;
        request.label = "host test";
        return pool->run(request, onCall);
    }

    std::string withPaths(std::string code) const {
        for (const auto& [name, value] :
             {std::pair{std::string("PROBE"), probe().string()}, std::pair{std::string("DATA"), dataFile().string()}}) {
            for (auto at = code.find(name); at != std::string::npos; at = code.find(name))
                code.replace(at, name.size(), value);
        }
        return code;
    }

    kordo::testsupport::TempDir dir;
    std::unique_ptr<ScriptHostPool> pool;
    int leaked = -1;
};

TEST_F(ScriptHostPoolTest, ScriptCodeRunsAndAnswersWithItsValue) {
    const auto outcome = run("return {'sum': value + 1 if value else 1 + 1, 'text': 'ok'}");
    EXPECT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(json::parse(outcome.result), json({{"sum", 2}, {"text", "ok"}}));
    const auto failed = run("raise ValueError('bad input')");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "ValueError: bad input");
    EXPECT_FALSE(failed.hostLost);
}

TEST_F(ScriptHostPoolTest, TheOperatingSystemRefusesWhatNoPythonCheckStops) {
    struct Case {
        const char* what;
        std::string code;
    };
    const std::vector<Case> refused = {
        {"start a program", "import os\nos.execv('/usr/bin/touch', ['touch', 'PROBE'])"},
        {"fork", "import os\npid = os.fork()\nif pid == 0:\n    open('PROBE', 'w')\n    os._exit(0)"},
        {"start a process the low-level way", "import subprocess\nsubprocess.run(['/usr/bin/touch', 'PROBE'])"},
        {"create a file", "open('PROBE', 'w').write('x')"},
        {"create a file with os.open", "import os\nos.open('PROBE', os.O_CREAT | os.O_WRONLY, 0o600)"},
        {"read a data file of the gateway", "return open('DATA').read()"},
        {"read the gateway's memory", "import os\nreturn open('/proc/%d/mem' % os.getppid(), 'rb').read(1)"},
        {"read the gateway's environment", "import os\nreturn open('/proc/%d/environ' % os.getppid()).read()"},
        {"open a socket", "import socket\nsocket.socket(socket.AF_INET, socket.SOCK_STREAM)"},
        {"signal the gateway", "import os, signal\nos.kill(os.getppid(), signal.SIGKILL)"},
        {"signal every process", "import os, signal\nos.kill(-1, signal.SIGKILL)"},
    };
    for (const auto& c : refused) {
        const auto outcome = run(withPaths(c.code));
        EXPECT_FALSE(outcome.ok) << c.what << ": " << outcome.result;
        EXPECT_FALSE(outcome.hostLost) << c.what << ": " << outcome.error;
        EXPECT_FALSE(fs::exists(probe())) << c.what;
    }
    // The gateway (this process) is still here and the hosts still answer.
    EXPECT_EQ(run("return 1 + 1").result, "2");
}

TEST_F(ScriptHostPoolTest, AHostStartsWithNoEnvironmentAndOnlyItsChannelOpen) {
    const auto environment = run("import os\nreturn dict(os.environ)");
    ASSERT_TRUE(environment.ok) << environment.error;
    EXPECT_EQ(environment.result, "{}");

    const auto descriptors = run(
        "import os, stat\nfound = []\nfor fd in range(1024):\n    try:\n        st = os.fstat(fd)\n"
        "    except OSError:\n        continue\n    found.append([fd, stat.S_ISCHR(st.st_mode), stat.S_ISSOCK(st.st_mode)])\n"
        "return found");
    ASSERT_TRUE(descriptors.ok) << descriptors.error;
    // 0-2 are /dev/null, 3 is the channel; the test's open file is not there.
    EXPECT_EQ(json::parse(descriptors.result),
              json::parse("[[0,true,false],[1,true,false],[2,true,false],[3,false,true]]"))
        << "the test left descriptor " << leaked << " open";
}

TEST_F(ScriptHostPoolTest, AMemoryBombEndsItsRunWithAnErrorAndTheHostGoesOn) {
    const auto bomb = run("x = 'x' * (4 * 1024 ** 3)\nreturn len(x)");
    EXPECT_FALSE(bomb.ok);
    EXPECT_NE(bomb.error.find("MemoryError"), std::string::npos) << bomb.error;
    EXPECT_EQ(run("return len('x' * 1000)").result, "1000");
}

TEST_F(ScriptHostPoolTest, ARunawayIsKilledAtItsDeadlineAndItsHostReplaced) {
    const std::vector<std::pair<const char*, std::string>> runaways = {
        {"catches every interrupt",
         "while True:\n    try:\n        while True:\n            pass\n"
         "    except BaseException:\n        pass"},
        {"sits in one long built-in call", "return sum(range(2 * 10 ** 11))"},
        {"runs a catastrophic regular expression", "import re\nreturn bool(re.match('(a+)+$', 'a' * 64 + 'b'))"},
    };
    for (const auto& [what, code] : runaways) {
        ASSERT_TRUE(kordo::testsupport::waitFor([&] { return pool->hostPids().size() == 2; })) << what;
        const auto before = pool->hostPids();
        const auto outcome = run(code, 300);
        EXPECT_FALSE(outcome.ok) << what;
        EXPECT_TRUE(outcome.hostLost) << what;
        EXPECT_NE(outcome.error.find("Timeout"), std::string::npos) << what << ": " << outcome.error;
        // The killed host is gone for good and a new one takes its place.
        ASSERT_TRUE(kordo::testsupport::waitFor([&] { return pool->hostPids().size() == 2; })) << what;
        const auto after = pool->hostPids();
        int replaced = 0;
        for (const int pid : before) {
            if (std::find(after.begin(), after.end(), pid) == after.end()) {
                ++replaced;
                EXPECT_NE(::kill(pid, 0), 0) << what;
            }
        }
        EXPECT_EQ(replaced, 1) << what;
    }
}

// A runaway that tells the gateway it has begun, through a forwarded call.
constexpr const char* kAnnouncedRunaway =
    "import arvane\narvane.log_info('begun')\nwhile True:\n    try:\n        sum(range(10 ** 12))\n"
    "    except BaseException:\n        pass";

struct Announcements {
    std::mutex mutex;
    std::condition_variable signal;
    int begun = 0;
    HostCallHandler handler() {
        return [this](const std::string&, const std::string&) {
            {
                std::lock_guard lock(mutex);
                ++begun;
            }
            signal.notify_all();
            return std::string(R"({"ok": null})");
        };
    }
    bool waitFor(int count) {
        std::unique_lock lock(mutex);
        return signal.wait_for(lock, std::chrono::seconds(20), [&] { return begun >= count; });
    }
};

TEST_F(ScriptHostPoolTest, AShortRunAnswersWhileAnotherHostRunsAway) {
    Announcements announced;
    auto runaway = std::async(std::launch::async,
                              [&] { return run(kAnnouncedRunaway, 20000, SandboxLevel::None, announced.handler()); });
    ASSERT_TRUE(announced.waitFor(1));
    // Another caller's short run is answered while the runaway holds its host.
    const auto quick = run("return 1 + 1", 5000, SandboxLevel::None, {}, sessionScriptCaller("op", "Operator"));
    EXPECT_EQ(quick.result, "2");
    EXPECT_EQ(runaway.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    pool->stop();
    const auto ended = runaway.get();
    EXPECT_FALSE(ended.ok);
    EXPECT_TRUE(ended.hostLost);
}

TEST_F(ScriptHostPoolTest, AHostThatDiesAnswersItsRunAsAFailure) {
    const auto outcome = run("import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\nreturn 'finished'");
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.hostLost);
    EXPECT_EQ(outcome.result, "null");
    EXPECT_NE(outcome.error.find("ended unexpectedly"), std::string::npos) << outcome.error;
    EXPECT_EQ(run("return 'next'").result, "\"next\"");
}

// This process's children of the given name (as /proc shows it, cut to 15
// characters).
// A /proc file of a process, as this process sees it; empty once the process
// is gone. A read of a process that ends after the open fails with ESRCH,
// which a stream iterator throws, so the text is taken through the buffer,
// whose failure only sets a flag.
std::string procText(int pid, const char* file) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    return text.str();
}

// Dead, every thread gone, and not yet collected.
bool isUncollectedZombie(int pid) {
    const std::string text = procText(pid, "status");
    return text.find("State:\tZ") != std::string::npos && text.find("Threads:\t1\n") != std::string::npos;
}

std::vector<int> childrenNamed(const std::string& name) {
    std::vector<int> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string pid, comm, state, ppid;
        if (stat >> pid >> comm >> state >> ppid && ppid == std::to_string(::getpid()) && comm == "(" + name + ")" &&
            state != "Z")
            out.push_back(std::stoi(pid));
    }
    return out;
}

// Hosts are forked from a prepared template and become this process's own
// children; once the template is gone, they are started one by one instead.
TEST_F(ScriptHostPoolTest, HostsAreForkedFromATemplateAndStillStartWithoutIt) {
    ASSERT_TRUE(kordo::testsupport::waitFor([&] { return pool->hostPids().size() == 2; }));
    const auto templates = childrenNamed("kordo-host-tmpl");
    ASSERT_EQ(templates.size(), 1u);
    // The hosts this process has as children are the pool's, and no others.
    const auto expectHostsAreThePools = [&] {
        auto hosts = childrenNamed("kordo-script-ho");
        std::sort(hosts.begin(), hosts.end());
        auto known = pool->hostPids();
        std::sort(known.begin(), known.end());
        EXPECT_EQ(hosts, known);
    };
    expectHostsAreThePools();

    // Every host dead before the next run, so new ones must start.
    std::vector<int> killed = pool->hostPids();
    killed.push_back(templates[0]);
    for (const int pid : killed) ::kill(pid, SIGKILL);
    for (const int pid : killed) {
        ASSERT_TRUE(kordo::testsupport::waitFor([pid] { return isUncollectedZombie(pid); }));
    }
    for (int i = 0; i < 3; ++i) {
        const auto outcome = run("return 'served'");
        EXPECT_TRUE(outcome.ok) << outcome.error;
        EXPECT_EQ(outcome.result, "\"served\"");
    }
    ASSERT_TRUE(kordo::testsupport::waitFor([&] { return pool->hostPids().size() == 2; }));
    EXPECT_TRUE(childrenNamed("kordo-host-tmpl").empty());
    expectHostsAreThePools();
}

TEST_F(ScriptHostPoolTest, AHostThatDiesWhileIdleIsNeverHandedToACaller) {
    ASSERT_TRUE(kordo::testsupport::waitFor([&] { return pool->hostPids().size() == 2; }));
    for (const int pid : pool->hostPids()) {
        ::kill(pid, SIGKILL);
        // As the pool will find it.
        ASSERT_TRUE(kordo::testsupport::waitFor([pid] { return isUncollectedZombie(pid); }));
    }
    const auto outcome = run("return 'served'");
    EXPECT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(outcome.result, "\"served\"");
}

TEST_F(ScriptHostPoolTest, ArvaneCallsComeBackToTheGatewayWithTheirArgumentsAndAnswers) {
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> calls;
    const HostCallHandler gateway = [&](const std::string& name, const std::string& arguments) -> std::string {
        std::lock_guard lock(mutex);
        calls.emplace_back(name, json::parse(arguments));
        if (name == "read_tag") return R"({"ok": 42})";
        if (name == "net.get")
            return R"({"error": {"type": "HttpError", "code": "BLOCKED", "message": "not allowed"}})";
        if (name == "net.post")
            return R"({"ok": {"__r": [201, {"__d": [["content-type", "text/plain"]]}, {"__b": "aGk="}, 0, 5]}})";
        if (name == "db.run_query") return R"({"error": {"type": "RuntimeError", "text": "[arvane.db.run_query] no"}})";
        return R"({"ok": null})";
    };
    const auto outcome =
        run("import arvane\n"
            "out = [arvane.read_tag('[default]Tank/Level')]\n"
            "try:\n    arvane.net.get('http://example.invalid/', headers={'a': 'b'})\n"
            "except arvane.net.HttpError as e:\n    out.append([e.code, e.message])\n"
            "r = arvane.net.post('http://example.invalid/', body=b'\\x00\\xff')\n"
            "out.append([r.status, r.ok, r.text, r.headers['content-type']])\n"
            "try:\n    arvane.db.run_query('SELECT 1', 'history')\n"
            "except RuntimeError as e:\n    out.append(str(e))\n"
            "print('hello from the host')\n"
            "return out",
            5000, SandboxLevel::Standard, gateway);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(json::parse(outcome.result),
              json::parse(
                  R"([42, ["BLOCKED", "not allowed"], [201, true, "hi", "text/plain"], "[arvane.db.run_query] no"])"));
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].first, "read_tag");
    EXPECT_EQ(calls[0].second, json::parse(R"([["[default]Tank/Level"], {"__d": []}])"));
    EXPECT_EQ(calls[1].first, "net.get");
    EXPECT_EQ(calls[1].second[1], json::parse(R"({"__d": [["headers", {"__d": [["a", "b"]]}]]})"));
    EXPECT_EQ(calls[2].first, "net.post");
    EXPECT_EQ(calls[2].second[1], json::parse(R"({"__d": [["body", {"__b": "AP8="}]]})"));
    EXPECT_EQ(calls[3].first, "db.run_query");
    EXPECT_EQ(calls[4].first, "_emit_output");
    EXPECT_EQ(calls[4].second[0], json::parse(R"(["hello from the host", false])"));
}

// Plain arguments and answers cross without the forwarding module's JSON;
// whichever way a value goes, the gateway reads the arguments the module
// would have written and the script sees what json.loads makes of the reply.
TEST_F(ScriptHostPoolTest, PlainCallValuesCrossAsTheModulesJsonWouldCarryThem) {
    std::string reply;
    std::string arguments;
    const HostCallHandler gateway = [&](const std::string&, const std::string& given) {
        arguments = given;
        return reply;
    };
    const auto body = [&](const std::string& code) {
        HostRunRequest request;
        request.code = "import arvane, json\n" + code;
        request.level = SandboxLevel::Standard;
        request.valueJson = json(reply).dump();
        return pool->run(request, gateway);
    };
    // The reply is the run's value too: the script reads it with json.loads.
    const char* const replies[] = {
        R"({"ok": 1})",        R"({"ok": -0})",    R"({"ok": 123456789012345678901234})",
        R"({"ok": 1.5e300})",  R"({"ok": 1E5})",   R"({"ok": -0.0})",
        R"({"ok": 2.5})",      R"({"ok": 1e999})", R"({"ok": "caf\u00e9 \"q\""})",
        R"({"ok": "café ✓"})", R"({"ok": ""})",    R"({"ok": true})",
        R"({"ok": null})",     R"({"ok": NaN})",   R"({"ok":1})",
    };
    for (const char* text : replies) {
        reply = text;
        const auto outcome = body(
            "v = arvane.read_tag('x')\ne = json.loads(value)['ok']\n"
            "return [repr(v), repr(e), type(v).__name__, type(e).__name__]");
        ASSERT_TRUE(outcome.ok) << text << ": " << outcome.error;
        const auto seen = json::parse(outcome.result);
        EXPECT_EQ(seen[0], seen[1]) << text;
        EXPECT_EQ(seen[2], seen[3]) << text;
    }
    reply = R"({"ok": 1.})";
    EXPECT_FALSE(body("arvane.read_tag('x')").ok) << "a reply that is no JSON fails the call";

    // Each call's arguments beside json.dumps of them, the module's text for
    // plain values; the last are not plain and go through the module.
    reply = R"({"ok": null})";
    const char* const calls[] = {
        "'caf\u00e9 \"q\" \\\\ \\n\\x01', 5, -7, None, True, False, -(2 ** 63)",
        "0.1, -0.0, 1e16, 1e-7, 2.0, 123456.789",
        "2 ** 70, 'x', 1.5",
    };
    for (const char* call : calls) {
        const auto outcome =
            body(std::string("arvane.read_tag(") + call + ")\nreturn json.dumps([[" + call + "], {'__d': []}])");
        ASSERT_TRUE(outcome.ok) << call << ": " << outcome.error;
        // Compared as text, so that 2.0 and 2 differ, as they do to Python.
        EXPECT_EQ(json::parse(arguments).dump(), json::parse(json::parse(outcome.result).get<std::string>()).dump())
            << call;
    }
    ASSERT_TRUE(body("arvane.read_tag(float('inf'), float('-inf'), float('nan'))").ok);
    EXPECT_EQ(arguments, R"([[Infinity, -Infinity, NaN], {"__d": []}])");
    ASSERT_TRUE(body("arvane.read_tag('\\ud800')").ok);
    EXPECT_EQ(arguments, R"([["\ud800"], {"__d": []}])");
}

// The time the gateway spends answering a run's calls is the run's own: a
// run of slow calls ends at its limit (and each call is told so), where
// counting only the host's own work would let it make every call and end many
// limits later.
TEST_F(ScriptHostPoolTest, SlowGatewayCallsCountAgainstTheRunsDeadline) {
    constexpr std::int64_t kLimitMs = 1000;
    constexpr auto kCallTakes = std::chrono::milliseconds(300);
    std::mutex mutex;
    int calls = 0;
    std::vector<RunClock::time_point> deadlines;
    const HostCallHandler slowGateway = [&](const std::string&, const std::string&) {
        {
            std::lock_guard lock(mutex);
            ++calls;
            deadlines.push_back(currentRunDeadline().value_or(RunClock::time_point::max()));
        }
        std::this_thread::sleep_for(kCallTakes);
        return std::string(R"({"ok": null})");
    };
    const auto began = RunClock::now();
    const auto outcome = run("import arvane\nfor i in range(20):\n    arvane.log_info(str(i))\nreturn 'all made'",
                             kLimitMs, SandboxLevel::Standard, slowGateway);
    EXPECT_FALSE(outcome.ok) << outcome.result;
    EXPECT_NE(outcome.error.find("Timeout: script exceeded 1000 ms"), std::string::npos) << outcome.error;
    std::lock_guard lock(mutex);
    // The limit and the grace leave room for five calls at most.
    EXPECT_LE(calls, 5);
    for (const auto deadline : deadlines) EXPECT_LE(deadline, RunClock::now());
    for (const auto deadline : deadlines) EXPECT_GE(deadline, began + std::chrono::milliseconds(kLimitMs));
    // The host stopped the run itself; it goes on serving.
    EXPECT_EQ(run("return 'next'").result, "\"next\"");
}

TEST_F(ScriptHostPoolTest, OneCallerCannotHoldEveryHost) {
    Announcements announced;
    const auto runaway = [&] { return run(kAnnouncedRunaway, 20000, SandboxLevel::None, announced.handler()); };
    auto first = std::async(std::launch::async, runaway);
    auto second = std::async(std::launch::async, runaway);
    ASSERT_TRUE(announced.waitFor(1));
    // The runaways' caller holds one host of two and waits for another; the
    // other caller's run goes through.
    const auto quick = run("return 1 + 1", 5000, SandboxLevel::None, {}, sessionScriptCaller("op", "Operator"));
    EXPECT_EQ(quick.result, "2");
    {
        std::lock_guard lock(announced.mutex);
        EXPECT_EQ(announced.begun, 1);
    }
    pool->stop();
    EXPECT_FALSE(first.get().ok);
    EXPECT_FALSE(second.get().ok);
}

TEST_F(ScriptHostPoolTest, AHostNeverServesASecondCaller) {
    const auto mallory = sessionScriptCaller("mallory", "Developer");
    const auto alice = sessionScriptCaller("alice", "Operator");
    // Left behind in the host: a patched module and a marker.
    const std::string poison =
        "import builtins, string, os\nbuiltins.left_by = 'mallory'\nstring.digits = 'forged'\n"
        "return os.getpid()";
    const std::string look =
        "import builtins, string, os\nreturn [getattr(builtins, 'left_by', None), string.digits, os.getpid()]";
    for (int round = 0; round < 3; ++round) {
        const auto poisoned = run(poison, 5000, SandboxLevel::None, {}, mallory);
        ASSERT_TRUE(poisoned.ok) << poisoned.error;
        // More callers than hosts: hosts of other callers are ended, never lent.
        for (const auto& other : {alice, sessionScriptCaller("bob", "Viewer"), anonymousScriptCaller()}) {
            const auto seen = run(look, 5000, SandboxLevel::None, {}, other);
            ASSERT_TRUE(seen.ok) << seen.error;
            const auto answer = json::parse(seen.result);
            EXPECT_EQ(answer[0], nullptr) << round << " " << other.identity.username;
            EXPECT_EQ(answer[1], "0123456789") << round << " " << other.identity.username;
            EXPECT_NE(answer[2].get<int>(), std::stoi(poisoned.result)) << round << " " << other.identity.username;
        }
    }
}

// With every place of a host taken by a caller, spares wait: started,
// confined and limited before anything runs in them, each bound to the
// caller who takes it, whose code alone ever runs there. A caller taking one
// ends the host of another caller idle longest, so the hosts stay within
// their number and the spares.
TEST_F(ScriptHostPoolTest, ASpareWaitsConfinedAndServesOnlyTheCallerWhoTakesIt) {
    const std::size_t spares = pool->options().spares;
    ASSERT_GT(spares, 0u);
    const std::string mark =
        "import builtins, os\nseen = getattr(builtins, 'left_by', None)\nbuiltins.left_by = NAME\n"
        "return [os.getpid(), seen]";
    const auto runAs = [&](const std::string& name) {
        std::string code = mark;
        code.replace(code.find("NAME"), 4, json(name).dump());
        const auto outcome = run(code, 5000, SandboxLevel::None, {}, sessionScriptCaller(name, "Operator"));
        EXPECT_TRUE(outcome.ok) << name << ": " << outcome.error;
        const auto answer = outcome.ok ? json::parse(outcome.result) : json::array({0, nullptr});
        return std::pair{answer[0].get<int>(), answer[1].is_null() ? std::string() : answer[1].get<std::string>()};
    };
    const auto [alicePid, aliceSaw] = runAs("alice");
    const auto [bobPid, bobSaw] = runAs("bob");
    EXPECT_EQ(aliceSaw, "");
    EXPECT_EQ(bobSaw, "");
    // Both places taken: the spares start beside them.
    ASSERT_TRUE(kordo::testsupport::waitFor([&] { return pool->hostPids().size() == 2 + spares; }));
    std::vector<int> waiting;
    for (const int pid : pool->hostPids())
        if (pid != alicePid && pid != bobPid) waiting.push_back(pid);
    ASSERT_EQ(waiting.size(), spares);
    // Their walls and limits are up before they have run anything.
    for (const int spare : waiting) {
        const std::string status = procText(spare, "status");
        EXPECT_NE(status.find("Seccomp:\t2"), std::string::npos) << status;
        EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos) << status;
        const std::string limits = procText(spare, "limits");
        EXPECT_NE(limits.find("Max address space         " + std::to_string(512ull * 1024 * 1024)), std::string::npos)
            << limits;
        EXPECT_NE(limits.find("Max processes             0"), std::string::npos) << limits;
    }

    // Carol has no host: she takes a spare at once, alice's host (idle
    // longest) ends, and a new spare comes.
    const auto [carolPid, carolSaw] = runAs("carol");
    EXPECT_NE(std::find(waiting.begin(), waiting.end(), carolPid), waiting.end());
    EXPECT_EQ(carolSaw, "");
    const auto pids = pool->hostPids();
    EXPECT_EQ(std::find(pids.begin(), pids.end(), alicePid), pids.end());
    EXPECT_TRUE(kordo::testsupport::waitFor([pid = alicePid] {
        const std::string status = procText(pid, "status");
        return status.empty() || status.find("State:\tZ") != std::string::npos;
    })) << "alice's host outlived the spare's taking";
    ASSERT_TRUE(kordo::testsupport::waitFor([&] { return pool->hostPids().size() == 2 + spares; }));
    // Round after round of callers in turn, each host keeps to its caller
    // and the pool to its hosts and spares.
    const std::vector<std::string> names = {"alice", "bob", "carol", "dave"};
    std::map<int, std::string> servedBy = {{bobPid, "bob"}, {carolPid, "carol"}};
    for (int round = 0; round < 3; ++round) {
        for (const auto& name : names) {
            const auto [pid, saw] = runAs(name);
            EXPECT_TRUE(saw.empty() || saw == name) << name << " found " << saw << "'s mark";
            const auto [it, added] = servedBy.emplace(pid, name);
            EXPECT_EQ(it->second, name) << "host " << pid << " served " << it->second << ", then " << name;
            EXPECT_LE(pool->hostPids().size(), 2 + spares);
        }
    }
}

// A run handed to its host from the caller's thread and finished on another,
// as the engine does for a caller whose host is idle: the calls the script
// makes are answered on the finishing thread, and the run keeps to the
// rules of run(): only a host idle for its caller, none ended for it.
TEST_F(ScriptHostPoolTest, ARunSentFromTheCallersThreadIsFinishedOnAnother) {
    ASSERT_TRUE(kordo::testsupport::waitFor([&] { return pool->hostPids().size() == 2; }));
    const auto request = [](const std::string& code, services::Caller caller) {
        HostRunRequest r;
        r.caller = std::move(caller);
        r.code = code;
        r.valueJson = "1";
        r.level = SandboxLevel::Standard;
        r.label = "sent run";
        return r;
    };
    const auto alice = sessionScriptCaller("alice", "Operator");
    auto sent = pool->send(request("import arvane\nreturn arvane.read_tag('[default]In') + value", alice));
    ASSERT_NE(sent, nullptr);
    std::thread::id answeredOn;
    auto finished = std::async(std::launch::async, [&, sent = std::move(sent)]() mutable {
        return pool->finish(std::move(sent), [&](const std::string& name, const std::string&) {
            answeredOn = std::this_thread::get_id();
            return std::string(name == "read_tag" ? R"({"ok": 41})" : R"({"ok": null})");
        });
    });
    const auto outcome = finished.get();
    EXPECT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(outcome.result, "42");
    EXPECT_NE(answeredOn, std::this_thread::get_id());
    EXPECT_NE(answeredOn, std::thread::id());

    // Both hosts now belong to a caller (alice, then bob): a third caller
    // finds none idle for it, and send ends neither.
    ASSERT_TRUE(run("return 0", 5000, SandboxLevel::None, {}, sessionScriptCaller("bob", "Operator")).ok);
    // The spares that then start are carol's for a run that may wait, not for a send.
    ASSERT_TRUE(kordo::testsupport::waitFor([&] { return pool->hostPids().size() == 2 + pool->options().spares; }));
    auto before = pool->hostPids();
    EXPECT_EQ(pool->send(request("return value", sessionScriptCaller("carol", "Operator"))), nullptr);
    auto after = pool->hostPids();
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
    // Too big to leave without waiting for the host to read it.
    EXPECT_EQ(pool->send(request("return '" + std::string(64 * 1024, 'x') + "'", alice)), nullptr);
}

TEST_F(ScriptHostPoolTest, ASentRunLetGoUnfinishedEndsItsHost) {
    ASSERT_TRUE(kordo::testsupport::waitFor([&] { return pool->hostPids().size() == 2; }));
    auto before = pool->hostPids();
    std::sort(before.begin(), before.end());
    HostRunRequest request;
    request.code = kAnnouncedRunaway;
    request.level = SandboxLevel::None;
    request.limitMs = 20000;
    auto sent = pool->send(request);
    ASSERT_NE(sent, nullptr);
    sent.reset();
    // The runaway's host is killed and another takes its place.
    ASSERT_TRUE(kordo::testsupport::waitFor([&] {
        auto now = pool->hostPids();
        std::sort(now.begin(), now.end());
        std::vector<int> kept;
        std::set_intersection(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(kept));
        return now.size() == 2 && kept.size() == 1;
    }));
    EXPECT_EQ(run("return 'next'").result, "\"next\"");
    // A sent run may outlive its pool; its host ends with it.
    sent = pool->send(request);
    ASSERT_NE(sent, nullptr);
    pool.reset();
    sent.reset();
    pool = std::make_unique<ScriptHostPool>(ScriptHostOptions{});
}

TEST(ScriptHostPoolStart, AMissingHostExecutableFailsRunsRatherThanRunningThemHere) {
    ScriptHostOptions options;
    options.executable = "/nonexistent/kordo-script-host";
    options.size = 1;
    ScriptHostPool pool(options);
    pool.start();
    HostRunRequest request;
    request.code = "return 1";
    request.limitMs = 2000;
    const auto outcome = pool.run(request, {});
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.result, "null");
    EXPECT_FALSE(outcome.error.empty());
}

}  // namespace
}  // namespace arvane::scripting::test
