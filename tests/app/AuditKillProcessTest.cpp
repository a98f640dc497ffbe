// A burst of tag writes through the real kordo process, killed with SIGKILL
// in the middle: every write that was answered 200 has its audit row, read
// back with the sqlite3 tool as an operator would.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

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

    fs::path dir_;
};

TEST_F(AuditKillProcessTest, EveryWriteAnsweredBeforeAKillHasItsAuditRow) {
    ChildProcess kordo(dir_, {kKordo, "--data-dir", (dir_ / "data").string()}, {}, "kordo");
    ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
    std::smatch m;
    const std::string out = kordo.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("HTTP port ([0-9]+)"))) << out;
    const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));

    const std::map<std::string, std::string> json = {{"Content-Type", "application/json"}};
    const std::string credentials = R"({"username":"ada","password":"correct-horse-1"})";
    const auto commissioned = httpRequest(port, "POST", "/api/commissioning/admin", json, credentials);
    ASSERT_TRUE(commissioned && commissioned->status == 201) << (commissioned ? commissioned->body : "no reply");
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

}  // namespace
