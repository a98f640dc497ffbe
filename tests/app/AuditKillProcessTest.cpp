// Audit rows and the answers that follow them, through the real kordo
// process: a burst of tag writes killed with SIGKILL in the middle, where
// every write answered 200 has its row, read back with the sqlite3 tool as an
// operator would; and sign-ins whose rows cannot commit, which hold back only
// their own answers.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"

namespace {

namespace fs = std::filesystem;
using kordo::testsupport::commandOutput;
using kordo::testsupport::ChildProcess;
using kordo::testsupport::httpRequest;

using kordo::testsupport::kKordo;

class AuditKillProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kordo-audit-kill-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "data");
        const nlohmann::json project = {
            {"schemaVersion", 5},
            {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
            {"providers", nlohmann::json::array({{{"name", "DEFAULT"},
                                                  {"tags", nlohmann::json::array({{{"path", "Counter"},
                                                                                  {"type", "memory"},
                                                                                  {"dataType", "int"},
                                                                                  {"initialValue", 0}}})}}})}};
        std::ofstream(dir_ / "data" / "arvane_project.json") << project.dump();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Waits for the started gateway's open gate and makes its first
    // administrator; `port` is then its HTTP port.
    void commission(ChildProcess& kordo, std::uint16_t& port) {
        ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
        std::smatch m;
        const std::string out = kordo.output();
        ASSERT_TRUE(std::regex_search(out, m, std::regex("HTTP port ([0-9]+)"))) << out;
        port = static_cast<std::uint16_t>(std::stoi(m[1]));
        const auto commissioned = httpRequest(port, "POST", "/api/commissioning/admin", kJson, kCredentials);
        ASSERT_TRUE(commissioned && commissioned->status == 201) << (commissioned ? commissioned->body : "no reply");
    }

    const std::map<std::string, std::string> kJson = {{"Content-Type", "application/json"}};
    const std::string kCredentials = R"({"username":"ada","password":"correct-horse-1"})";
    fs::path dir_;
};

TEST_F(AuditKillProcessTest, EveryWriteAnsweredBeforeAKillHasItsAuditRow) {
    ChildProcess kordo(dir_, {kKordo, "--data-dir", (dir_ / "data").string()}, {}, "kordo");
    std::uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(commission(kordo, port));
    const auto& json = kJson;
    const auto& credentials = kCredentials;
    const auto login = httpRequest(port, "POST", "/api/auth/login", json, credentials);
    ASSERT_TRUE(login && login->status == 200) << (login ? login->body : "no reply");
    std::map<std::string, std::string> headers = json;
    headers["Authorization"] = "Bearer " + nlohmann::json::parse(login->body)["token"].get<std::string>();

    // Writers run until the process is gone; each keeps the values answered 200.
    // Enough of them that commits are large: multi-row inserts, completions
    // on their own thread.
    constexpr int kWriters = 96;
    std::mutex mutex;
    std::set<std::string> answered;
    std::atomic<int> count{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; !stop.load(); ++i) {
                const std::string value = std::to_string((w + 1) * 1'000'000 + i);
                const auto reply =
                    httpRequest(port, "POST", "/api/tags/[DEFAULT]Counter", headers, R"({"value":)" + value + "}");
                if (!reply) return;  // the process is gone
                if (reply->status != 200) continue;
                std::lock_guard lock(mutex);
                answered.insert(value);  // the trail keeps the value as its text
                ++count;
            }
        });
    while (count.load() < 400 && kordo.running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kordo.signal(SIGKILL);
    kordo.wait();
    stop = true;
    for (auto& t : writers) t.join();
    ASSERT_GE(answered.size(), 400u);

    const std::string rows = commandOutput(
        "sqlite3 '" + (dir_ / "data" / "arvane_audit.db").string() +
        "' \"SELECT new_value FROM audit_events WHERE action = 'TAG_WRITE' AND target = '[DEFAULT]Counter';\"");
    std::set<std::string> audited;
    std::size_t start = 0;
    for (std::size_t end; (end = rows.find('\n', start)) != std::string::npos; start = end + 1)
        audited.insert(rows.substr(start, end - start));
    std::size_t missing = 0;
    for (const auto& value : answered) missing += audited.count(value) == 0;
    EXPECT_EQ(missing, 0u) << "of " << answered.size() << " writes answered 200";
}

// Sign-ins and sign-outs write their rows on the web threads. While another
// connection holds the audit database (as a disk that does not finish its
// sync would), more of them than there are web threads wait, and the
// gateway still answers everyone else; once the rows are in, each is
// answered and its row is there.
TEST_F(AuditKillProcessTest, SignInsWaitingForTheirAuditRowsLeaveTheGatewayServing) {
    ChildProcess kordo(dir_, {kKordo, "--data-dir", (dir_ / "data").string()}, {}, "kordo");
    std::uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(commission(kordo, port));
    const auto& json = kJson;
    const auto& credentials = kCredentials;

    const std::string auditDb = (dir_ / "data" / "arvane_audit.db").string();
    const auto count = [&](const std::string& action) {
        return std::stoi("0" + commandOutput("sqlite3 '" + auditDb + "' \"SELECT count(*) FROM audit_events WHERE "
                                             "action = '" + action + "';\""));
    };
    const int loginsBefore = count("LOGIN");
    SQLite::Database holder(auditDb, SQLite::OPEN_READWRITE);
    holder.exec("BEGIN IMMEDIATE");
    constexpr int kSignIns = 12;
    std::vector<std::future<std::optional<kordo::testsupport::HttpReply>>> signIns;
    for (int i = 0; i < kSignIns; ++i)
        signIns.push_back(std::async(std::launch::async,
                                     [&] { return httpRequest(port, "POST", "/api/auth/login", json, credentials); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int i = 0; i < 8; ++i) {
        const auto health = httpRequest(port, "GET", "/health");
        ASSERT_TRUE(health) << "the gateway stopped answering while sign-ins waited";
        EXPECT_EQ(health->status, 200);
    }
    for (auto& s : signIns)
        EXPECT_EQ(s.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "answered before its row";
    holder.exec("COMMIT");
    for (auto& s : signIns) {
        const auto reply = s.get();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200) << reply->body;
    }
    EXPECT_EQ(count("LOGIN"), loginsBefore + kSignIns);
}

}  // namespace
