// A tag edit whose project change was saved but whose reload into the running
// gateway failed (here an alarm block of another tag that the alarm manager
// cannot read) is answered as done, with a warning that says so, against the
// real kordo process.
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"

namespace {

namespace fs = std::filesystem;
using kordo::testsupport::boundPort;
using kordo::testsupport::ChildProcess;
using kordo::testsupport::httpRequest;
using nlohmann::json;

using kordo::testsupport::kKordo;

// Runs one gateway from first start to shutdown: create the administrator, sign in, edit Speed,
// then compare the reply with the file on disk. The broken alarm block belongs to Level, so the
// edit itself is valid and only the reload that follows it can fail.
TEST(TagReloadWarningProcess, ASavedEditWhoseReloadFailsIsAnsweredWithAWarning) {
    const fs::path dir = fs::temp_directory_path() / ("kordo-reload-warning-" + std::to_string(::getpid()));
    // A failed ASSERT returns before the cleanup at the end, so leftovers of such a run are
    // cleared here.
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    // The text "yes" in Level's alarm block is what the reload trips over. The gateway must still
    // start with it, as the startup check below requires.
    const json project = {
        {"schemaVersion", 5},
        {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
        {"providers",
         json::array({{{"name", "DEFAULT"},
                       {"tags", json::array({{{"path", "Level"},
                                              {"type", "memory"},
                                              {"dataType", "double"},
                                              {"initialValue", 1},
                                              {"alarms", {{"hi", {{"enabled", "yes"}, {"setpoint", 5}}}}}},
                                             {{"path", "Speed"},
                                              {"type", "memory"},
                                              {"dataType", "double"},
                                              {"initialValue", 1}}})}}})}};
    std::ofstream(dir / "data" / "arvane_project.json") << project.dump();

    ChildProcess kordo(dir, {kKordo, "--data-dir", (dir / "data").string()}, {}, "kordo");
    ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
    // The project asks for port 0, so the system picks one and the real number has to be read from
    // the output.
    const std::uint16_t port = boundPort(kordo.output());
    ASSERT_NE(port, 0) << kordo.output();
    const std::map<std::string, std::string> jsonHeaders = {{"Content-Type", "application/json"}};
    const std::string credentials = R"({"username":"ada","password":"correct-horse-1"})";
    // The data folder starts without users, so the first administrator is made through
    // commissioning. The login below reuses the same credentials.
    ASSERT_EQ(httpRequest(port, "POST", "/api/commissioning/admin", jsonHeaders, credentials)->status, 201);
    const auto login = httpRequest(port, "POST", "/api/auth/login", jsonHeaders, credentials);
    ASSERT_TRUE(login && login->status == 200);
    auto headers = jsonHeaders;
    headers["Authorization"] = "Bearer " + json::parse(login->body)["token"].get<std::string>();

    // The target names the Documentation property of Speed and not its value, so the write changes
    // the project file.
    const auto edit =
        httpRequest(port, "POST", "/api/tags/[DEFAULT]Speed.Documentation", headers, R"({"value":"pump speed"})");
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->status, 200) << edit->body;
    const auto reply = json::parse(edit->body);
    EXPECT_EQ(reply["persisted"], true) << edit->body;
    const std::string warning = reply.value("warning", std::string());
    // rfind with position 0 matches only at the start of the text. The reason after the last colon
    // is left open, and a reply without a warning gives an empty string, which fails.
    EXPECT_EQ(warning.rfind("Saved, but the running configuration could not be reloaded: the alarm limits were not "
                            "reloaded: ",
                            0),
              0u)
        << edit->body;
    // The change itself was saved.
    const auto saved = json::parse(kordo::testsupport::readFile(dir / "data" / "arvane_project.json"));
    // The starting project does not contain this text, so finding it anywhere in the file proves
    // the edit was written.
    EXPECT_NE(saved.dump().find("pump speed"), std::string::npos);

    kordo.signal(SIGTERM);
    // Exit status 0 shows that the failed reload did not keep the gateway from shutting down
    // normally.
    EXPECT_EQ(kordo.wait(), 0) << kordo.output();
    fs::remove_all(dir);
}

}  // namespace
