// The README is what an operator meets first: its example project must pass
// --validate-config and start as shown, polling its device, and its table of
// state files must name every file and folder a running gateway makes.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"
#include "app/fixtures/ProcessPeers.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string readme() {
    std::ifstream in(KORDO_SOURCE_DIR "/README.md");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text between `marker` and the end of the block that follows it: a
// fenced code block, or a table (up to its first blank line).
std::string blockAfter(const std::string& text, const std::string& marker) {
    const auto at = text.find(marker);
    if (at == std::string::npos) return {};
    const auto start = text.find('\n', at) + 1;
    if (text.compare(start, 3, "```") == 0) {
        const auto body = text.find('\n', start) + 1;
        return text.substr(body, text.find("\n```", body) - body);
    }
    const auto end = text.find("\n\n", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

class ReadmeProcessTest : public kordo_test::RunningGatewayTest {
protected:
    ReadmeProcessTest() : RunningGatewayTest("kordo-readme") {}
};

TEST_F(ReadmeProcessTest, TheExampleProjectValidatesAndPollsItsDevice) {
    const json example = json::parse(blockAfter(readme(), "<!-- example-project -->"), nullptr, false);
    ASSERT_TRUE(example.is_object()) << "no example project after <!-- example-project --> in README.md";
    kordo_test::writeProject(data(), example);
    kordo::testsupport::ChildProcess check(dir_, {kordo_test::kKordoBinary, "--data-dir", data().string(), "--validate-config"},
                                   {}, "validate");
    EXPECT_EQ(check.wait(), 0) << check.output();
    EXPECT_NE(check.output().find("parsed OK."), std::string::npos) << check.output();

    // As shown, but on this test's own ports and with the controller a local Modbus server.
    kordo_test::ModbusTcpPeer plc(dir_, json::array({{{"area", "hr"}, {"offset", 5}, {"type", "int16"}, {"value", 42}},
                                                     {{"area", "hr"}, {"offset", 6}, {"type", "uint16"}, {"value", 7}}}));
    ASSERT_TRUE(plc.ready()) << plc.output();
    json project = example;
    project["kordo"]["port"] = 0;
    project["kordo"]["tlsDisable"] = true;
    project["kordo"]["bindAddress"] = "127.0.0.1";
    project["deviceConnections"][0]["endpoint"] = plc.endpoint();
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    EXPECT_TRUE(kordo_test::waitForTagValue(port_, bearer_, "[DEFAULT]Line1/Level",
                                            [](const json& v) { return v == 42; }))
        << kordo_->output();
    EXPECT_EQ(kordo_test::goodTagValue(port_, bearer_, "[DEFAULT]Line1/Level"), 42);
    EXPECT_EQ(kordo_test::goodTagValue(port_, bearer_, "[DEFAULT]Line1/Setpoint"), 20.0);
    // What the device holds is for signed-in callers only.
    EXPECT_EQ(requestAs("", "GET", "/api/tags/[DEFAULT]Line1/Level").status, 401);
    ASSERT_NO_FATAL_FAILURE(stopGateway());
}

TEST_F(ReadmeProcessTest, StateFilesAreNamedInTheReadme) {
    const std::string table = blockAfter(readme(), "<!-- state-files -->");
    ASSERT_FALSE(table.empty()) << "no table after <!-- state-files --> in README.md";
    // Every `name` in the table, with <...> standing for any text.
    std::vector<std::regex> named;
    for (std::size_t at = table.find('`'); at != std::string::npos; at = table.find('`', at + 1)) {
        const auto end = table.find('`', at + 1);
        if (end == std::string::npos) break;
        std::string pattern;
        for (const char c : table.substr(at + 1, end - at - 1)) {
            if (c == '<') pattern += "[^/]*";
            else if (c == '>') continue;
            else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '/') pattern += c;
            else pattern += std::string("\\") + c;
        }
        // `arvane_project.json.vN.bak`: the N is a number.
        pattern = std::regex_replace(pattern, std::regex("vN"), "v[0-9]+");
        named.emplace_back(pattern);
        at = end;
    }
    const auto isNamed = [&](const std::string& name) {
        for (const auto& re : named)
            if (std::regex_match(name, re)) return true;
        return false;
    };

    // A gateway that has been used: an MCP key and AI settings saved, a tag
    // written, a backup taken.
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject(
        {{"providers", {{{"name", "DEFAULT"},
                         {"tags", {{{"path", "Kept"}, {"type", "memory"}, {"dataType", "int"}, {"initialValue", 1},
                                    {"persistent", true}}}}}}}})));
    ASSERT_EQ(requestAs(bearer_, "PUT", "/api/ai/mcp/settings", {{"enabled", true}}).status, 200);
    ASSERT_EQ(requestAs(bearer_, "POST", "/api/ai/mcp/keys", {{"name", "k"}, {"role", "Operator"}}).status, 201);
    ASSERT_EQ(requestAs(bearer_, "POST", "/api/tags/[DEFAULT]Kept", {{"value", 2}}).status, 200);
    ASSERT_EQ(requestAs(bearer_, "POST", "/api/config/backup", {{"passphrase", "correct horse battery"}}).status, 200);
    ASSERT_NO_FATAL_FAILURE(stopGateway());

    std::set<std::string> unnamed;
    const auto check = [&](const std::string& name) {
        std::string stem = std::regex_replace(name, std::regex("-(wal|shm|journal)$"), "");
        if (!isNamed(stem)) unnamed.insert(name);
    };
    for (const auto& entry : fs::directory_iterator(data())) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory()) {
            check(name + "/");
            if (name == "certs" || name == "logs") {
                for (const auto& inner : fs::directory_iterator(entry.path())) check(inner.path().filename().string());
            }
        } else {
            check(name);
        }
    }
    std::string list;
    for (const auto& name : unnamed) list += " " + name;
    EXPECT_TRUE(unnamed.empty()) << "not in the README's state-file table:" << list;
}

}  // namespace
