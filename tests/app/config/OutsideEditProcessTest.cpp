// The real kordo process and an edit of its project file made by hand while
// it runs: a device re-pointed and an alarm limit changed take effect without
// any save; an edit the gateway cannot read changes nothing until it is mended.
// Tags added, changed and removed by hand become, change and stop being
// runtime tags at once, as the same definitions saved through the API would.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"
#include "app/fixtures/ProcessPeers.h"
#include "support/ProcessSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The tests change the project file behind the back of a running gateway and watch the effect
// through HTTP, the WebSocket and the process output. The gateway picks up an edit in its own
// time, so its effects are awaited with eventually or waitForOutput.
class OutsideEditProcessTest : public kordo_test::RunningGatewayTest {
protected:
    OutsideEditProcessTest() : RunningGatewayTest("kordo-outside-edit") {}

    fs::path projectFile() const { return data() / "arvane_project.json"; }

    // As an editor saves: a new file renamed over the old one.
    void handEdit(const std::function<void(json&)>& edit) const {
        // The edit starts from what is on disk now, including anything the gateway saved
        // meanwhile. The parse throws on broken text, so a test that wrote a damaged file must
        // restore it before calling this.
        json project = json::parse(kordo::testsupport::readFile(projectFile()));
        edit(project);
        writeText(project.dump(2));
    }
    // Takes any text, not only JSON, so that a test can also leave a file that cannot be parsed.
    void writeText(const std::string& text) const {
        // The temporary file lies in the same directory, so the rename stays within one file
        // system and replaces the target in one step. The gateway sees either the old file or the
        // complete new one.
        const fs::path temporary = data() / "arvane_project.json.edit";
        // The unnamed stream closes at the end of this statement, so the text is written out
        // before the rename.
        std::ofstream(temporary) << text;
        fs::rename(temporary, projectFile());
    }

    // Two hundred tries 50 ms apart give about ten seconds plus the time the condition itself
    // takes. The condition runs once per try, so whatever it does, such as writing a tag, is
    // repeated too.
    bool eventually(const std::function<bool()>& condition) const {
        for (int i = 0; i < 200; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // This uses EXPECT and not ASSERT because an ASSERT cannot stand in a function that returns a
    // value. A reply that is not JSON comes back as a discarded value, so a caller that needs a
    // list checks for one.
    json activeAlarms() const {
        const auto reply = requestAs(bearer_, "GET", "/api/alarms/active");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return json::parse(reply.body, nullptr, false);
    }
    void writeLevel(double value) const {
        const auto reply = requestAs(bearer_, "POST", "/api/tags/[DEFAULT]Tank/Level", {{"value", value}});
        ASSERT_EQ(reply.status, 200) << reply.body;
    }
    json plcValue() const { return kordo_test::goodTagValue(port_, bearer_, "[DEFAULT]Plc/Level"); }
    json good(const std::string& path) const { return kordo_test::goodTagValue(port_, bearer_, path); }
    // An empty bearer stands for a caller without a sign-in. Only the status is returned, which
    // tells 200, 401 and 404 apart.
    int readStatus(const std::string& bearer, const std::string& path) const {
        return requestAs(bearer, "GET", "/api/tags/" + path).status;
    }
    // Returns a reference into the project, so an assignment to it changes the edit in place. It
    // searches only the first provider, and the path is the stored one without the provider:
    // "Hand/Calc", not "[DEFAULT]Hand/Calc". Adding tags to the array can invalidate the
    // reference.
    static json& tagEntry(json& project, const std::string& path) {
        for (auto& t : project["providers"][0]["tags"])
            if (t["path"] == path) return t;
        // A missing entry throws, so a misspelt path ends the test and does not become an edit
        // without effect.
        throw std::runtime_error("no tag entry " + path);
    }
    // Copies the tags to keep into a new array, so nothing is erased during iteration. A path that
    // does not occur leaves the list as it was.
    static void dropTag(json& project, const std::string& path) {
        json kept = json::array();
        for (const auto& t : project["providers"][0]["tags"])
            if (t["path"] != path) kept.push_back(t);
        project["providers"][0]["tags"] = kept;
    }
    // The ids of the subscriptions that got a first value over the WebSocket.
    std::string webSocketUpdates(const json& paths, const std::string& lastId) const {
        // The object maps subscription ids to tag paths. A json object is walked in the order of
        // its keys, so the ids' alphabetical order decides which subscription is sent first.
        json subscribe = json::array();
        for (const auto& [id, path] : paths.items())
            subscribe.push_back({{"type", "subscribe"}, {"id", id}, {"path", path}});
        // The first seven characters of bearer_ are "Bearer " with its space; the URL takes the
        // bare token.
        const std::string url =
            "ws://127.0.0.1:" + std::to_string(port_) + "/ws/tags?protocol=1&token=" + bearer_.substr(7);
        kordo::testsupport::ChildProcess probe(dir_,
                                               {"node", kordo_test::kPeersDir + "/ws_probe.js",
                                                json{{"url", url}, {"send", subscribe}, {"lifeMs", 20000}}.dump()},
                                               {}, "ws");
        // The wait ends with the first value for lastId. That id should sort last and name a
        // readable tag, so that the earlier subscriptions were sent before it.
        EXPECT_TRUE(probe.waitForOutput("\"id\":\"" + lastId + "\"", 30s)) << probe.output();
        std::string ids;
        std::istringstream lines(probe.output());
        for (std::string line; std::getline(lines, line);) {
            // Other lines of the probe's output are skipped; only those starting with "MSG " carry
            // a received message, whose JSON begins after these four characters.
            if (line.rfind("MSG ", 0) != 0) continue;
            const json m = json::parse(line.substr(4), nullptr, false);
            // Each update adds its id and a space, so a second update for the same tag would show
            // up as a repeated id.
            if (m.is_object() && m.value("type", "") == "tagUpdate") ids += m.value("id", "") + " ";
        }
        return ids;
    }
};

TEST_F(OutsideEditProcessTest, AHandEditedDeviceAndAlarmLimitTakeEffectWithoutASave) {
    // Register 5 holds 7 on one peer and 42 on the other, so the value of Plc/Level shows which
    // endpoint is in use.
    const kordo_test::ModbusTcpPeer first(dir_, kordo_test::holdingRegister5(7), "first");
    const kordo_test::ModbusTcpPeer second(dir_, kordo_test::holdingRegister5(42), "second");
    ASSERT_TRUE(first.ready()) << first.output();
    ASSERT_TRUE(second.ready()) << second.output();
    // The limit starts at 80 and the edit below lowers it to 50. The values 70 and 60 written in
    // this test both stay under the first limit.
    const json alarmAt80{{"hi", {{"enabled", true}, {"setpoint", 80}, {"deadband", 0}, {"message", "Tank high"}}}};
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject(
        {{"deviceConnections", json::array({{{"name", "plc"},
                                             {"protocol", "modbus"},
                                             {"driver", "modbus-tcp"},
                                             {"enabled", true},
                                             {"pollRateMs", 100},
                                             {"reconnectDelayMs", 200},
                                             {"endpoint", first.endpoint()}}})},
         {"providers", json::array({{{"name", "DEFAULT"},
                                     {"tags", json::array({{{"path", "Plc/Level"},
                                                            {"type", "device"},
                                                            {"dataType", "int"},
                                                            {"device", "plc"},
                                                            {"address", "HR5"}},
                                                           {{"path", "Tank/Level"},
                                                            {"type", "memory"},
                                                            {"dataType", "double"},
                                                            {"value", 0.0},
                                                            {"alarms", alarmAt80}}})}}})}})));
    // The device must have delivered a value before any edit, or a later 7 could not be told from
    // a slow start.
    ASSERT_TRUE(eventually([&] { return plcValue() == 7; })) << kordo_->output();
    writeLevel(70);
    // An empty list at 70 proves that the limit of 80 is in force before the edit.
    EXPECT_EQ(activeAlarms(), json::array());

    // A broken edit is not applied: the running gateway keeps what it had.
    const std::string good = kordo::testsupport::readFile(projectFile());
    // Half of the file ends in the middle of its JSON, as a save cut short would.
    writeText(good.substr(0, good.size() / 2));
    ASSERT_TRUE(kordo_->waitForOutput("was changed outside the gateway but cannot be read")) << kordo_->output();
    // The old device is still polled and its value still good, so the unreadable file did not take
    // the running configuration down.
    EXPECT_EQ(plcValue(), 7);
    // The restored text is also needed by handEdit, which parses the file before changing it.
    writeText(good);

    // Both changes arrive in one save. Index 1 is Tank/Level, the second tag declared above.
    handEdit([&](json& project) {
        project["deviceConnections"][0]["endpoint"] = second.endpoint();
        project["providers"][0]["tags"][1]["alarms"]["hi"]["setpoint"] = 50;
    });
    // Kept so that the file can be compared once both changes have taken effect.
    const std::string edited = kordo::testsupport::readFile(projectFile());
    EXPECT_TRUE(eventually([&] { return plcValue() == 42; })) << kordo_->output();
    // The new limit judges the next value.
    EXPECT_TRUE(eventually([&] {
        // 60 lies above the new limit of 50 and below the old one of 80, so an alarm can only come
        // from the edited limit. It is written again in each round, because an early write may
        // still be judged by the old limit.
        writeLevel(60);
        const json active = activeAlarms();
        return active.is_array() && active.size() == 1 && active[0].value("message", "") == "Tank high";
    })) << kordo_->output();
    // Nothing was saved over the edit.
    EXPECT_EQ(kordo::testsupport::readFile(projectFile()), edited);

    // A device removed by hand stops; one added by hand starts.
    handEdit([&](json& project) {
        // Changing the name amounts to removing plc and adding plc2. The tag's reference changes
        // in the same edit, so it never points to a device that the file lacks.
        project["deviceConnections"][0]["name"] = "plc2";
        project["providers"][0]["tags"][0]["device"] = "plc2";
    });
    EXPECT_TRUE(eventually([&] {
        const auto reply = requestAs(bearer_, "GET", "/api/devices");
        const json devices = json::parse(reply.body, nullptr, false);
        // The names are searched with their quotation marks, otherwise "plc" would also be found
        // inside "plc2".
        return reply.status == 200 && devices.dump().find("\"plc2\"") != std::string::npos &&
               devices.dump().find("\"plc\"") == std::string::npos;
    })) << kordo_->output();
}

TEST_F(OutsideEditProcessTest, TagsAddedChangedAndRemovedByHandAreRuntimeTagsAtOnce) {
    // One peer serves two registers, 7 at offset 5 and 21 at offset 6, so that moving a tag from
    // HR6 to HR5 shows in its value.
    const kordo_test::ModbusTcpPeer plc(
        dir_,
        json::array({{{"area", "hr"}, {"offset", 5}, {"type", "int16"}, {"value", 7}},
                     {{"area", "hr"}, {"offset", 6}, {"type", "int16"}, {"value", 21}}}),
        "plc");
    ASSERT_TRUE(plc.ready()) << plc.output();
    // Two tags and the type Motor are declared, but no instance of it. Tank/Alarmed has the same
    // limit as the tag added by hand later and serves as its yardstick. A Motor with its default
    // speed of 5 would give Twice the value 10.
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject(
        {{"deviceConnections", json::array({{{"name", "plc"},
                                             {"protocol", "modbus"},
                                             {"driver", "modbus-tcp"},
                                             {"enabled", true},
                                             {"pollRateMs", 100},
                                             {"reconnectDelayMs", 200},
                                             {"endpoint", plc.endpoint()}}})},
         {"providers",
          json::array(
              {{{"name", "DEFAULT"},
                {"tags",
                 json::array(
                     {{{"path", "Tank/Level"}, {"type", "memory"}, {"dataType", "double"}, {"initialValue", 1.5}},
                      {{"path", "Tank/Alarmed"},
                       {"type", "memory"},
                       {"dataType", "double"},
                       {"alarms",
                        {{"hi",
                          {{"enabled", true}, {"setpoint", 5}, {"deadband", 0}, {"message", "Tank high"}}}}}}})}}})},
         {"udtDefinitions",
          json::array(
              {{{"name", "Motor"},
                {"members",
                 json::array({{{"name", "Speed"}, {"type", "double"}, {"default", 5}},
                              {{"name", "Twice"}, {"type", "expression"}, {"expression", "Speed * 2"}}})}}})}})));
    // A second caller with nothing but RuntimeAccess, so that the answers for removed tags are not
    // checked for the administrator alone.
    const std::string viewer = bearerFor("viewer", {"RuntimeAccess"});

    // Added by hand: a memory tag open to anonymous reads, an expression tag,
    // a device tag polled from the peer, and a UDT instance.
    handEdit([](json& project) {
        auto& tags = project["providers"][0]["tags"];
        tags.push_back(
            {{"path", "Hand/Mem"}, {"type", "memory"}, {"dataType", "int"}, {"initialValue", 7}, {"publicRead", true}});
        // The expression reads a tag added by the same edit. With Hand/Mem at 7 it gives 21.
        tags.push_back({{"path", "Hand/Calc"}, {"type", "expression"}, {"expression", "{[DEFAULT]Hand/Mem} * 3"}});
        tags.push_back(
            {{"path", "Hand/Dev"}, {"type", "device"}, {"dataType", "int"}, {"device", "plc"}, {"address", "HR6"}});
        tags.push_back(
            {{"path", "Hand/Alarmed"},
             {"type", "memory"},
             {"dataType", "double"},
             {"alarms", {{"hi", {{"enabled", true}, {"setpoint", 5}, {"deadband", 0}, {"message", "Hand high"}}}}}});
        // The instance overrides the default speed of 5 with 4. Twice must then be 8; a value of
        // 10 would mean that the override was lost.
        project["udtInstances"] = json::array(
            {{{"path", "[DEFAULT]Pump"}, {"udtType", "Motor"}, {"overrides", {{"Speed", {{"default", 4}}}}}}});
    });
    const std::string added = kordo::testsupport::readFile(projectFile());
    EXPECT_TRUE(eventually([&] { return good("[DEFAULT]Hand/Mem") == 7; })) << kordo_->output();
    EXPECT_TRUE(eventually([&] { return good("[DEFAULT]Hand/Calc") == 21; })) << kordo_->output();
    EXPECT_TRUE(eventually([&] { return good("[DEFAULT]Hand/Dev") == 21; })) << kordo_->output();
    EXPECT_TRUE(eventually([&] { return good("[DEFAULT]Pump/Twice") == 8; })) << kordo_->output();
    // Equal text shows that the gateway applied the edit without writing the file back in its own
    // form.
    EXPECT_EQ(kordo::testsupport::readFile(projectFile()), added);

    // The added tag's alarm limit judges its values as the declared one's does.
    EXPECT_TRUE(eventually([&] {
        // 10 is above the limit of 5 on both tags. The writes are repeated in every round until
        // both alarms are listed.
        for (const char* path : {"/api/tags/[DEFAULT]Hand/Alarmed", "/api/tags/[DEFAULT]Tank/Alarmed"})
            EXPECT_EQ(requestAs(bearer_, "POST", path, {{"value", 10}}).status, 200);
        const json active = activeAlarms();
        return active.dump().find("Hand high") != std::string::npos &&
               active.dump().find("Tank high") != std::string::npos;
    })) << kordo_->output();

    // Without a token only the tag the edit opened is read.
    EXPECT_EQ(readStatus("", "[DEFAULT]Hand/Mem"), 200);
    // Hand/Calc is computed from the public tag but is not marked public itself, so opening a
    // source does not open what is derived from it.
    EXPECT_EQ(readStatus("", "[DEFAULT]Hand/Calc"), 401);
    EXPECT_EQ(readStatus("", "[DEFAULT]Pump/Twice"), 401);

    // Changed by hand: the expression, the device address, the access.
    handEdit([](json& project) {
        // With Hand/Mem still at 7, the new expression gives 107 in place of 21. The device tag
        // moves to the register that holds 7, and the memory tag loses its public access.
        tagEntry(project, "Hand/Calc")["expression"] = "{[DEFAULT]Hand/Mem} + 100";
        tagEntry(project, "Hand/Dev")["address"] = "HR5";
        tagEntry(project, "Hand/Mem").erase("publicRead");
    });
    EXPECT_TRUE(eventually([&] { return good("[DEFAULT]Hand/Calc") == 107; })) << kordo_->output();
    EXPECT_TRUE(eventually([&] { return good("[DEFAULT]Hand/Dev") == 7; })) << kordo_->output();
    // This closes what the first edit opened: the same anonymous read answered 200 before.
    EXPECT_TRUE(eventually([&] { return readStatus("", "[DEFAULT]Hand/Mem") == 401; })) << kordo_->output();

    // Removed by hand: gone for every caller and from the WebSocket feed; an
    // alarm ends as that of a tag deleted through the API does.
    const auto deleted = requestAs(bearer_, "DELETE", "/api/config/tags/[DEFAULT]Tank/Alarmed");
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    handEdit([](json& project) {
        dropTag(project, "Hand/Dev");
        dropTag(project, "Hand/Alarmed");
        // Removing the instance must take its member tags along, although they have no entries of
        // their own in the tag list.
        project["udtInstances"] = json::array();
    });
    // Only these three fields are compared, since the path and the message differ between the two
    // tags. A tag without an alarm gives JSON null.
    const auto alarmOf = [&](const std::string& tagPath) {
        for (const auto& alarm : activeAlarms())
            if (alarm.value("tagPath", "") == tagPath)
                return json{{"active", alarm["active"]}, {"state", alarm["state"]}, {"limitKey", alarm["limitKey"]}};
        return json();
    };
    // The ended alarm is expected to stay in the list with active false, so the wait is for the
    // flag and not for the entry to vanish.
    EXPECT_TRUE(eventually([&] { return alarmOf("[DEFAULT]Hand/Alarmed").value("active", true) == false; }))
        << activeAlarms().dump();
    EXPECT_EQ(alarmOf("[DEFAULT]Hand/Alarmed"), alarmOf("[DEFAULT]Tank/Alarmed")) << activeAlarms().dump();
    EXPECT_TRUE(eventually([&] { return readStatus(bearer_, "[DEFAULT]Hand/Dev") == 404; })) << kordo_->output();
    EXPECT_TRUE(eventually([&] { return readStatus(bearer_, "[DEFAULT]Pump/Twice") == 404; })) << kordo_->output();
    EXPECT_EQ(readStatus(viewer, "[DEFAULT]Hand/Dev"), 404);
    EXPECT_EQ(readStatus(viewer, "[DEFAULT]Pump/Speed"), 404);
    // Without a sign-in the answer is 401, just as for an existing tag that is not public, so it
    // does not reveal whether the tag exists.
    EXPECT_EQ(readStatus("", "[DEFAULT]Hand/Dev"), 401);
    // The %5B and %5D are the brackets of [DEFAULT] in URL encoding.
    const auto browse = requestAs(viewer, "GET", "/api/tags/browse?path=%5BDEFAULT%5DHand");
    EXPECT_EQ(browse.status, 200) << browse.body;
    EXPECT_EQ(browse.body.find("Hand/Dev"), std::string::npos) << browse.body;
    // Hand/Calc must still be listed, or an empty answer would pass the check before it.
    EXPECT_NE(browse.body.find("Hand/Calc"), std::string::npos) << browse.body;
    // A missing module is reported as a failure and not skipped, but ADD_FAILURE does not end the
    // test, so the checks below still run.
    if (!fs::exists(kordo_test::kPeersDir + "/node_modules/ws")) {
        ADD_FAILURE() << "npm test peers are not installed (scripts/setup)";
    } else {
        // "gone" sorts before "kept" and is therefore subscribed first. The result "kept " means
        // one update for the remaining tag and none for the removed one.
        EXPECT_EQ(webSocketUpdates({{"gone", "[DEFAULT]Hand/Dev"}, {"kept", "[DEFAULT]Hand/Calc"}}, "kept"), "kept ");
    }

    // An entry the tag routes would refuse changes nothing; the rest of the
    // same edit applies.
    handEdit([](json& project) {
        // No device is named "nope", so this entry alone is refused.
        project["providers"][0]["tags"].push_back(
            {{"path", "Hand/Stray"}, {"type", "device"}, {"dataType", "int"}, {"device", "nope"}, {"address", "HR5"}});
        // The expression ends in an operator with nothing after it, so it cannot be computed.
        tagEntry(project, "Hand/Calc")["expression"] = "{[DEFAULT]Hand/Mem} +";
        // This valid entry stands after the two bad ones. Once it reads 1, the edit has been
        // processed past them.
        project["providers"][0]["tags"].push_back(
            {{"path", "Hand/Also"}, {"type", "memory"}, {"dataType", "int"}, {"initialValue", 1}});
    });
    EXPECT_TRUE(eventually([&] { return good("[DEFAULT]Hand/Also") == 1; })) << kordo_->output();
    ASSERT_TRUE(kordo_->waitForOutput("Tag '[DEFAULT]Hand/Stray' of the outside edit is not applied"))
        << kordo_->output();
    ASSERT_TRUE(kordo_->waitForOutput("Tag '[DEFAULT]Hand/Calc' of the outside edit is not applied"))
        << kordo_->output();
    EXPECT_EQ(readStatus(bearer_, "[DEFAULT]Hand/Stray"), 404);
    // The tag keeps its last accepted expression, 7 + 100, although the file now holds the broken
    // one.
    EXPECT_EQ(good("[DEFAULT]Hand/Calc"), 107);
    // A file that cannot be read changes nothing either.
    const std::string current = kordo::testsupport::readFile(projectFile());
    writeText(current.substr(0, current.size() / 2));
    ASSERT_TRUE(kordo_->waitForOutput("was changed outside the gateway but cannot be read")) << kordo_->output();
    // Both values come from before the damaged save, so the tags go on running from the
    // definitions last applied.
    EXPECT_EQ(good("[DEFAULT]Hand/Mem"), 7);
    EXPECT_EQ(good("[DEFAULT]Hand/Calc"), 107);
}

TEST_F(OutsideEditProcessTest, ATagAddedByHandToAProjectFileIsARuntimeTagAtOnce) {
    // Here the provider belongs to a named project and not to the top level, so its tags are kept
    // in a file of their own.
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject(
        {{"projects",
          json::array({{{"name", "Plant"},
                        {"providers", json::array({{{"name", "PLANT"},
                                                    {"tags", json::array({{{"path", "Flow"},
                                                                           {"dataType", "int"},
                                                                           {"initialValue", 3}}})}}})}}})}})));
    EXPECT_EQ(good("[PLANT]Flow"), 3);
    // The gateway is started from a single project document and is expected to have put Plant in
    // its own folder by now. The edit below needs that file.
    const fs::path projectJson = data() / "projects" / "Plant" / "project.json";
    ASSERT_TRUE(fs::exists(projectJson)) << kordo_->output();
    json project = json::parse(kordo::testsupport::readFile(projectJson));
    project["providers"][0]["tags"].push_back({{"path", "Line/Speed"}, {"dataType", "double"}, {"initialValue", 2.5}});
    // The new tag was appended at the end, so index 0 is still Flow. One save thus adds a tag and
    // removes another.
    project["providers"][0]["tags"].erase(0);
    // The replacement is done here by hand because writeText works only on the main project file.
    const fs::path temporary = data() / "projects" / "Plant" / "project.json.edit";
    std::ofstream(temporary) << project.dump(2);
    fs::rename(temporary, projectJson);
    EXPECT_TRUE(eventually([&] { return good("[PLANT]Line/Speed") == 2.5; })) << kordo_->output();
    // Flow was removed by the same save that added Line/Speed, so its status is read once, without
    // another wait.
    EXPECT_EQ(readStatus(bearer_, "[PLANT]Flow"), 404);
}

}  // namespace
