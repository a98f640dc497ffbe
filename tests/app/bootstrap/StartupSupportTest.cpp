/*
 * Calls the startup helpers directly, without starting the binary: the hold time, the readiness
 * message, the choice of web root, the removal of abandoned temporary files and the tightening of
 * file modes. Tests that need files work in a TempDir, and tables of inputs with expected results
 * drive the checks. For the readiness message a NotifyListener has to be bound before the helper
 * runs, so that the datagram has a queue to wait in. That test goes through NOTIFY_SOCKET, which
 * belongs to the whole process, and so it unsets the variable again.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/bootstrap/StartupSupport.h"

namespace arvane::app {
namespace {

namespace fs = std::filesystem;

// The path is built from the running test's name, so an object can be made only inside a test, and
// one per test: a second would get the same path and wipe the first one's files.
class TempDir {
public:
    TempDir() {
        path_ = fs::temp_directory_path() / ("kordo-startup-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    fs::path write(const std::string& name, const std::string& text) const {
        // The temporary stream closes here, so the file is complete when its path is returned.
        // Binary mode keeps the bytes as given.
        std::ofstream(path_ / name, std::ios::binary) << text;
        return path_ / name;
    }

private:
    fs::path path_;
};

// Leading blanks, a plus sign and trailing text are accepted, so "1500ms" gives 1500. A value
// outside 0 to 600000 gives 0 and is not cut to the limit: 600001 becomes 0, as do -5 and a number
// too large for 64 bits.
TEST(StartupHold, ReadsTheNumberTheWayStrtolDoes) {
    const std::map<std::string, std::int64_t> cases = {
        {"1500", 1500}, {"1500ms", 1500}, {"  42", 42}, {"+7", 7},     {"0", 0},       {"-5", 0},
        {"600000", 600000}, {"600001", 0}, {"abc", 0},  {"", 0},       {"99999999999999999999", 0},
    };
    for (const auto& [text, ms] : cases) EXPECT_EQ(startupHoldMs(text.c_str()), ms) << text;
    // Null is what getenv returns for a variable that is not set.
    EXPECT_EQ(startupHoldMs(nullptr), 0);
}

// A datagram socket the test owns, standing in for the service manager.
class NotifyListener {
public:
    explicit NotifyListener(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The name is copied without its terminator; the zeroed struct supplies one. The name must
        // not be empty and must fit into sun_path.
        std::memcpy(address.sun_path, name.data(), name.size());
        // A leading zero byte marks a Linux abstract name, which has no file on disk; '@' is its
        // printable spelling.
        if (name[0] == '@') address.sun_path[0] = '\0';
        // Every byte within the length is part of an abstract name, trailing zeros included.
        // Passing the full struct size would therefore bind a different name from the one the
        // sender uses.
        const auto length = static_cast<socklen_t>(sizeof(address.sun_family) + name.size());
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
        // Five seconds at most, so a message that never comes makes receive() return an empty
        // string instead of hanging the test.
        timeval timeout{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    ~NotifyListener() { ::close(fd_); }
    bool bound() const { return bound_; }
    std::string receive() {
        char buffer[64];
        const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
    bool nothingWaiting() {
        char buffer[8];
        // MSG_DONTWAIT makes recv fail at once when the queue is empty. A waiting datagram would
        // be taken off the queue by this check.
        return ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT) < 0;
    }

private:
    int fd_;
    bool bound_ = false;
};

TEST(ServiceManagerNotify, SendsReadyToAPathAndToAnAbstractName) {
    TempDir dir;
    const std::string names[] = {(dir.path() / "notify.sock").string(),
                                 "@kordo-test-notify-" + std::to_string(::getpid())};
    for (const auto& name : names) {
        // Closed at the end of each round, which frees the abstract name so that the listener
        // after the loop can bind it again.
        NotifyListener listener(name);
        ASSERT_TRUE(listener.bound()) << name;
        ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
        notifyServiceManagerReady();
        EXPECT_EQ(listener.receive(), "READY=1\n") << name;
    }
    // Too long for sun_path: warned, nothing sent.
    NotifyListener listener(names[1]);
    ::setenv("NOTIFY_SOCKET", std::string(108, 'x').c_str(), 1);
    notifyServiceManagerReady();
    ::setenv("NOTIFY_SOCKET", "", 1);
    notifyServiceManagerReady();
    ::unsetenv("NOTIFY_SOCKET");
    notifyServiceManagerReady();
    // One look covers the three calls above, with the variable too long, empty and unset, because
    // any datagram sent to this listener would still be queued.
    EXPECT_TRUE(listener.nothingWaiting());
}

// The order is command line, environment, configured folder if it exists, install layout, and last
// the configured text unchanged. An empty or null environment value counts as not given.
TEST(WebRoot, FirstMatchWins) {
    TempDir dir;
    const fs::path exeDir = dir.path() / "bin";
    fs::create_directories(exeDir);
    fs::create_directories(dir.path() / "share" / "arvane" / "web");
    fs::create_directories(dir.path() / "configured");
    const std::string configured = (dir.path() / "configured").string();

    EXPECT_EQ(resolveWebRoot("/opt/x", "/env/y", configured, exeDir).logLine, "[Kordo] --web-dist override: /opt/x");
    EXPECT_EQ(resolveWebRoot("", "/env/y", configured, exeDir).path, "/env/y");
    EXPECT_EQ(resolveWebRoot("", "", configured, exeDir).logLine, "[Kordo] Web root from config: " + configured);
    const auto layout = resolveWebRoot("", nullptr, "web/dist-missing", exeDir);
    // exeDir is bin, so the layout is found beside it, in share/arvane/web under the parent
    // folder.
    EXPECT_EQ(layout.path, (dir.path() / "share" / "arvane" / "web").string());
    EXPECT_EQ(layout.logLine.rfind("[Kordo] Web root 'web/dist-missing' not found; using the install layout", 0), 0u);
    // No share folder lies beside this bin, so the missing configured path comes back as it was,
    // with the ordinary log line.
    const auto nothing = resolveWebRoot("", nullptr, "web/dist-missing", dir.path() / "nowhere" / "bin");
    EXPECT_EQ(nothing.path, "web/dist-missing");
    EXPECT_EQ(nothing.logLine, "[Kordo] Web root from config: web/dist-missing");
}

TEST(AbandonedTempFiles, OnlyThoseOfGoneWritersOfStateFilesAreRemoved) {
    TempDir dir;
    // A pid above the kernel's limit never names a live process.
    const std::string deadPid = "4194305";
    // The parent process is alive while it waits for this test, so a file with its id must stay.
    const std::string live = std::to_string(::getppid());
    const std::pair<std::string, bool> cases[] = {
        {"arvane_project.json." + deadPid + ".3.a1f0.tmp", true},
        {"arvane_users.json." + deadPid + ".0.ff.tmp", true},
        {"plant.json." + deadPid + ".1.2.tmp", true},
        {"arvane_project.json." + live + ".3.a1f0.tmp", false},
        {"arvane_project.json.tmp", false},
        {"other.json." + deadPid + ".1.2.tmp", false},
        {"arvane_project.json." + deadPid + ".x.2.tmp", false},
        {"arvane_project.json", false},
    };
    for (const auto& [name, _] : cases) dir.write(name, "{}");
    // plant.json counts as a state file because it is passed here as the project's name;
    // other.json with the same ending is left alone.
    const auto removed = removeAbandonedTempFiles(dir.path(), "plant.json");
    for (const auto& [name, expectRemoved] : cases) {
        EXPECT_EQ(fs::exists(dir.path() / name), !expectRemoved) << name;
        // The returned list has to agree with the disk: each removed file appears once, a kept one
        // not at all.
        EXPECT_EQ(std::count(removed.begin(), removed.end(), dir.path() / name), expectRemoved ? 1 : 0) << name;
    }
}

TEST(StateFileModes, StateFilesOpenToOthersAreRestrictedToTheOwner) {
    TempDir dir;
    fs::create_directories(dir.path() / "logs");
    // The order matters: the checks below take the first four as state files and the last two as
    // files to leave alone.
    const fs::path files[] = {dir.write("arvane_audit.db", ""), dir.write("arvane_audit.db-wal", ""),
                              dir.write("arvane_memory_PLANT.db-shm", ""), dir.path() / "logs" / "arvane_kordo.1.log",
                              dir.write("notes.txt", ""), dir.path() / "logs" / "readme"};
    // The two entries in logs are only paths so far, and fs::permissions throws on a file that
    // does not exist.
    std::ofstream(files[3]) << "";
    std::ofstream(files[5]) << "";
    for (const auto& file : files) fs::permissions(file, fs::perms(0644), fs::perm_options::replace);
    EXPECT_EQ(restrictStateFiles(dir.path(), dir.path() / "logs"), 4u);
    for (std::size_t i = 0; i < std::size(files); ++i) {
        struct stat st {};
        ASSERT_EQ(::stat(files[i].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, i < 4 ? 0600u : 0644u) << files[i];
    }
    // The result counts files changed, so a second pass over files already at 0600 gives 0.
    EXPECT_EQ(restrictStateFiles(dir.path(), dir.path() / "logs"), 0u);
}

}  // namespace
}  // namespace arvane::app
