// The real kordo binary on project files that use the project features:
// user-defined types, settings of the wrong type, and the modes of the files
// it leaves in its data directory.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"

namespace {

namespace fs = std::filesystem;
using kordo::testsupport::boundPort;
using kordo::testsupport::ChildProcess;
using kordo::testsupport::httpRequest;
using kordo::testsupport::readFile;
using nlohmann::json;

using kordo::testsupport::kKordo;
using kordo::testsupport::kJwtSecret;

// The kordo child sees a test's setup through the disk, its arguments and its environment, so a
// test writes the project file first, then starts the child, and afterwards judges it by its
// output, its HTTP replies and the files it left.
class ProjectProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel runs apart and the test name keeps the tests of one run
        // apart. The removal below clears what an earlier run with the same id may have left.
        dir_ = fs::temp_directory_path() / ("kordo-project-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        // Creates dir_ as the parent too. The folder has to exist before writeProject, because an
        // ofstream does not create folders and fails without throwing.
        fs::create_directories(data());
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path data() const { return dir_ / "data"; }
    fs::path projectFile() const { return data() / "arvane_project.json"; }
    // The stream is a temporary that closes at the end of the statement, so the whole text is on
    // disk before a child can be started.
    void writeProject(const json& doc) const { std::ofstream(projectFile()) << doc.dump(); }
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide; the tests read the
    // real one from the output with boundPort.
    static json loopbackProject() {
        return {{"schemaVersion", 5}, {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}}};
    }
    // An administrator made with the gateway's own account code, and a
    // bearer token signed with the secret the gateway is told to use.
    std::string adminBearer() const {
        const std::string bearer = kordo::testsupport::adminBearer(data(), kJwtSecret);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
        // compile in a function that returns a string.
        EXPECT_FALSE(bearer.empty());
        return bearer;
    }
    std::unique_ptr<ChildProcess> startKordo(std::map<std::string, std::string> env = {}) const {
        // emplace leaves an existing key alone, so a secret passed by the caller wins over the
        // default. The default has to be the one adminBearer signs with, or the token would not
        // verify.
        env.emplace("ARVANE_JWT_SECRET", kJwtSecret);
        return std::make_unique<ChildProcess>(dir_, std::vector<std::string>{kKordo, "--data-dir", data().string()},
                                              env, "kordo");
    }

    fs::path dir_;
};

// No reply gives null, and a body that is not JSON gives a discarded value, since the last
// argument of parse turns exceptions off. Neither is an object, and value() works on objects
// alone.
json bodyOf(const std::optional<kordo::testsupport::HttpReply>& reply) {
    if (!reply) return json();
    return json::parse(reply->body, nullptr, false);
}

TEST_F(ProjectProcessTest, UdtInstancesOfTheProjectBecomeLiveTagsAndTheUdtRoutesWork) {
    json project = loopbackProject();
    // json::array is spelled out because the library reads a braced list of pairs that start with
    // a string as an object. Here the outer list stays an array with one object in it.
    project["udtDefinitions"] = json::array(
        {{{"name", "Motor"},
          {"description", "A drive"},
          {"members", json::array({{{"name", "Speed"}, {"type", "double"}, {"units", "rpm"}, {"default", 12.5}},
                                   {{"name", "Running"}, {"type", "bool"}, {"default", true}}})}}});
    // The override touches the default of Speed alone: M1 starts at 30 where the definition says
    // 12.5, while Running keeps the true of the definition.
    project["udtInstances"] = json::array(
        {{{"path", "[DEFAULT]Line1/M1"}, {"udtType", "Motor"}, {"overrides", {{"Speed", {{"default", 30}}}}}}});
    writeProject(project);
    const std::string bearer = adminBearer();

    {
        // The block ends the life of this first child before the second start below uses the same
        // data directory.
        auto kordo = startKordo();
        // The port is taken from the output, so the start has to be complete before boundPort
        // looks for it.
        ASSERT_TRUE(kordo->waitForOutput("[Kordo] Startup complete in")) << kordo->output();
        const std::uint16_t port = boundPort(kordo->output());
        ASSERT_NE(port, 0);
        const std::map<std::string, std::string> headers{{"Authorization", bearer},
                                                         {"Content-Type", "application/json"}};

        const json speed = bodyOf(httpRequest(port, "GET", "/api/tags/[DEFAULT]Line1/M1/Speed", headers));
        // The library compares whole and floating numbers by value, so a reply of 30 or 30.0
        // passes, and the definition's 12.5 does not.
        EXPECT_EQ(speed.value("value", json()), 30.0) << speed.dump();
        EXPECT_EQ(speed.value("quality", ""), "Good") << speed.dump();
        const json running = bodyOf(httpRequest(port, "GET", "/api/tags/[DEFAULT]Line1/M1/Running", headers));
        EXPECT_EQ(running.value("value", json()), true) << running.dump();

        const auto definitions = httpRequest(port, "GET", "/api/udts", headers);
        ASSERT_TRUE(definitions);
        // Fatal, because the parse below is the throwing form and would raise an exception on an
        // error page.
        ASSERT_EQ(definitions->status, 200) << definitions->body;
        const json defs = json::parse(definitions->body)["definitions"];
        // Fatal as well: indexing a const array past its end is undefined, so defs[0] needs the
        // size checked first.
        ASSERT_EQ(defs.size(), 1u) << defs.dump();
        EXPECT_EQ(defs[0]["name"], "Motor");
        EXPECT_EQ(defs[0]["instanceCount"], 1);

        // The listing names the instance each member belongs to.
        const json all = bodyOf(httpRequest(port, "GET", "/api/tags", headers));
        // Starts false, so a listing that lacks the path fails in the same way as one that names
        // the wrong type.
        bool marked = false;
        for (const auto& tag : all.value("tags", json::array())) {
            if (tag.value("path", "") == "[DEFAULT]Line1/M1/Speed") marked = tag.value("udtType", "") == "Motor";
        }
        EXPECT_TRUE(marked) << all.dump();

        // A member tag is renamed only through its instance.
        const auto rename = httpRequest(port, "POST", "/api/tags/rename", headers,
                                        json{{"oldPath", "[DEFAULT]Line1/M1/Speed"}, {"newPath", "[DEFAULT]Line1/X"}}
                                            .dump());
        ASSERT_TRUE(rename);
        EXPECT_EQ(rename->status, 400) << rename->body;
        // The status alone would also accept a 400 for some other reason, such as a malformed
        // body, so the text has to name the instance.
        EXPECT_NE(rename->body.find("UDT instance"), std::string::npos) << rename->body;

        // No overrides are sent, so Speed of M7 has to take the definition's 12.5 and not the 30
        // that belongs to M1.
        const auto created = httpRequest(port, "POST", "/api/udts/instances", headers,
                                         json{{"path", "[DEFAULT]Line2/M7"}, {"udtType", "Motor"}}.dump());
        ASSERT_TRUE(created);
        EXPECT_EQ(created->status, 200) << created->body;
        const json fresh = bodyOf(httpRequest(port, "GET", "/api/tags/[DEFAULT]Line2/M7/Speed", headers));
        EXPECT_EQ(fresh.value("value", json()), 12.5) << fresh.dump();

        // The project file is read only after wait() has returned, so a save made during the
        // shutdown is included and no write is under way.
        kordo->signal(SIGTERM);
        EXPECT_EQ(kordo->wait(), 0) << kordo->output();
    }

    // The instance made over REST is in the project file and comes back.
    const json saved = json::parse(readFile(projectFile()));
    // Two are M1 from the original project and M7 from the REST call.
    EXPECT_EQ(saved["udtInstances"].size(), 2u) << saved.dump();
    // writeProject is not called again, so this start runs on the file the first one left. The
    // bearer stays usable because both starts get the same secret.
    auto kordo = startKordo();
    ASSERT_TRUE(kordo->waitForOutput("[Kordo] Startup complete in")) << kordo->output();
    const std::uint16_t port = boundPort(kordo->output());
    const json instances = bodyOf(httpRequest(port, "GET", "/api/udts/Motor/instances", {{"Authorization", bearer}}));
    EXPECT_EQ(instances.value("instances", json::array()).size(), 2u) << instances.dump();
    const json again = bodyOf(httpRequest(port, "GET", "/api/tags/[DEFAULT]Line2/M7/Speed", {{"Authorization", bearer}}));
    EXPECT_EQ(again.value("value", json()), 12.5) << again.dump();
    kordo->signal(SIGTERM);
    EXPECT_EQ(kordo->wait(), 0) << kordo->output();
}

// Each case spoils one setting of an otherwise valid project, which is why the expected message
// counts exactly one invalid setting.
TEST_F(ProjectProcessTest, ASettingOfTheWrongKindStopsTheStartAndNothingIsWritten) {
    struct Case {
        std::function<void(json&)> edit;
        // The exact wording expected twice: in the failed start and in the output of
        // --validate-config.
        std::string named;
    };
    // The cases separate kind from range: "37489" would be a valid port as a number and fails as a
    // string, while 70000 and -1 are numbers outside 0 to 65535.
    const Case cases[] = {
        {[](json& p) { p["kordo"]["bindAddress"] = 127; }, "kordo.bindAddress must be a string, but is the number 127"},
        {[](json& p) { p["kordo"]["port"] = "37489"; },
         "kordo.port must be a whole number from 0 to 65535, but is the string \"37489\""},
        {[](json& p) { p["kordo"]["port"] = 70000; },
         "kordo.port must be a whole number from 0 to 65535, but is the number 70000"},
        {[](json& p) { p["kordo"]["httpsPort"] = -1; },
         "kordo.httpsPort must be a whole number from 0 to 65535, but is the number -1"},
        {[](json& p) { p["providers"] = "oops"; }, "providers must be an array, but is the string \"oops\""},
        // An older schema would be migrated (and the file rewritten) first.
        {[](json& p) {
             p["schemaVersion"] = 4;
             // The message is expected to use the key as it stands in the file,
             // gateway.tlsDisable, although the project has a kordo section too.
             p["gateway"] = {{"tlsDisable", "no"}};
         },
         "gateway.tlsDisable must be true or false, but is the string \"no\""},
    };
    for (const auto& c : cases) {
        json project = loopbackProject();  // no tagGroups: a start would add the starter groups
        c.edit(project);
        writeProject(project);
        const std::string before = readFile(projectFile());
        // Contents and time are both kept, because a rewrite with the same bytes would show only
        // in the time.
        const auto beforeTime = fs::last_write_time(projectFile());

        auto kordo = startKordo();
        // No signal is sent: the child has to end by itself with 1.
        EXPECT_EQ(kordo->wait(), 1) << kordo->output();
        const std::string out = kordo->output();
        EXPECT_NE(out.find("[Kordo] Bootstrap failed: Project config file '" + projectFile().string() +
                           "' has 1 invalid setting(s): " + c.named + "."),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("Startup complete"), std::string::npos);
        EXPECT_EQ(readFile(projectFile()), before) << c.named;
        EXPECT_EQ(fs::last_write_time(projectFile()), beforeTime) << c.named;
        for (const auto& entry : fs::directory_iterator(data())) {
            const std::string name = entry.path().filename().string();
            // rfind(..., 0) asks whether the name starts with the text. Unrelated names pass and
            // so does the project file itself, but a sibling such as arvane_project.json.bak or a
            // temporary copy fails.
            EXPECT_TRUE(name.rfind("arvane_project.json", 0) != 0 || name == "arvane_project.json") << name;
        }

        ChildProcess check(dir_, {kKordo, "--data-dir", data().string(), "--validate-config"}, {}, "validate");
        // Validation reports the same fault with exit code 2, where the failed start gives 1, so
        // callers can tell the two apart.
        EXPECT_EQ(check.wait(), 2) << check.output();
        EXPECT_NE(check.output().find(c.named), std::string::npos) << check.output();
    }
}

mode_t modeOf(const fs::path& p) {
    // lstat reports a symbolic link itself and not its target. The struct starts zeroed, so a path
    // that cannot be read gives 0. The mask below drops the file type and keeps the permission,
    // setuid, setgid and sticky bits.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Sets the test's umask for the child it starts and restores it afterwards.
class UmaskScope {
public:
    // umask() sets the new mask and returns the old one in a single call. The mask belongs to the
    // whole process, and a child inherits it when it is started.
    explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskScope() { ::umask(previous_); }
    // A copy would restore the mask a second time, possibly after another scope had changed it.
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t previous_;
};

TEST_F(ProjectProcessTest, StateFilesAreTheOwnersAloneUnderAPermissiveUmask) {
    // The project lives in its own folder; the data directory does not exist
    // yet, so kordo makes it.
    const fs::path projectDir = dir_ / "project";
    fs::create_directories(projectDir);
    fs::remove_all(data());
    json project = loopbackProject();
    // A provider with a persistent memory tag makes kordo keep a database for it, which is the
    // arvane_memory_PLANT.db expected below.
    project["providers"] = json::array(
        {{{"name", "Plant"},
          {"tags", json::array({{{"path", "Level"}, {"type", "memory"}, {"dataType", "double"},
                                 {"initialValue", 1.5}, {"persistent", true}}})}}});
    const fs::path projectPath = projectDir / "arvane_project.json";
    std::ofstream(projectPath) << project.dump();
    // What a kill -9 during a save leaves, and a state file an older version
    // left readable by all.
    const fs::path abandoned = projectDir / "arvane_project.json.4194305.7.5eed.tmp";
    // The number after .json is the writer's process id. 4194305 lies above the kernel's limit of
    // 4194304, so it cannot match a running process and the file counts as abandoned.
    std::ofstream(abandoned) << "{";
    const fs::path oldState = projectDir / "arvane_old_state.json";
    std::ofstream(oldState) << "{}";
    // Set explicitly, since the umask of the test run would otherwise decide whether the file
    // really starts out as 0644.
    fs::permissions(oldState, fs::perms(0644), fs::perm_options::replace);

    // A mask of 0 removes no bits, so the modes found are those kordo asks for itself. It has to
    // be in place before the child is constructed.
    const UmaskScope permissive(0);
    // Built directly and not with startKordo, which has no way to pass --config for a project
    // outside the data directory.
    ChildProcess kordo(dir_, {kKordo, "--data-dir", data().string(), "--config", projectPath.string()},
                       {{"ARVANE_JWT_SECRET", kJwtSecret}}, "kordo");
    ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
    EXPECT_NE(kordo.output().find("[Kordo] Removed '" + abandoned.string() + "', left behind by an interrupted write."),
              std::string::npos)
        << kordo.output();
    EXPECT_FALSE(fs::exists(abandoned));

    // Folders must be exactly 0700, while files may have any owner bits but none for others: 0600
    // & 077 is 0, 0644 & 077 is 044 and fails. The number of files seen is returned so that a
    // caller can tell the walk found some.
    const auto checkModes = [&](const char* when) {
        std::size_t files = 0;
        for (const fs::path& root : {data(), projectDir}) {
            for (const auto& entry : fs::recursive_directory_iterator(root)) {
                const mode_t mode = modeOf(entry.path());
                if (entry.is_directory()) {
                    EXPECT_EQ(mode, 0700u) << when << " " << entry.path();
                } else {
                    EXPECT_EQ(mode & 077, 0u) << when << " " << entry.path();
                    ++files;
                }
            }
        }
        return files;
    };
    // The databases, their WAL and shared-memory files, the log, the secrets.
    for (const fs::path& expected :
         {data() / "arvane_audit.db", data() / "arvane_system.db", data() / "logs" / "arvane_kordo.log",
          data() / "arvane_secrets.json", projectDir / "arvane_memory.db", projectDir / "arvane_memory_PLANT.db"}) {
        EXPECT_TRUE(fs::exists(expected)) << expected;
    }
    // Without a lower bound, a walk over empty folders would pass with no mode checked.
    EXPECT_GT(checkModes("running"), 6u);
    // The recursive iterator does not yield its own root, so the data directory needs this
    // separate check.
    EXPECT_EQ(modeOf(data()), 0700u);
    EXPECT_EQ(modeOf(oldState), 0600u);

    kordo.signal(SIGTERM);
    EXPECT_EQ(kordo.wait(), 0) << kordo.output();
    // Looks again for files created or replaced during the shutdown. The count is not compared, as
    // SQLite normally deletes its WAL and shared-memory files when the last connection closes.
    checkModes("stopped");
}

}  // namespace
