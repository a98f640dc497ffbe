// Runs the real kordo executable as a child process.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/ExpectedUsage.h"

namespace fs = std::filesystem;

namespace {

// Both macros are string literals set by the build, joined to the text after them at compile time.
const fs::path kKordoPath = KORDO_BINARY_DIR "/src/kordo";
const fs::path kFixtures = KORDO_SOURCE_DIR "/tests/app/fixtures";

// A file that cannot be opened gives an empty string, so the polling loops can start before the
// file exists.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One started kordo with its output going to files in `dir`. The destructor
// kills and reaps a child that is still running.
class Kordo {
public:
    // argv0 changes only the name the program sees; the executable run is kKordoPath in every
    // case.
    Kordo(const fs::path& dir, const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
          const std::string& argv0 = kKordoPath.string())
        : out_(dir / "stdout.txt"), err_(dir / "stderr.txt") {
        std::vector<std::string> words{argv0};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            // rfind with position 0 tests for a prefix. Inherited ARVANE_ settings are dropped so
            // that the developer's shell cannot change a result; the ones a test wants are added
            // from env below.
            if (name.rfind("ARVANE_", 0) != 0) environment.push_back(entry);
        }
        for (const auto& [name, value] : env) environment.push_back(name + "=" + value);

        // Opened here, so a reader never sees the output of an earlier run.
        const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // Close-on-exec keeps these descriptors out of kordo. The copies dup2 makes as 1 and 2 do
        // not carry the flag and stay open.
        const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out, 1);
            ::dup2(err, 2);
            // The child works in the test folder, so files made under relative paths land where
            // the test can count them. Statuses 126 and 127 set a failed chdir or exec apart from
            // the 0 and 2 the tests expect. _exit skips the exit handlers and buffered output
            // copied from the test process.
            if (::chdir(dir.c_str()) != 0) ::_exit(126);
            // These arrays point into words and environment, which must stay unchanged until
            // execve. Both need a closing null pointer.
            std::vector<char*> argv, envp;
            for (auto& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            for (auto& e : environment) envp.push_back(e.data());
            envp.push_back(nullptr);
            ::execve(kKordoPath.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out);
        ::close(err);
    }
    ~Kordo() {
        // A failed fork leaves pid_ at -1, and kill with -1 would signal every process the user
        // may signal. A set status_ means the child is already reaped and its id may belong to
        // another process.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would be a second owner that kills and reaps the same child.
    Kordo(const Kordo&) = delete;
    Kordo& operator=(const Kordo&) = delete;

    // The exit status, or -1 when the process did not exit normally in time.
    int wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The status is kept after the first success, so a second call returns at once; waitpid
        // could not report a reaped child again.
        while (!status_) {
            int raw = 0;
            // WNOHANG returns 0 while the child runs, which keeps the time limit in force.
            const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
            if (r == pid_) {
                status_ = raw;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Death by a signal also gives -1, so a crash cannot pass for an exit status of 0 or 2.
        return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
    }
    bool waitForOutput(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(60)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The whole file is read again on each pass, so text written in several pieces is still
        // found.
        while (stdoutText().find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // Call this before wait() has succeeded, because reaping frees the process id.
    void signal(int sig) const { ::kill(pid_, sig); }
    std::string stdoutText() const { return readFile(out_); }
    std::string stderrText() const { return readFile(err_); }

private:
    fs::path out_, err_;
    pid_t pid_ = -1;
    // Raw status from waitpid; empty until the child has been reaped.
    std::optional<int> status_;
};

class KordoProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kKordoPath)) << kKordoPath;
        // The test name is part of the folder, so tests of this fixture run in parallel do not
        // share files.
        dir_ = fs::temp_directory_path() / ("kordo-proc-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Counts direct entries only; a folder counts as one whatever it holds.
    std::size_t entries(const fs::path& folder) const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }
    fs::path dir_;
};

TEST_F(KordoProcessTest, HelpAndVersionPrintAndCreateNothing) {
    // This folder is not created here. If kordo made it, the entry count at the end would be 3
    // instead of 2.
    const std::map<std::string, std::string> env{{"ARVANE_DATA_DIR", (dir_ / "data").string()}};
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    // With two flags given, the first one decides, as in the parser test.
    const Case cases[] = {
        {{"--help"}, kordo_test::expectedUsage("./kordo-as-named")},
        {{"-h", "--version"}, kordo_test::expectedUsage("./kordo-as-named")},
        {{"--version"}, "Arvane Kordo v2026.25\n"},
        {{"-v", "--help"}, "Arvane Kordo v2026.25\n"},
    };
    for (const auto& c : cases) {
        Kordo kordo(dir_, c.args, env, "./kordo-as-named");
        EXPECT_EQ(kordo.wait(), 0) << c.args[0];
        EXPECT_EQ(kordo.stdoutText(), c.expected);
        EXPECT_EQ(kordo.stderrText(), "");
    }
    // The runs share one folder and overwrite the same stdout.txt and stderr.txt, so the count
    // stays at 2.
    EXPECT_EQ(entries(dir_), 2u) << "only the captured output files";
}

TEST_F(KordoProcessTest, CommandLineErrorsExitTwoWithTheHint) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--bogus"}, "kordo: unknown argument '--bogus'\n"},
        {{"--data-dir"}, "kordo: flag '--data-dir' requires a value\n"},
        {{"--log-level", "loud"}, "kordo: invalid --log-level 'loud' (expected: debug | info | warn | error)\n"},
    };
    for (const auto& [args, firstLine] : cases) {
        Kordo kordo(dir_, args, {}, "gateway-bin");
        EXPECT_EQ(kordo.wait(), 2) << firstLine;
        // The error line starts with the fixed word "kordo:", while the hint repeats the name the
        // program was started under.
        EXPECT_EQ(kordo.stderrText(), firstLine + "Try 'gateway-bin --help' for usage.\n");
        EXPECT_EQ(kordo.stdoutText(), "");
    }
    EXPECT_EQ(entries(dir_), 2u);
}

TEST_F(KordoProcessTest, ValidateConfigReportsOnTheProjectFile) {
    struct Case {
        std::string file;
        std::vector<std::string> extra;
        int status;
        std::string outcome;
    };
    // Each outcome begins with the quote that closes the project path. --allow-missing-config does
    // not soften validation: a missing file still gives 2.
    const Case cases[] = {
        {"valid_project.json", {}, 0, "' parsed OK."},
        {"missing.json", {}, 2, "' is missing."},
        {"missing.json", {"--allow-missing-config"}, 2, "' is missing."},
        {"malformed.json", {}, 2, "' is unparseable: cannot read the gateway config: "},
        {"not_an_object.json", {}, 2, "' is unparseable: the gateway config is not a JSON object"},
    };
    for (const auto& c : cases) {
        const fs::path data = dir_ / "data";
        // A fresh data folder means the log read below holds this run alone.
        fs::remove_all(data);
        const fs::path project = kFixtures / c.file;
        std::vector<std::string> args{"--validate-config", "--data-dir", data.string(), "--config", project.string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Kordo kordo(dir_, args);
        EXPECT_EQ(kordo.wait(), c.status) << c.file;
        const std::string outcome = "[Kordo] --validate-config: '" + project.string() + c.outcome;
        const std::string starting = "[Kordo] Arvane Kordo v2026.25 starting (data dir: " + data.string() + ").";
        const std::string out = kordo.stdoutText();
        const std::string log = readFile(data / "logs" / "arvane_kordo.log");
        // Both lines must reach the console and the log file. The process has ended by now, so
        // neither is still being written.
        for (const std::string* text : {&out, &log}) {
            EXPECT_NE(text->find(starting), std::string::npos) << *text;
            EXPECT_NE(text->find(outcome), std::string::npos) << *text;
        }
        // The level follows the result: info for status 0, error for 2.
        EXPECT_NE(log.find(c.status == 0 ? "[info] [kordo] [Kordo] --validate-config"
                                         : "[error] [kordo] [Kordo] --validate-config"),
                  std::string::npos)
            << log;
    }
}

TEST_F(KordoProcessTest, SigtermAndSigintStopTheGatewayCleanly) {
    const std::pair<int, std::string> cases[] = {{SIGTERM, "SIGTERM (15)"}, {SIGINT, "SIGINT (2)"}};
    for (const auto& [sig, caught] : cases) {
        const fs::path data = dir_ / "data";
        // Without this the log of the SIGTERM run would satisfy the checks of the SIGINT run.
        fs::remove_all(data);
        // A loopback listener on a port of the system's choosing: the test owns no fixed port.
        fs::create_directories(data);
        std::ofstream(data / "arvane_project.json")
            << R"({"schemaVersion":5,"kordo":{"port":0,"tlsDisable":true,"bindAddress":"127.0.0.1"}})";
        Kordo kordo(dir_, {"--data-dir", data.string()});
        ASSERT_TRUE(kordo.waitForOutput("[Kordo] Arvane Kordo v2026.25 starting")) << kordo.stdoutText();
        // Info lines reach the file through the periodic flush, with no warning to push them.
        const fs::path logFile = data / "logs" / "arvane_kordo.log";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // This has to succeed before the signal is sent; afterwards a flush at shutdown could hide
        // a periodic flush that never happened.
        while (readFile(logFile).find("starting (data dir: ") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_NE(readFile(logFile).find("starting (data dir: "), std::string::npos);
        kordo.signal(sig);
        ASSERT_EQ(kordo.wait(), 0) << kordo.stdoutText() << kordo.stderrText();
        const std::string out = kordo.stdoutText();
        const auto caughtAt = out.find("[Kordo] Caught " + caught + " — requesting graceful shutdown.");
        const auto stoppedAt = out.find("[Kordo] Kordo stopped cleanly.");
        ASSERT_NE(caughtAt, std::string::npos) << out;
        ASSERT_NE(stoppedAt, std::string::npos) << out;
        // Both positions are offsets in the same text, so the smaller one was printed first.
        EXPECT_LT(caughtAt, stoppedAt);
        EXPECT_NE(readFile(logFile).find("[Kordo] Kordo stopped cleanly."),
                  std::string::npos);
    }
}

}  // namespace
