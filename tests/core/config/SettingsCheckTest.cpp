/*
 * Gives whole configuration documents to the settings check and compares the messages it returns,
 * one per fault, with an empty list meaning accepted. The expected texts name the setting by its
 * full path, say what it may hold and quote what it does hold. A final test reads the settings
 * table in the README and checks it against the names the check knows, so code and manual have to
 * change together.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config/SettingsCheck.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace arvane::core::test {
namespace {

using nlohmann::json;

TEST(SettingsCheck, SettingsOfTheWrongKindAreNamedWithWhatTheyHold) {
    struct Case {
        const char* document;
        const char* error;  // empty: accepted
    };
    // A number with a zero fraction such as 65535.0 counts as whole, and null counts as not set.
    // Limits depend on the setting: a port may be 0, but a token lifetime starts at 1. Port values
    // are judged in the "gateway" section too, and top-level sections are checked for being an
    // array or an object.
    const Case cases[] = {
        {R"({"kordo": {"port": 8080, "httpsPort": 0, "bindAddress": "127.0.0.1", "tlsDisable": true}})", ""},
        {R"({"kordo": {"port": 65535.0, "maxTagWritesPerSec": 2.5, "tokenLifetimeMinutes": 30}})", ""},
        {R"({"kordo": {"port": null, "allowedOrigins": "https://a.example"}, "gateway": {"originCheck": 3}})", ""},
        {R"({"kordo": {"bindAddress": 127}})", "kordo.bindAddress must be a string, but is the number 127"},
        {R"({"kordo": {"port": "37489"}})",
         "kordo.port must be a whole number from 0 to 65535, but is the string \"37489\""},
        {R"({"kordo": {"port": 70000}})", "kordo.port must be a whole number from 0 to 65535, but is the number 70000"},
        {R"({"gateway": {"httpsPort": -1}})",
         "gateway.httpsPort must be a whole number from 0 to 65535, but is the number -1"},
        {R"({"kordo": {"port": 80.5}})", "kordo.port must be a whole number from 0 to 65535, but is the number 80.5"},
        {R"({"kordo": {"port": true}})", "kordo.port must be a whole number from 0 to 65535, but is true"},
        {R"({"kordo": {"tlsDisable": "yes"}})", "kordo.tlsDisable must be true or false, but is the string \"yes\""},
        {R"({"kordo": {"maxTagWritesPerSec": -2}})",
         "kordo.maxTagWritesPerSec must be a number of 0 or more, but is the number -2"},
        {R"({"kordo": {"tokenLifetimeMinutes": 0}})",
         "kordo.tokenLifetimeMinutes must be a whole number from 1 to 2147483647, but is the number 0"},
        {R"({"kordo": []})", "kordo must be an object, but is an array"},
        {R"({"providers": "oops"})", "providers must be an array, but is the string \"oops\""},
        {R"({"deviceConnections": {}})", "deviceConnections must be an array, but is an object"},
        {R"({"udtInstances": 5})", "udtInstances must be an array, but is the number 5"},
        {R"({"audit": {"retentionDays": "30"}})",
         "audit.retentionDays must be a whole number from 0 to 36500, but is the string \"30\""},
        {R"({"audit": {"retentionDays": 40000}})",
         "audit.retentionDays must be a whole number from 0 to 36500, but is the number 40000"},
    };
    for (const auto& c : cases) {
        const auto errors = settingErrors(json::parse(c.document));
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(errors.empty()) << c.document << ": " << joinSettingErrors(errors);
        } else {
            // The assertion stops the test before errors[0] is read from an empty list, and also
            // catches a second, unexpected message.
            ASSERT_EQ(errors.size(), 1u) << c.document << ": " << joinSettingErrors(errors);
            EXPECT_EQ(errors[0], c.error);
        }
    }
}

TEST(SettingsCheck, EveryFaultIsReportedAndLongTextIsCut) {
    // There are two faults here, not three: the 500-character devOrigin is text, as it should be,
    // and length alone is no fault.
    const json doc = {{"kordo", {{"port", "x"}, {"devOrigin", std::string(500, 'a')}}}, {"tagGroups", "none"}};
    const auto errors = settingErrors(doc);
    ASSERT_EQ(errors.size(), 2u) << joinSettingErrors(errors);
    // The tagGroups fault comes first although JSON objects sort "kordo" before it, so the order
    // is that of the check and not of the document.
    EXPECT_EQ(errors[0], "tagGroups must be an array, but is the string \"none\"");
    // The first separator sits exactly where the first message ends, which shows that the joined
    // text starts with that message unchanged.
    EXPECT_EQ(joinSettingErrors(errors).find("; "), errors[0].size());

    // The value has 500 characters and the whole message stays under 150, so the quoted text must
    // have been shortened.
    const auto cut = settingErrors(json{{"kordo", {{"httpDisable", std::string(500, 'b')}}}});
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_LT(cut[0].size(), 150u);
    // A document that is not an object yields no messages from this check.
    EXPECT_TRUE(settingErrors(json::array()).empty());
}

}  // namespace
}  // namespace arvane::core::test

namespace arvane::core {
namespace {

// The operator's table of `kordo` settings in the README names every server
// setting the start-up check reads, so a new setting cannot go undocumented.
TEST(SettingsCheckReadme, ServerSettingsAreNamedInTheReadme) {
    // The build supplies the source folder as a string literal, which the compiler joins to the
    // file name.
    std::ifstream in(KORDO_SOURCE_DIR "/README.md");
    ASSERT_TRUE(in);
    std::vector<std::string> documented;
    bool inTable = false;
    for (std::string line; std::getline(in, line);) {
        // The marker line only switches the reading on; it is not a table row itself.
        if (line.find("<!-- kordo-settings -->") != std::string::npos) {
            inTable = true;
            continue;
        }
        if (!inTable) continue;
        // rfind from position 0 asks whether the line starts with a pipe. Other lines between the
        // marker and the table are skipped while no name has been found; after that, the first
        // such line ends the table.
        if (line.rfind("|", 0) != 0) {
            if (!documented.empty()) break;
            continue;
        }
        // The first cell: "| `tlsCertPath`, `tlsKeyPath` | ..."
        const std::string cell = line.substr(1, line.find('|', 1) - 1);
        // Backticks are taken in pairs. In "`a`, `b`" the first pair is at 0 and 2, then the
        // search resumes at 3 and finds 5, so the comma between the names is not read as a name. A
        // row without backticks adds nothing.
        for (auto at = cell.find('`'); at != std::string::npos; at = cell.find('`', at + 1)) {
            const auto end = cell.find('`', at + 1);
            // A backtick without a partner ends the work on this cell, as there is no closing
            // position to cut at.
            if (end == std::string::npos) break;
            documented.push_back(cell.substr(at + 1, end - at - 1));
            at = end;
        }
    }
    // A lost marker or table fails here with one clear message instead of one failure for each
    // setting.
    ASSERT_FALSE(documented.empty()) << "no <!-- kordo-settings --> table in README.md";
    // The comparison runs one way: a name in the README that the check does not know is not
    // reported.
    for (const auto name : serverSettingNames()) {
        EXPECT_NE(std::find(documented.begin(), documented.end(), std::string(name)), documented.end())
            << "kordo." << name << " is read at start but not in the README's kordo table";
    }
}

}  // namespace
}  // namespace arvane::core
