/*
 * Drives the script engine from outside and checks when scripts run, what they see, how they are
 * cut off and how their results and errors come back. One fixture leaves the engine stopped, so
 * that a test can choose workers and scripts before starting it; the other starts it at once for
 * code evaluated on request. Gateway scripts report by writing the tags Input, Output and Text,
 * which the tests poll, while evaluations answer through callbacks and promises. Log lines serve
 * as evidence where a tag cannot, and tests that capture them in a gateway script run stop the
 * engine before the capture goes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "alarms/AlarmManager.h"
#include "scripting/ScriptEngineFixture.h"
#include "support/LogCapture.h"

namespace arvane::scripting::test {

namespace {

using core::ScriptTrigger;
using kordo::testsupport::waitFor;
using namespace std::chrono_literals;

// The engine is built but not yet started here, so each test decides what is loaded before the
// start and what arrives after it.
class GatewayScriptTest : public ScriptEngineFixture {};

// Writing a tag publishes a change, which the fixture's subscription passes on to the engine; that
// is how a test triggers a script. A missing tag is a fatal failure, but a fatal failure in a
// helper only ends the helper, not the test that called it.
void write(core::TagManager& tags, const std::string& path, core::TagValue value) {
    ASSERT_NE(tags.writeTag(path, kordo::tagsupport::good(std::move(value))), core::TagWriteResult::NoSuchTag);
}

TEST_F(GatewayScriptTest, TagChangeScriptSeesNewAndOldValueAndWritesAnotherTag) {
    // The first script line doubles the new value, the second records the four variables a tag
    // change run is given. On the first change old_value is None, and on the second it is the 21
    // of the change before.
    auto def = script("double", ScriptTrigger::TagChange,
                      "arvane.write_tag('[DEFAULT]Output', new_value * 2)\n"
                      "arvane.write_tag('[DEFAULT]Text', '%s->%s %s %s' % (old_value, new_value, quality, tag_path))\n");
    def.triggerTag = "[DEFAULT]Input";
    engine->loadScripts({def});
    ASSERT_TRUE(engine->start());
    write(*tags, "[DEFAULT]Input", std::int32_t{21});
    ASSERT_TRUE(waitFor([&] { return value("[DEFAULT]Output") == core::TagValue(std::int32_t{42}); }));
    // The script writes Text after Output.
    EXPECT_TRUE(waitFor([&] { return value("[DEFAULT]Text") == core::TagValue(std::string("None->21 Good [DEFAULT]Input")); }))
        << std::get<std::string>(value("[DEFAULT]Text"));
    // A second change shows that old_value is carried from one change to the next: Output becomes
    // 5 * 2 = 10 and Text starts with 21->5.
    write(*tags, "[DEFAULT]Input", std::int32_t{5});
    ASSERT_TRUE(waitFor([&] { return value("[DEFAULT]Output") == core::TagValue(std::int32_t{10}); }));
    // The script writes Text after Output.
    EXPECT_TRUE(waitFor([&] { return value("[DEFAULT]Text") == core::TagValue(std::string("21->5 Good [DEFAULT]Input")); }))
        << std::get<std::string>(value("[DEFAULT]Text"));
}

// A save hands the engine the new list of scripts: a startup script that is
// new, or newly enabled, runs at once; one whose text alone changed does not
// run again. One worker runs every job in turn, so a later probe's run shows
// that an earlier run was not queued.
TEST_F(GatewayScriptTest, SavedScriptsAreSyncedAndNewStartupScriptsRunAtOnce) {
    kordo::testsupport::LogCapture log;
    engine->setWorkerCount(1);
    ASSERT_TRUE(engine->start());
    // Each run adds one to Output, so the tag's value is the number of times 'boot' has run.
    const std::string bump = "arvane.write_tag('[DEFAULT]Output', (arvane.read_tag('[DEFAULT]Output') or 0) + 1)\n";
    auto boot = script("boot", ScriptTrigger::Startup, bump);
    // The mark goes into Text, so a test can tell which probe has run.
    const auto probe = [&](const std::string& mark) {
        return script("probe", ScriptTrigger::Startup, "arvane.write_tag('[DEFAULT]Text', '" + mark + "')\n");
    };
    // Waits for one more sync line with these counts than `before` of them.
    const auto lines = [&](const std::string& counts) {
        return log.count(spdlog::level::info, "[ScriptEngine] Scripts synced: " + counts);
    };
    // The count has to be taken before the request is made. Read afterwards, it might already
    // include the new line, and the wait for one more would fail.
    const auto synced = [&](const std::string& counts, std::size_t before = 0) {
        return waitFor([&] { return lines(counts) == before + 1; });
    };

    // The engine is already running and holds no scripts, so 'boot' is new and runs without a
    // restart.
    engine->requestSync({boot});
    ASSERT_TRUE(synced("1 added, 0 replaced, 0 removed, 0 unchanged"));
    ASSERT_TRUE(waitFor([&] { return value("[DEFAULT]Output") == core::TagValue(std::int32_t{1}); }));
    EXPECT_EQ(log.count(spdlog::level::info, "[ScriptEngine] Loaded script 'boot'"), 1u);

    // The same list again is recognised as unchanged and logs only a debug line, so none of the
    // later counts of synced lines include it.
    engine->requestSync({boot});
    ASSERT_TRUE(waitFor([&] {
        return log.count(spdlog::level::debug, "[ScriptEngine] Scripts unchanged (1); nothing to sync") == 1;
    }));

    // One edit of 'boot', applied on top of the state the step before left behind.
    struct Step {
        const char* what;
        bool enabled;
        // A Python comment put after the code, so the text differs while the script still does the
        // same.
        const char* body;
        std::int32_t runs;  // Output once the probe has run
    };
    // 'boot' has run once by now. New text alone leaves the count at 1, and so does disabling;
    // enabling it again runs it a second time, which gives 2.
    const Step steps[] = {
        {"its text changed", true, "# edited\n", 1},
        {"disabled", false, "# edited\n", 1},
        {"enabled again", true, "# edited\n", 2},
    };
    // With the probe in the list, a step adds the probe and replaces 'boot'. Without it, the next
    // request removes the probe and finds 'boot' unchanged.
    const std::string both = "1 added, 1 replaced, 0 removed, 0 unchanged";
    const std::string probeGone = "0 added, 0 replaced, 1 removed, 1 unchanged";
    for (const auto& step : steps) {
        boot.enabled = step.enabled;
        boot.source = bump + step.body;
        // The mark differs from step to step, so a wait cannot be satisfied by the text an earlier
        // probe left in the tag.
        const std::string mark = std::string("after ") + step.what;
        // The probe comes and goes, so it is new (and run) at every step.
        const std::size_t before = lines(both);
        engine->requestSync({boot, probe(mark)});
        ASSERT_TRUE(waitFor([&] { return value("[DEFAULT]Text") == core::TagValue(mark); })) << step.what;
        // No wait is needed here: 'boot' stands before the probe in the list and there is one
        // worker, so a run of 'boot' would have finished before the probe wrote its mark.
        EXPECT_EQ(value("[DEFAULT]Output"), core::TagValue(step.runs)) << step.what;
        ASSERT_TRUE(synced(both, before)) << step.what;
        const std::size_t gone = lines(probeGone);
        // The probe has to be gone before the next step, which counts on it being added as a new
        // script.
        engine->requestSync({boot});
        ASSERT_TRUE(synced(probeGone, gone)) << step.what;
    }
    EXPECT_EQ(log.count(spdlog::level::info, "[ScriptEngine] Loaded script 'boot' (disabled)"), 1u);
    EXPECT_EQ(log.count(spdlog::level::info, "[ScriptEngine] Unloaded script 'probe'"), 3u);

    // The list names 'boot' twice. The first entry is the one already loaded, so it does not run
    // again; the second would raise an error if it were taken.
    engine->requestSync({boot, probe("once more"), script("boot", ScriptTrigger::Startup, "raise ValueError('2')\n")});
    ASSERT_TRUE(waitFor([&] { return value("[DEFAULT]Text") == core::TagValue(std::string("once more")); }));
    EXPECT_TRUE(waitFor([&] {
        return log.count(spdlog::level::warn,
                         "[ScriptEngine] Script 'boot' is defined more than once; the first definition wins") == 1;
    }));
    engine->requestSync({});
    // Both 'boot' and the last probe are still loaded at this point, hence two removals.
    ASSERT_TRUE(synced("0 added, 0 replaced, 2 removed, 0 unchanged"));
    EXPECT_EQ(log.count(spdlog::level::info, "[ScriptEngine] Unloaded script 'boot'"), 1u);
    // Still 2, so neither the duplicate definition nor the removal caused another run of 'boot'.
    EXPECT_EQ(value("[DEFAULT]Output"), core::TagValue(std::int32_t{2}));
    // The engine stops while the log capture is still alive, so no script thread logs into a
    // capture that is gone.
    ASSERT_TRUE(engine->stop());
}

TEST_F(GatewayScriptTest, StartupTimerAndShutdownScriptsRunAtTheirMoments) {
    // Each tick adds one to Input, so the tag counts the timer runs.
    auto timer = script("tick", ScriptTrigger::Scheduled,
                        "arvane.write_tag('[DEFAULT]Input', (arvane.read_tag('[DEFAULT]Input') or 0) + 1)\n");
    timer.intervalMs = 40;
    engine->loadScripts({script("hello", ScriptTrigger::Startup, "arvane.write_tag('[DEFAULT]Text', 'started')\n"),
                         timer,
                         script("bye", ScriptTrigger::Shutdown, "arvane.write_tag('[DEFAULT]Output', 7)\n")});
    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(waitFor([&] { return value("[DEFAULT]Text") == core::TagValue(std::string("started")); }));
    // Three runs show that the timer repeats; a single run would prove only that it started.
    ASSERT_TRUE(waitFor([&] { return std::get<std::int32_t>(value("[DEFAULT]Input")) >= 3; }));
    // Output is untouched while the engine runs, because only the shutdown script writes it.
    EXPECT_EQ(value("[DEFAULT]Output"), core::TagValue(std::int32_t{0}));
    ASSERT_TRUE(engine->stop());
    // The value is read without waiting: stop() returns after the shutdown script has run.
    EXPECT_EQ(value("[DEFAULT]Output"), core::TagValue(std::int32_t{7}));
    // Stopping an engine that is already stopped does nothing and answers false.
    EXPECT_FALSE(engine->stop());

    // A stopped engine starts again with its scripts.
    write(*tags, "[DEFAULT]Text", std::string("idle"));
    // Text was put back to 'idle' just before, so seeing 'started' again takes a new run of the
    // startup script.
    ASSERT_TRUE(engine->start());
    EXPECT_TRUE(waitFor([&] { return value("[DEFAULT]Text") == core::TagValue(std::string("started")); }));
}

TEST_F(GatewayScriptTest, BusyScriptKeepsFiveChangesAndMarksTheRunAfterADrop) {
    // The list 'seen' lives in the script's globals and survives from run to run; the NameError
    // branch creates it on the first one. Only that first run sleeps, after writing Output, so the
    // test can tell that it has begun and is holding up the changes that follow.
    auto def = script("slow", ScriptTrigger::TagChange,
                      "import time\n"
                      "try:\n    seen\nexcept NameError:\n    seen = []\n"
                      "seen.append((new_value, missed_events))\n"
                      "arvane.write_tag('[DEFAULT]Output', new_value)\n"
                      "if len(seen) == 1:\n    time.sleep(0.5)\n"
                      "arvane.write_tag('[DEFAULT]Text', repr(seen))\n");
    def.triggerTag = "[DEFAULT]Input";
    engine->loadScripts({def});
    kordo::testsupport::LogCapture log;
    ASSERT_TRUE(engine->start());
    write(*tags, "[DEFAULT]Input", std::int32_t{1});
    ASSERT_TRUE(waitFor([&] { return value("[DEFAULT]Output") == core::TagValue(std::int32_t{1}); }));
    // Seven changes arrive while the first run sleeps, and five may wait. The oldest two, 2 and 3,
    // are dropped, so the next run sees 4 with missed_events true, and the runs for 5 to 8 see it
    // false.
    for (std::int32_t v = 2; v <= 8; ++v) write(*tags, "[DEFAULT]Input", v);
    // The script writes Output before Text, so the full list has to be waited for separately
    // below.
    ASSERT_TRUE(waitFor([&] { return value("[DEFAULT]Output") == core::TagValue(std::int32_t{8}); }));
    ASSERT_TRUE(waitFor([&] {
        return value("[DEFAULT]Text") ==
               core::TagValue(std::string("[(1, False), (4, True), (5, False), (6, False), (7, False), (8, False)]"));
    })) << std::get<std::string>(value("[DEFAULT]Text"));
    // Two changes were dropped, but the warning is logged once.
    EXPECT_EQ(log.count("is still busy with 5 change(s) waiting"), 1u);
    // The capture leaves the logger's sink list when it goes; no script
    // thread may be logging then.
    ASSERT_TRUE(engine->stop());
}

// The sandbox is the gateway's own code, built at the first run: a short time
// limit is the script's, and never ends the build under it.
TEST_F(GatewayScriptTest, TheFirstRunsTimeLimitDoesNotCoverBuildingTheSandbox) {
    auto def = script("first", ScriptTrigger::Startup, "arvane.write_tag('[DEFAULT]Text', 'ran')\n");
    // Kept far shorter than building the sandbox is likely to take, so a limit that also covered
    // the build would show up here.
    def.timeoutMs = 5;
    engine->loadScripts({def});
    kordo::testsupport::LogCapture log;
    ASSERT_TRUE(engine->start());
    // The script may still overrun its own few milliseconds on a busy
    // machine; what must never happen is the build being cut short.
    ASSERT_TRUE(waitFor([&] {
        // Either ending is fine: the script got through, or the watchdog ended the script itself.
        // Both mean that the sandbox was built first.
        return value("[DEFAULT]Text") == core::TagValue(std::string("ran")) ||
               log.count("Script 'first' terminated by Watchdog.") == 1;
    })) << testing::PrintToString(log.lines());
    EXPECT_EQ(log.count("Failed to build the script sandbox runtime"), 0u) << testing::PrintToString(log.lines());
    EXPECT_EQ(log.count("script sandbox unavailable"), 0u);
    ASSERT_TRUE(engine->stop());
}

TEST_F(GatewayScriptTest, WatchdogInterruptsAnOverrunningScriptAgainUntilItEnds) {
    // The script catches the first SystemExit, records it in Text and then loops again outside the
    // try block, so it takes a second interruption to end it.
    auto def = script("spin", ScriptTrigger::Startup,
                      "try:\n    while True:\n        pass\nexcept SystemExit:\n    arvane.write_tag('[DEFAULT]Text', "
                      "'caught')\nwhile True:\n    pass\n");
    def.timeoutMs = 300;
    engine->loadScripts({def});
    kordo::testsupport::LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(waitFor([&] { return log.count("Script 'spin' terminated by Watchdog.") == 1; }));
    // The limit is 300 ms, so this bound asks for at least 200 ms more before the script ends, the
    // time given between the first interruption and the end.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_EQ(value("[DEFAULT]Text"), core::TagValue(std::string("caught")));
    // The critical line is logged once per overrun, not once per interruption.
    EXPECT_EQ(log.count(spdlog::level::critical, "WATCHDOG: Script 'spin' timeout. Interruption signal sent."), 1u);
    // The worker is free again for the next piece of code.
    EXPECT_EQ(evaluate("return 1").result, "1");
    // The capture leaves the logger's sink list when it goes; no script
    // thread may be logging then.
    ASSERT_TRUE(engine->stop());
}

TEST_F(GatewayScriptTest, EditedScriptFileIsReloadedWhileModuleStateStays) {
    const auto file = dir / "counter.py";
    // Sets the file's modification time to the given age. The first version is dated ten seconds
    // back, so the second one is plainly newer even where file times are coarse.
    const auto writeFile = [&](const std::string& text, std::chrono::seconds age) {
        std::ofstream(file) << text;
        std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - age);
    };
    // The count is read from the module's globals and goes on from the run before. The offset, 100
    // here and 200 in the edited text, tells which version wrote the tag.
    writeFile("runs = globals().get('runs', 0) + 1\narvane.write_tag('[DEFAULT]Output', 100 + runs)\n", 10s);
    core::ScriptDefinition def = script("counter", ScriptTrigger::Scheduled, "");
    // The path is relative to the directory the fixture gave the engine, and the inline source
    // stays empty.
    def.scriptPath = "counter.py";
    def.intervalMs = 40;
    engine->loadScripts({def});
    kordo::testsupport::LogCapture log;
    ASSERT_TRUE(engine->start());
    // A value of 102 means the old text has run at least twice, so there is a count to carry over
    // before the file changes.
    ASSERT_TRUE(waitFor([&] { return std::get<std::int32_t>(value("[DEFAULT]Output")) >= 102; }));
    writeFile("runs = globals().get('runs', 0) + 1\narvane.write_tag('[DEFAULT]Output', 200 + runs)\n", 0s);
    ASSERT_TRUE(waitFor([&] { return std::get<std::int32_t>(value("[DEFAULT]Output")) >= 203; }));
    // The timer fires every 40 ms, but the one edit leads to one reload.
    EXPECT_EQ(log.count("Hot-reloading script: counter"), 1u);
    // The capture leaves the logger's sink list when it goes; no script
    // thread may be logging then.
    ASSERT_TRUE(engine->stop());
}

TEST_F(GatewayScriptTest, ErrorsAreLoggedAndReportedToTheHost) {
    // The callback runs on the engine's threads while the test polls the same vector, so both
    // sides take this lock.
    std::mutex mutex;
    std::vector<std::string> reported;
    engine->setHostCallback([&](const std::string& source, const std::string& message) {
        std::lock_guard lock(mutex);
        reported.push_back(source + ": " + message);
    });
    // One script fails to compile and the other fails while it runs; both kinds of failure have to
    // reach the callback.
    engine->loadScripts({script("broken", ScriptTrigger::Startup, "def f(:\n"),
                         script("raises", ScriptTrigger::Startup, "raise ValueError('boom')\n")});
    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return reported.size() == 2;
    }));
    // Which script fails first is not fixed, since several workers may run them. Sorted by text,
    // 'broken' comes before 'raises'.
    std::sort(reported.begin(), reported.end());
    // Only the start is compared, because the rest of a syntax error's wording depends on the
    // Python version.
    EXPECT_TRUE(reported[0].starts_with("broken: SyntaxError: ")) << reported[0];
    EXPECT_EQ(reported[1], "raises: ValueError: boom");
}

TEST_F(GatewayScriptTest, WaitingScriptsLetEachOtherRun) {
    // Each script marks its tag, waits two seconds outside the interpreter,
    // then marks it again: both first marks standing at once means both
    // scripts were waiting together; one after the other, the first would
    // have made its second mark before the other made its first.
    engine->loadScripts({script("a", ScriptTrigger::Startup,
                                "import time\narvane.write_tag('[DEFAULT]Input', 1)\ntime.sleep(2)\n"
                                "arvane.write_tag('[DEFAULT]Input', 2)\n"),
                         script("b", ScriptTrigger::Startup,
                                "import time\narvane.write_tag('[DEFAULT]Output', 1)\ntime.sleep(2)\n"
                                "arvane.write_tag('[DEFAULT]Output', 2)\n")});
    ASSERT_TRUE(engine->start());
    EXPECT_TRUE(waitFor([&] {
        return value("[DEFAULT]Input") == core::TagValue(std::int32_t{1}) &&
               value("[DEFAULT]Output") == core::TagValue(std::int32_t{1});
    }));
    // Waits for both second marks, so the scripts have done their work before TearDown stops the
    // engine.
    ASSERT_TRUE(waitFor([&] {
        return value("[DEFAULT]Input") == core::TagValue(std::int32_t{2}) &&
               value("[DEFAULT]Output") == core::TagValue(std::int32_t{2});
    }));
}

TEST_F(GatewayScriptTest, ProjectScriptFunctionsRunAtTheCallersLevelAndSurviveARestart) {
    // 'broken' does not compile, which must leave 'lib' usable. 'escape' imports a blocked module
    // inside the function, so the error appears when it is called and not when the script is
    // loaded.
    engine->setProjectScripts({{"lib", "def twice(x):\n    return x * 2\n\ndef escape():\n    import os\n    return 1\n"},
                               {"broken", "def f(:\n"}});
    ASSERT_TRUE(engine->start());
    struct Case {
        const char* code;
        const char* result;
        const char* error;
    };
    // Positional and keyword arguments both reach the function. A function that does not exist and
    // a script that did not compile give different messages.
    const Case cases[] = {
        {"return arvane.custom.lib.twice(21)", "42", ""},
        {"return arvane.custom.lib.twice(x=2)", "4", ""},
        {"return arvane.custom.lib.missing()", "null", "AttributeError: Function 'missing' not found in project script 'lib'"},
        {"return arvane.custom.broken.f()", "null", "AttributeError: Project script 'broken' not found"},
        {"return arvane.custom.lib.escape()", "null", "ImportError: import of 'os' is blocked by the Arvane script sandbox"},
    };
    // The second round runs after a restart without handing the project scripts over again, so the
    // engine must have kept them.
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            const Evaluation e = evaluate(c.code);
            EXPECT_EQ(e.result, c.result) << c.code;
            EXPECT_EQ(e.error, c.error) << c.code;
        }
        engine->stop();
        ASSERT_TRUE(engine->start());
    }
}

// A project function called by name, as a screen asks for it: with
// `publicOnly` only what the script itself defines under a public name runs.
// In a host (KORDO_TEST_SCRIPT_HOSTS) the same rules hold there.
TEST_F(GatewayScriptTest, ProjectFunctionsCalledByNameReachOnlyPublicOwnFunctionsWhenAsked) {
    // 'dumps' is imported, 'alias' is another name for it and 'json' is a module. They can be
    // reached in the script's namespace, but the script does not define them itself.
    engine->setProjectScripts({{"lib", "import json\nfrom json import dumps\nalias = dumps\n"
                                       "def twice():\n    return 2 * 21\n"
                                       "def _hidden():\n    return 'x'\n"
                                       "def spin():\n    while True:\n        pass\n"}});
    ASSERT_TRUE(engine->start());
    EXPECT_TRUE(engine->hasScript("lib"));
    // The lookup takes the name of a script, not the path to a function in it.
    EXPECT_FALSE(engine->hasScript("lib.twice"));
    struct Case {
        const char* function;
        bool publicOnly;
        const char* result;
        const char* error;
    };
    // '_hidden' is called with and without publicOnly, so it is clear that the flag refuses it and
    // not the caller's rights. A function that does not exist keeps its own message, and 'spin'
    // shows that the time limit holds on this road too.
    const Case cases[] = {
        {"twice", true, "42", ""},
        {"_hidden", false, "\"x\"", ""},
        {"_hidden", true, "null", "AttributeError: '_hidden' is not a public function of project script 'lib'"},
        {"dumps", true, "null", "AttributeError: 'dumps' is not a public function of project script 'lib'"},
        {"alias", true, "null", "AttributeError: 'alias' is not a public function of project script 'lib'"},
        {"json", true, "null", "AttributeError: 'json' is not a public function of project script 'lib'"},
        {"missing", true, "null", "AttributeError: Function 'missing' not found in project script 'lib'"},
        {"spin", true, "null", "Timeout: script exceeded 5000 ms and was interrupted"},
    };
    for (const auto& c : cases) {
        // The callback shares ownership of the promise, so it stays valid even if the wait below
        // gives up before the answer comes.
        auto promise = std::make_shared<std::promise<Evaluation>>();
        auto future = promise->get_future();
        // The caller is anonymous in every case: publicOnly, not a signed-in user, decides which
        // functions may run.
        engine->evaluateProjectFunction("lib", c.function, c.publicOnly, anonymousScriptCaller(), "test",
                                        [promise](std::string result, bool ok, std::string error) {
                                            promise->set_value(Evaluation{std::move(result), ok, std::move(error)});
                                        });
        // A missing answer ends the test here, because get() would then block without limit.
        // Thirty seconds leave ample room for the five that 'spin' takes.
        ASSERT_EQ(future.wait_for(30s), std::future_status::ready) << c.function;
        const Evaluation e = future.get();
        EXPECT_EQ(e.result, c.result) << c.function;
        EXPECT_EQ(e.error, c.error) << c.function;
        // A run counts as ok exactly when it brings no error text.
        EXPECT_EQ(e.ok, std::string(c.error).empty()) << c.function;
    }
}

// Evaluation needs a running engine, so this fixture starts it at once; a stopped one answers with
// an error.
class EvaluationTest : public ScriptEngineFixture {
protected:
    void SetUp() override {
        ScriptEngineFixture::SetUp();
        ASSERT_TRUE(engine->start());
    }
};

// User code's error text goes to the log through the same redaction as the
// replies that carry it, on every road a failure of user code is logged.
TEST_F(EvaluationTest, ErrorTextOfUserCodeIsLoggedRedacted) {
    kordo::testsupport::LogCapture log;
    engine->setProjectScripts(
        {core::ProjectScript{"lib", "def fail():\n    raise ValueError('password=lib-hunter2')\n"}});
    // A gateway script answers no caller, so its failure can only be seen in the log.
    auto gateway = script("leaky", ScriptTrigger::TagChange, "raise ValueError('token=gw-hunter2')\n");
    gateway.triggerTag = "[DEFAULT]Input";
    engine->loadScripts({gateway});
    // Tells whether an answer arrived in time, not what it was. A promise hands out its future
    // once, so this may be called once per promise.
    const auto wait = [](auto& promise) {
        return promise.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    };
    struct Case {
        const char* road;
        std::function<bool()> fail;  // true once the failure was answered
        const char* secret;
        const char* line;
    };
    // Each road uses a secret of its own, so a leak can be traced to the road that caused it. The
    // last case is not a failure at all: it sends printed output through the same redaction.
    const Case cases[] = {
        {"function body", [&] { return !evaluate("raise ValueError('api_key=body-hunter2')").ok; }, "body-hunter2",
         "[ScriptEngine] Script body evaluation failed: ValueError: api_key=[REDACTED]"},
        {"strict script",
         [&] {
             std::promise<bool> done;
             engine->evaluateStrict("raise ValueError('token=strict-hunter2')", "{}", StrictOptions{},
                                    [&](std::string, bool ok, std::string) { done.set_value(ok); },
                                    gatewayScriptCaller());
             return wait(done);
         },
         "strict-hunter2", "[ScriptEngine] Strict script failed: ValueError: token=[REDACTED]"},
        {"event script",
         [&] {
             std::promise<bool> done;
             engine->evaluateEventScript("raise ValueError('secret=event-hunter2')", "{}", "{}", gatewayScriptCaller(),
                                         false, [&](bool ok, std::string) { done.set_value(ok); });
             return wait(done);
         },
         "event-hunter2", "[ScriptEngine] Component event script raised an error: ValueError: secret=[REDACTED]"},
        {"report data source",
         [&] {
             std::promise<bool> done;
             engine->evaluateReportDataSource("raise ValueError('Bearer report-hunter2')", "{}", gatewayScriptCaller(),
                                              [&](std::string, bool ok, std::string) { done.set_value(ok); });
             return wait(done);
         },
         "report-hunter2",
         "[ScriptEngine] Report data source script raised an error: ValueError: Bearer [REDACTED]"},
        {"project function",
         [&] {
             std::promise<bool> done;
             engine->evaluateProjectFunction("lib", "fail", true, gatewayScriptCaller(), "test",
                                             [&](std::string, bool ok, std::string) { done.set_value(ok); });
             return wait(done);
         },
         "lib-hunter2", "[ScriptEngine] Project function run failed: ValueError: password=[REDACTED]"},
        {"gateway script",
         [&] {
             // The value 3 differs from the 0 the tag was created with, so the write is a change
             // and triggers 'leaky'. The log line itself is the sign that the script has failed.
             write(*tags, "[DEFAULT]Input", std::int32_t{3});
             return waitFor([&] { return log.count("Script 'leaky' raised an error") > 0; });
         },
         "gw-hunter2", "[ScriptEngine] Script 'leaky' raised an error: ValueError: token=[REDACTED]"},
        {"script output",
         [&] { return evaluate("print('password=print-hunter2')\nreturn 1").ok; },
         "print-hunter2", "[Script] password=[REDACTED]"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.fail()) << c.road;
        // The log line may appear after the caller has been answered, so it is waited for. Only
        // then does the count of zero for the secret below mean anything.
        EXPECT_TRUE(waitFor([&] { return log.count(c.line) > 0; })) << c.road;
        EXPECT_EQ(log.count(c.secret), 0u) << c.road;
    }
}

TEST_F(EvaluationTest, FunctionBodyAnswersItsResultAsJson) {
    struct Case {
        const char* code;
        // JSON text that the code sees, parsed, as the variable 'value'.
        const char* value;
        const char* result;
        bool ok;
        const char* errorStart;
    };
    // A body answers with its return value or with a variable named 'result', and gives null if it
    // sets neither. A set has no JSON form and is sent as its Python text, {1}. Broken JSON in
    // 'value' fails the run, unlike a result that cannot be carried.
    const Case cases[] = {
        {"return 41 + 1", "null", "42", true, ""},
        {"result = value['a']", R"({"a":[1,2]})", "[1,2]", true, ""},
        {"x = 1", "null", "null", true, ""},
        {"return {'s': {1}}", "null", R"({"s":"{1}"})", true, ""},
        {"return arvane.read_tag('[DEFAULT]Text')", "null", R"("idle")", true, ""},
        // What JSON cannot carry whole makes the whole result null, and the run is still ok.
        {"return float('nan')", "null", "null", true, ""},
        {"return [1, float('inf')]", "null", "null", true, ""},
        {"return {'x': -float('inf')}", "null", "null", true, ""},
        {"l = []\nl.append(l)\nreturn l", "null", "null", true, ""},
        {"return {(1, 2): 3}", "null", "null", true, ""},
        {"return 1", "{", "null", false, "JSONDecodeError: "},
        {"raise KeyError('k')", "null", "null", false, "KeyError: 'k'"},
        {"return (", "null", "null", false, "SyntaxError: "},
        {"e = arvane.net.HttpError('BUSY', 'full')\nreturn [isinstance(e, RuntimeError), str(e), e.code, e.message]",
         "null", R"([true,"[BUSY] full","BUSY","full"])", true, ""},
        {"raise arvane.mail.MailError('DISABLED', 'off')", "null", "null", false, "MailError: [DISABLED] off"},
    };
    for (const auto& c : cases) {
        const Evaluation e = evaluate(c.code, c.value);
        EXPECT_EQ(e.result, c.result) << c.code;
        EXPECT_EQ(e.ok, c.ok) << c.code;
        // An empty errorStart matches any text; for those cases the result and the ok flag decide.
        EXPECT_TRUE(e.error.starts_with(c.errorStart)) << c.code << " -> " << e.error;
    }
}

// Plain scalars go in and out without the json module; they must read and
// write exactly as it does, and leave everything else to it.
TEST_F(EvaluationTest, ValuesComeAndGoAsTheJsonModuleReadsAndWritesThem) {
    struct Case {
        const char* value;
        const char* code;
        const char* result;
    };
    // The integers lie on both sides of 64 bits: 123456789012345678 fits, while the 23-digit
    // number and 2 ** 70 do not, and -2 ** 63 is the lowest value that does. Input "-0" is the
    // integer 0, whereas the float -0.0 keeps its sign. "1e2" is a float and comes back as 100.0.
    const Case cases[] = {
        {"41", "return value + 1", "42"},
        {"-0", "return value", "0"},
        {"-12", "return [value, type(value).__name__]", R"([-12,"int"])"},
        {"123456789012345678", "return value + 1", "123456789012345679"},
        {"12345678901234567890123", "return value * 10", "123456789012345678901230"},
        {"true", "return [value, value is True]", "[true,true]"},
        {"false", "return value", "false"},
        {"null", "return value is None", "true"},
        {" 7 ", "return value", "7"},
        {"1.5", "return value * 2", "3.0"},
        {"1e2", "return value", "100.0"},
        {"null", "return 0.1 + 0.2", "0.30000000000000004"},
        {"null", "return -0.0", "-0.0"},
        {"null", "return 2 ** 70", "1180591620717411303424"},
        {"null", "return -2 ** 63", "-9223372036854775808"},
        {"null", "return 1 == 1", "true"},
        {"null", "return 'a\"b'", R"("a\"b")"},
    };
    for (const auto& c : cases) {
        const Evaluation e = evaluate(c.code, c.value);
        EXPECT_TRUE(e.ok) << c.value << " / " << c.code << " -> " << e.error;
        EXPECT_EQ(e.result, c.result) << c.value << " / " << c.code;
    }
    // Python's int() would accept "01", "+1" and "1_000", but JSON does not, so a shortcut for
    // plain numbers must not take them.
    for (const char* bad : {"01", "-", "+1", "1_000", "--1"}) {
        const Evaluation e = evaluate("return value", bad);
        EXPECT_FALSE(e.ok) << bad;
        EXPECT_TRUE(e.error.starts_with("JSONDecodeError: ")) << bad << " -> " << e.error;
    }
    const Evaluation infinite = evaluate("return float('inf')");
    EXPECT_TRUE(infinite.ok) << infinite.error;
    EXPECT_EQ(infinite.result, "null");
}

// A body is compiled once and run again from the kept code: every run still
// starts from fresh globals, and code kept while the sandbox was off is never
// what a sandboxed run gets.
TEST_F(EvaluationTest, KeptCompiledBodiesShareNothingAndFollowTheSandbox) {
    // The body counts its runs in a global. Had one run's globals been passed on to the next, the
    // second would answer 2; each has to answer 1.
    const std::string counter = "global runs\ntry:\n    runs += 1\nexcept NameError:\n    runs = 1\nreturn runs";
    for (int i = 0; i < 3; ++i) {
        const Evaluation e = evaluate(counter);
        EXPECT_TRUE(e.ok) << e.error;
        EXPECT_EQ(e.result, "1");
    }
    // The text is the same each time while the value changes, so the answers 0, 2 and 4 show that
    // a value is not kept along with the code.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(evaluate("return value * 2", std::to_string(i)).result, std::to_string(i * 2));

    // Reaches for a function's __globals__, which the sandbox refuses and plain Python allows. The
    // same text then runs in turn with the sandbox on, off and on again.
    const std::string reach = "return len((lambda: 0).__globals__) > 0";
    const Evaluation refused = evaluate(reach);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.error.starts_with("SandboxViolation: ")) << refused.error;
    engine->setSandboxEnabled(false);
    const Evaluation unchecked = evaluate(reach);
    EXPECT_TRUE(unchecked.ok) << unchecked.error;
    EXPECT_EQ(unchecked.result, "true");
    engine->setSandboxEnabled(true);
    // The text has just been compiled and run without checks. It must be refused again now instead
    // of being served from that kept code.
    const Evaluation again = evaluate(reach);
    EXPECT_FALSE(again.ok);
    EXPECT_TRUE(again.error.starts_with("SandboxViolation: ")) << again.error;

    // Far more distinct bodies than are kept still all answer right.
    for (int i = 0; i < 700; ++i) {
        // 700 different texts run once each. A mix-up between kept bodies would show as a wrong
        // sum, since each adds its own number to 1.
        const Evaluation e = evaluate("return value + " + std::to_string(i), "1");
        ASSERT_EQ(e.result, std::to_string(i + 1)) << e.error;
    }
    EXPECT_EQ(evaluate(counter).result, "1");
}

// Runs get each other's builtins back only when unchanged and unreachable:
// an edited copy, or one a kept function still holds, never serves again.
// Only the old import blocklist lets a body name its builtins at all.
TEST_F(EvaluationTest, EditedOrStillHeldBuiltinsNeverServeALaterRun) {
    engine->setLegacyImports(true);
    // Asks a fresh run for the length of an empty list: 0 with the real len, other text if altered
    // builtins were passed on.
    const auto length = [&] { return evaluate("return len([])"); };
    ASSERT_EQ(length().result, "0") << length().error;

    // Edited, then let go: the edit stays with the run that made it.
    const Evaluation edited = evaluate("__builtins__['len'] = str\nreturn len([])");
    ASSERT_TRUE(edited.ok) << edited.error;
    EXPECT_EQ(edited.result, "\"[]\"");
    // Several runs follow, so that a set of builtins put back for reuse has more than one chance
    // to turn up.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(length().result, "0");

    // Still held by a function left on a module, and edited through it by a
    // later run, which must not be running on them itself.
    const Evaluation kept = evaluate("import arvane\narvane._kept_for_test = lambda: 0\nreturn len([])");
    ASSERT_TRUE(kept.ok) << kept.error;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(length().result, "0");
    // Edits the builtins held by the kept lambda and then deletes the lambda. This run's own len
    // still answers 0, so it was not given the set it edited.
    const Evaluation later = evaluate(
        "import arvane\narvane._kept_for_test.__builtins__['len'] = str\n"
        "del arvane._kept_for_test\nreturn len([])");
    ASSERT_TRUE(later.ok) << later.error;
    EXPECT_EQ(later.result, "0");
    // Nothing holds the edited set any more, yet it still must not serve a later run.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(length().result, "0");

    engine->setLegacyImports(false);
    EXPECT_EQ(length().result, "0") << length().error;
}

TEST_F(EvaluationTest, EndlessBodyIsCutAtFiveSeconds) {
    const auto started = std::chrono::steady_clock::now();
    const Evaluation e = evaluate("while True:\n    pass");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.error, "Timeout: script exceeded 5000 ms and was interrupted");
    // The lower bound leaves 100 ms for timer differences. The upper one leaves three seconds for
    // the interruption to take hold on a busy machine.
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 8s);
}

TEST_F(EvaluationTest, WritesFollowTheCaller) {
    tags->createTag("DEFAULT", "Big", kordo::tagsupport::good(std::int64_t{0}));
    // 2**40 does not fit in 32 bits, so it shows that an integer from a script reaches a 64-bit
    // tag whole.
    EXPECT_TRUE(evaluate("arvane.write_tag('[DEFAULT]Big', 2**40)").ok);
    EXPECT_EQ(value("[DEFAULT]Big"), core::TagValue(std::int64_t{1} << 40));

    const Evaluation anonymous = evaluate("arvane.write_tag('[DEFAULT]Output', 3)", "null", anonymousScriptCaller());
    EXPECT_FALSE(anonymous.ok);
    EXPECT_EQ(anonymous.error,
              "RuntimeError: [arvane.write_tag] refused for '[DEFAULT]Output': Writing '[DEFAULT]Output' requires "
              "signing in");
    // A refused write must also leave the value alone, not just report an error.
    EXPECT_EQ(value("[DEFAULT]Output"), core::TagValue(std::int32_t{0}));

    // The signature rule also binds the gateway's own caller, which could write the tag without
    // it.
    tags->setTagProperty("[DEFAULT]Output", "RequiresSignature", true);
    const Evaluation signature = evaluate("arvane.write_tag('[DEFAULT]Output', 3)");
    EXPECT_FALSE(signature.ok);
    EXPECT_NE(signature.error.find("requires an electronic signature"), std::string::npos) << signature.error;

    // The last two refusals do not depend on who asks: SYSTEM tags are read-only, and a list has
    // no matching tag type.
    const Evaluation system = evaluate("arvane.write_tag('[SYSTEM]Uptime', 3)");
    EXPECT_NE(system.error.find("read-only SYSTEM tag"), std::string::npos) << system.error;
    const Evaluation badType = evaluate("arvane.write_tag('[DEFAULT]Output', [1])");
    EXPECT_NE(badType.error.find("unsupported value type"), std::string::npos) << badType.error;
}

TEST_F(EvaluationTest, AlarmStatusListsLiveAlarmsForCallersThatMayReadThem) {
    // Without an alarm manager the call raises an error instead of answering an empty list, so a
    // script can tell missing alarming from no alarms.
    EXPECT_EQ(evaluate("return arvane.alarm.query_status()").error,
              "RuntimeError: arvane.alarm.query_status: alarming is not available");
    alarms::AlarmManager alarms(dir.file("alarms.db"));
    // The tag manager needs the alarm manager to raise alarms on writes, the script services need
    // it to list them; each holds its own pointer.
    tags->setAlarmManager(&alarms);
    engine->services().setAlarmManager(&alarms);
    ASSERT_TRUE(alarms.loadConfig(nlohmann::json{
        {"providers", {{{"name", "DEFAULT"}, {"tags", {{{"path", "Input"}, {"alarms", {{"hi", {{"enabled", true}, {"setpoint", 5}}}}}}}}}}}}));
    // The value 10 is above the 'hi' setpoint of 5, so this write raises the alarm.
    ASSERT_NE(tags->writeTag("[DEFAULT]Input", kordo::tagsupport::good(std::int32_t{10})),
              core::TagWriteResult::NoSuchTag);
    // The alarm need not be active as soon as the write returns, so the test waits for it before
    // asking.
    ASSERT_TRUE(kordo::testsupport::waitFor([&] { return alarms.getActiveAlarms(false).size() == 1; }));

    // The state filter is accepted in upper case, and the Python tuples come back as JSON arrays.
    const Evaluation listed = evaluate(
        "return [(a['tag_path'], a['limit'], a['state'], a['active'], a['value']) for a in "
        "arvane.alarm.query_status(state='ACTIVE')]");
    EXPECT_EQ(listed.result, R"([["[DEFAULT]Input","hi","unacknowledged",true,10]])") << listed.error;
    EXPECT_EQ(evaluate("return arvane.alarm.query_status(path_prefix='Other')").result, "[]");
    EXPECT_EQ(evaluate("return arvane.alarm.query_status(state='gone')").error,
              "ValueError: arvane.alarm.query_status: state must be all, active, cleared, unacknowledged or "
              "acknowledged, not 'gone'");
    EXPECT_EQ(evaluate("return arvane.alarm.query_status()", "null", anonymousScriptCaller()).error,
              "RuntimeError: [arvane.alarm.query_status] refused: this caller needs the RuntimeAccess capability");
    // The alarm manager is a local and goes when the test returns, before TearDown stops the
    // engine, so both pointers to it are cleared first.
    engine->services().setAlarmManager(nullptr);
    tags->setAlarmManager(nullptr);
}

TEST_F(EvaluationTest, EventScriptsReportDataSourcesAndSyntaxChecks) {
    // Runs an event script and waits for its outcome. The callback refers to a local promise,
    // which is sound because get() does not return until the callback has set it.
    const auto event = [&](const std::string& code, const std::string& self, const std::string& ev) {
        std::promise<std::pair<bool, std::string>> answer;
        engine->evaluateEventScript(code, self, ev, gatewayScriptCaller(), false, [&](bool ok, std::string error) {
            answer.set_value({ok, std::move(error)});
        });
        return answer.get_future().get();
    };
    // An empty text for self becomes an empty dict, which is why Text reads '{} click'.
    EXPECT_EQ(event("arvane.write_tag('[DEFAULT]Text', '%s %s' % (self, event['kind']))", "", R"({"kind":"click"})"),
              std::make_pair(true, std::string()));
    EXPECT_EQ(value("[DEFAULT]Text"), core::TagValue(std::string("{} click")));
    // Text that is not JSON does not stop an event script: the event arrives without 'kind', and
    // the script fails on its own KeyError.
    EXPECT_EQ(event("event['kind']", "{", "not json").second, "KeyError: 'kind'");

    const auto report = [&](const std::string& code, const std::string& params) {
        std::promise<Evaluation> answer;
        engine->evaluateReportDataSource(code, params, gatewayScriptCaller(),
                                         [&](std::string json, bool ok, std::string error) {
                                             answer.set_value({std::move(json), ok, std::move(error)});
                                         });
        return answer.get_future().get();
    };
    // A report script hands over a module-level 'result' and is written as Python's json module
    // does by default, with spaces and with Infinity. A function body would turn that infinity
    // into null.
    const Evaluation rows = report("result = [{'n': params['n']}, float('inf')]", R"({"n":3})");
    EXPECT_EQ(rows.result, R"([{"n": 3}, Infinity])");
    EXPECT_TRUE(rows.ok);
    EXPECT_EQ(report("x = 1", "").error, "script did not set module-level 'result'");
    // A set is an error here with empty rows as the result, whereas a function body sends it as
    // text.
    const Evaluation set = report("result = {1}", "");
    EXPECT_EQ(set.result, "[]");
    EXPECT_TRUE(set.error.starts_with("TypeError: ")) << set.error;

    const auto syntax = [&](const std::string& code, ScriptEngine::SyntaxMode mode) {
        std::promise<ScriptEngine::SyntaxResult> answer;
        engine->checkSyntax(code, mode, [&](ScriptEngine::SyntaxResult r) { answer.set_value(std::move(r)); });
        return answer.get_future().get();
    };
    // The same text is wrong as a module and right as a function body, since return is allowed
    // only inside a function.
    const auto module = syntax("return 1", ScriptEngine::SyntaxMode::Module);
    EXPECT_FALSE(module.ok);
    EXPECT_TRUE(module.message.starts_with("SyntaxError")) << module.message;
    EXPECT_EQ(module.line, 1);
    EXPECT_TRUE(syntax("return 1", ScriptEngine::SyntaxMode::FunctionBody).ok);
    // The line is counted in the caller's own text, so an editor can mark the second line, where
    // the bracket is left open.
    const auto broken = syntax("x = 1\ny = (", ScriptEngine::SyntaxMode::FunctionBody);
    EXPECT_FALSE(broken.ok);
    EXPECT_EQ(broken.line, 2);
}

TEST_F(EvaluationTest, StoppedEngineAnswersAtOnce) {
    // TearDown stops the engine once more, which an already stopped engine allows.
    engine->stop();
    // The callback is still called, with an error, so a caller is not left waiting for an answer.
    const Evaluation e = evaluate("return 1");
    EXPECT_EQ(e.result, "null");
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.error, "script engine not running");
}

TEST_F(EvaluationTest, ApiDescriptionListsTheModule) {
    auto promise = std::make_shared<std::promise<Evaluation>>();
    engine->describeApi([promise](std::string json, bool ok, std::string error) {
        promise->set_value(Evaluation{std::move(json), ok, std::move(error)});
    });
    const Evaluation e = promise->get_future().get();
    ASSERT_TRUE(e.ok) << e.error;
    // Only pieces of the long answer are compared, so new entries in the module do not break the
    // test. Submodules, nested functions and exception types are all covered, the latter listed
    // with the kind 'function'.
    for (const char* expected :
         {R"({"name": "arvane.read_tag", "kind": "function", "signature": "read_tag(path: str) -> object", )",
          R"({"name": "arvane.net", "kind": "module", )", R"("name": "arvane.alarm.query_status")",
          R"("name": "arvane.mail.MailError", "kind": "function")", R"("name": "arvane.ai.propose_tag_write")"}) {
        EXPECT_NE(e.result.find(expected), std::string::npos) << expected << "\n" << e.result;
    }
    // A helper whose name starts with an underscore belongs to the module's inner workings and
    // must stay out of the description.
    EXPECT_EQ(e.result.find("_emit_output"), std::string::npos);
}

}  // namespace

}  // namespace arvane::scripting::test
