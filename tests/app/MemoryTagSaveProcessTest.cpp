// A persistent memory tag whose value cannot be saved, against the real kordo
// process: the write still takes effect live, but the reply says it was not
// saved, the audit trail records a failure, and a restart brings back the last
// value that was saved. Another process holding the memory database's write
// lock is the fault, as a backup tool or an operator's sqlite3 shell would.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"

namespace {

namespace fs = std::filesystem;
using kordo::testsupport::commandOutput;
using kordo::testsupport::boundPort;
using kordo::testsupport::ChildProcess;
using kordo::testsupport::httpRequest;
using nlohmann::json;

using kordo::testsupport::kKordo;

// Holds the write lock of an SQLite database from another process until
// destroyed.
class LockHolder {
public:
    // The marker file is created only once BEGIN EXCLUSIVE has succeeded, so its presence means
    // the lock is held. The script then blocks reading its input until the pipe closes, and rolls
    // back. isolation_level=None leaves transactions to these explicit statements.
    LockHolder(const fs::path& db, const fs::path& marker) {
        const std::string script =
            "import sqlite3,sys\n"
            "c=sqlite3.connect(sys.argv[1],isolation_level=None)\n"
            "c.execute('BEGIN EXCLUSIVE')\n"
            "open(sys.argv[2],'w').close()\n"
            "sys.stdin.read()\n"
            "c.execute('ROLLBACK')\n";
        // The shell sees the script in double quotes and the paths in single quotes, so the script
        // may use only single quotes and no dollar signs or backquotes.
        pipe_ = ::popen(("python3 -c \"" + script + "\" '" + db.string() + "' '" + marker.string() + "'").c_str(), "w");
        // Waits at most 200 * 25 ms = 5 seconds. On a timeout locked_ stays false, and the test
        // has to check it before relying on the lock.
        for (int i = 0; pipe_ != nullptr && i < 200 && !fs::exists(marker); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        locked_ = fs::exists(marker);
    }
    ~LockHolder() {
        // Closing the pipe ends the script's read, and pclose then waits for it to exit, so the
        // lock is gone when the destructor returns.
        if (pipe_ != nullptr) ::pclose(pipe_);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    bool locked() const { return locked_; }

private:
    FILE* pipe_ = nullptr;
    bool locked_ = false;
};

class MemoryTagSaveProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kordo-memsave-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(data());
        // Setpoint starts at 0, a value the test never writes, so neither the saved 5 nor the
        // unsaved 9 can be mistaken for the initial one.
        const json project = {
            {"schemaVersion", 5},
            {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
            {"providers", json::array({{{"name", "DEFAULT"},
                                        {"tags", json::array({{{"path", "Setpoint"},
                                                               {"type", "memory"},
                                                               {"dataType", "int"},
                                                               {"persistent", true},
                                                               {"initialValue", 0}}})}}})}};
        std::ofstream(data() / "arvane_project.json") << project.dump();
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path data() const { return dir_ / "data"; }

    // No ARVANE_JWT_SECRET is passed, so the test gets its tokens by signing in. A start that
    // fails is recorded here, and the caller's port check then stops the test.
    std::unique_ptr<ChildProcess> start(const std::string& tag) {
        auto kordo = std::make_unique<ChildProcess>(dir_, std::vector<std::string>{kKordo, "--data-dir", data().string()},
                                                    std::map<std::string, std::string>{}, tag);
        EXPECT_TRUE(kordo->waitForOutput("[Kordo] Startup complete in")) << kordo->output();
        return kordo;
    }

    fs::path dir_;
};

TEST_F(MemoryTagSaveProcessTest, AValueThatCouldNotBeSavedIsReportedAndAuditedAsNotSaved) {
    auto kordo = start("kordo1");
    std::uint16_t port = boundPort(kordo->output());
    ASSERT_NE(port, 0) << kordo->output();

    const std::map<std::string, std::string> jsonHeaders = {{"Content-Type", "application/json"}};
    const std::string credentials = R"({"username":"ada","password":"correct-horse-1"})";
    // The account has to exist before the first sign-in, and both requests send the same
    // credentials.
    const auto commissioned = httpRequest(port, "POST", "/api/commissioning/admin", jsonHeaders, credentials);
    ASSERT_TRUE(commissioned && commissioned->status == 201) << (commissioned ? commissioned->body : "no reply");
    // Captures port by reference, so the call after the restart goes to the new gateway's port.
    const auto signIn = [&] {
        const auto login = httpRequest(port, "POST", "/api/auth/login", jsonHeaders, credentials);
        EXPECT_TRUE(login && login->status == 200) << (login ? login->body : "no reply");
        auto headers = jsonHeaders;
        headers["Authorization"] = "Bearer " + json::parse(login->body)["token"].get<std::string>();
        return headers;
    };
    auto headers = signIn();

    const auto saved = httpRequest(port, "POST", "/api/tags/[DEFAULT]Setpoint", headers, R"({"value":5})");
    ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : "no reply");
    // A write that was saved carries no "saved" key at all; the key appears only in the failing
    // case below.
    EXPECT_FALSE(json::parse(saved->body).contains("saved")) << saved->body;

    {
        // Only the memory database is locked. The audit trail is a separate file, so the failure
        // can still be recorded. The block ends the lock before the audit query and the restart.
        LockHolder lock(data() / "arvane_memory.db", dir_ / "locked");
        ASSERT_TRUE(lock.locked());
        const auto notSaved = httpRequest(port, "POST", "/api/tags/[DEFAULT]Setpoint", headers, R"({"value":9})");
        ASSERT_TRUE(notSaved && notSaved->status == 200) << (notSaved ? notSaved->body : "no reply");
        const auto reply = json::parse(notSaved->body);
        // The default is true, so a reply without the key fails the check.
        EXPECT_EQ(reply.value("saved", true), false) << notSaved->body;
        EXPECT_EQ(reply.value("warning", std::string()),
                  "The value is live but could not be saved; a restart brings back the previous value");
        // The value is live all the same.
        const auto read = httpRequest(port, "GET", "/api/tags/[DEFAULT]Setpoint", headers);
        ASSERT_TRUE(read && read->status == 200);
        EXPECT_EQ(json::parse(read->body)["value"], 9) << read->body;
    }

    // Ordering by id gives the writes in sequence, one "value|result" line each: 5 was saved, 9
    // was not.
    const std::string audit = commandOutput(
        "sqlite3 '" + (data() / "arvane_audit.db").string() +
        "' \"SELECT new_value || '|' || result FROM audit_events WHERE action = 'TAG_WRITE' ORDER BY id;\"");
    EXPECT_EQ(audit, "5|success\n9|failure\n");

    kordo->signal(SIGTERM);
    ASSERT_EQ(kordo->wait(), 0) << kordo->output();
    EXPECT_NE(kordo->output().find("[TagWritePipeline] The value written to '[DEFAULT]Setpoint' is live but was not saved"),
              std::string::npos)
        << kordo->output();

    // The restart brings back the last value that was saved.
    kordo = start("kordo2");
    // The project uses port 0, so the port has to be read again before signing in.
    port = boundPort(kordo->output());
    ASSERT_NE(port, 0) << kordo->output();
    headers = signIn();
    const auto read = httpRequest(port, "GET", "/api/tags/[DEFAULT]Setpoint", headers);
    ASSERT_TRUE(read && read->status == 200);
    // The 9 lived only in the first process; 5 is the last value that reached the database.
    EXPECT_EQ(json::parse(read->body)["value"], 5) << read->body;
    kordo->signal(SIGTERM);
    EXPECT_EQ(kordo->wait(), 0) << kordo->output();
}

}  // namespace
