/*
 * Checks logging setup by calling it with a path in a temporary folder, logging through spdlog's
 * default logger, then comparing captured console output with the file on disk. The setup replaces
 * process-wide spdlog state, so the fixture saves the default logger before each test and puts it
 * back afterwards. The setup runs inside the console capture, so its own messages are caught too.
 */
#include "core/base/Logging.h"

#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "support/TempDir.h"

namespace fs = std::filesystem;
using arvane::core::parseLogLevel;
using arvane::core::setupLogging;

namespace {

// Returns an empty string when the file can't be opened, so a check that some text is absent
// passes for a missing file too; the tests pair it with a check for text that must be there.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = spdlog::default_logger();
    }
    // Closes the file sink before its folder goes with tmp_.
    void TearDown() override {
        spdlog::set_default_logger(previous_);
        // The flush level is global to spdlog, so it is set back to off, the library's default,
        // and doesn't carry over to later tests.
        spdlog::flush_on(spdlog::level::off);
    }
    // Runs `body` with standard output captured and returns what it printed.
    template <typename F>
    std::string captureConsole(F&& body) {
        ::testing::internal::CaptureStdout();
        body();
        // Pushes out what stdio still buffers while standard output is being captured.
        std::fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }

    std::shared_ptr<spdlog::logger> previous_;
    kordo::testsupport::TempDir tmp_{"logging"};
    // Initialised from tmp_, so it must stay declared after it.
    const fs::path dir_ = tmp_.path();
};

TEST_F(LoggingTest, LevelNamesMapAndAnythingElseIsDebug) {
    // Names match exactly and in lower case: "INFO" is as unknown as the empty string, and both
    // give debug.
    const std::pair<const char*, spdlog::level::level_enum> cases[] = {
        {"debug", spdlog::level::debug}, {"info", spdlog::level::info}, {"warn", spdlog::level::warn},
        {"error", spdlog::level::err},   {"", spdlog::level::debug},    {"INFO", spdlog::level::debug},
    };
    for (const auto& [text, level] : cases) EXPECT_EQ(parseLogLevel(text), level) << text;
}

TEST_F(LoggingTest, WithoutALevelDebugStaysOnTheConsoleAndInfoReachesBoth) {
    const auto logPath = dir_ / "logs" / "arvane_kordo.log";
    const std::string console = captureConsole([&] {
        setupLogging(logPath, "");
        spdlog::debug("[Test] debug line");
        spdlog::info("[Test] info line");
        // Info lies below the level that flushes by itself, so without this the line could still
        // be in the buffer when the file is read.
        spdlog::default_logger()->flush();
    });
    EXPECT_NE(console.find("[Test] debug line"), std::string::npos) << console;
    EXPECT_NE(console.find("[Test] info line"), std::string::npos) << console;

    const std::string file = readFile(logPath);
    EXPECT_EQ(file.find("debug line"), std::string::npos) << file;
    // regex_match has to cover the whole file, so this also proves that the info line is the sole
    // content, with nothing before or after it.
    const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[info\] \[kordo\] \[Test\] info line\n)");
    EXPECT_TRUE(std::regex_match(file, line)) << file;
    EXPECT_EQ(spdlog::default_logger()->name(), "kordo");
    EXPECT_EQ(spdlog::get("kordo"), spdlog::default_logger());
}

TEST_F(LoggingTest, WarnLevelDropsInfoEverywhereAndWarningsReachTheFileAtOnce) {
    const auto logPath = dir_ / "kordo.log";
    const std::string console = captureConsole([&] {
        setupLogging(logPath, "warn");
        spdlog::info("[Test] quiet");
        spdlog::warn("[Test] loud");
    });
    EXPECT_EQ(console.find("quiet"), std::string::npos);
    // The level is set as "warn" but printed under spdlog's name for it, "warning".
    EXPECT_NE(console.find("[warning] [kordo] [Test] loud"), std::string::npos) << console;
    // No explicit flush: warnings are flushed as they are written.
    const std::string file = readFile(logPath);
    EXPECT_EQ(file.find("quiet"), std::string::npos);
    EXPECT_NE(file.find("[warning] [kordo] [Test] loud"), std::string::npos) << file;
}

TEST_F(LoggingTest, AnUnopenableFileLeavesConsoleOnlyLoggingAndOneErrorLine) {
    // A regular file stands where the path needs a folder, so "logs" can't be created below it.
    // Unlike missing permissions, this also fails for root.
    std::ofstream(dir_ / "plain") << "x";
    const auto logPath = dir_ / "plain" / "logs" / "kordo.log";
    const std::string console = captureConsole([&] {
        setupLogging(logPath, "");
        spdlog::info("[Test] still logging");
    });
    EXPECT_NE(console.find("[error] [kordo] [Kordo] File sink at '" + logPath.string() +
                           "' could not be opened: "),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("— continuing with console-only logging."), std::string::npos) << console;
    EXPECT_NE(console.find("[Test] still logging"), std::string::npos);
    // The one sink left is the console; the failed file sink was not added.
    EXPECT_EQ(spdlog::default_logger()->sinks().size(), 1u);
}

TEST_F(LoggingTest, CreatesMissingFoldersAndABareNameLandsInTheWorkingDirectory) {
    const auto nested = dir_ / "data" / "logs" / "arvane_kordo.log";
    captureConsole([&] { setupLogging(nested, "info"); });
    EXPECT_TRUE(fs::is_regular_file(nested));

    const auto cwd = fs::current_path();
    // The working directory belongs to the whole process, so it is changed just around the setup
    // call and restored before the check, which uses the full path.
    fs::current_path(dir_);
    captureConsole([&] { setupLogging("bare.log", "info"); });
    fs::current_path(cwd);
    EXPECT_TRUE(fs::is_regular_file(dir_ / "bare.log"));
}

TEST_F(LoggingTest, RotatesAtTenMebibytesKeepingThreeOlderFiles) {
    const auto logPath = dir_ / "arvane_kordo.log";
    captureConsole([&] { setupLogging(logPath, "error"); });
    // With a 10 MiB limit the count below is 10485760 * 9 / 2 / 65536 = 720 messages. The prefix
    // makes each line slightly longer than 64 KiB, so fewer than 160 fit in one file and the fifth
    // file is reached.
    const std::string filler(64 * 1024, 'x');
    // 4.5 files' worth: the fourth rotation must drop the oldest file.
    const int messages = static_cast<int>(arvane::core::kLogFileMaxBytes * 9 / 2 / filler.size());
    // Captured to keep some 45 MiB of filler out of the test's own output.
    std::string discard = captureConsole([&] {
        for (int i = 0; i < messages; ++i) spdlog::error("[Test] #{:06d} {}", i, filler);
        spdlog::default_logger()->flush();
    });
    discard.clear();

    // Ordered from oldest to newest, as the loop below relies on: a higher number means an older
    // file, and the plain name is the one being written.
    const fs::path files[] = {dir_ / "arvane_kordo.3.log", dir_ / "arvane_kordo.2.log", dir_ / "arvane_kordo.1.log",
                              logPath};
    int lastFirst = -1;
    for (const auto& f : files) {
        ASSERT_TRUE(fs::exists(f)) << f;
        EXPECT_LE(fs::file_size(f), arvane::core::kLogFileMaxBytes) << f;
        const std::string text = readFile(f);
        const auto at = text.find("[Test] #");
        ASSERT_NE(at, std::string::npos) << f;
        // "[Test] #" is 8 characters long, and the six digits after it are the zero-padded message
        // number: "#000477" gives 477.
        const int first = std::stoi(text.substr(at + 8, 6));
        EXPECT_GT(first, lastFirst) << "older files hold older lines: " << f;
        lastFirst = first;
    }
    EXPECT_FALSE(fs::exists(dir_ / "arvane_kordo.4.log"));
    // The newest line must be in the live file; with 720 messages that is "#000719".
    EXPECT_NE(readFile(logPath).find(fmt::format("#{:06d}", messages - 1)), std::string::npos);
}

}  // namespace
