// Each user's own settings in a real SQLite file, without HTTP: a file that
// cannot be opened, and rows the store does not know.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "support/TempDir.h"
#include "stores/UserPreferenceStore.h"

namespace arvane::stores {
namespace {

TEST(UserPreferenceStore, AFileThatCannotBeOpenedAnswersEmptyAndRefusesWrites) {
    kordo::testsupport::TempDir dir;
    // A folder where the database file should be.
    const auto path = dir.path() / "prefs.db";
    std::filesystem::create_directories(path);
    UserPreferenceStore store(path.string());
    EXPECT_FALSE(store.set("vera", "theme", "dark"));
    EXPECT_TRUE(store.load("vera").empty());
    store.remove("vera", "theme");
}

TEST(UserPreferenceStore, RowsOfUnknownKeysInTheFileAreNeverReturned) {
    kordo::testsupport::TempDir dir;
    const auto path = (dir.path() / "prefs.db").string();
    {
        UserPreferenceStore store(path);
        ASSERT_TRUE(store.set("vera", "theme", "dark"));
    }
    ASSERT_EQ(std::system(("sqlite3 '" + path + "' \"INSERT INTO user_preferences VALUES ('vera','zoom','2')\"").c_str()), 0);
    UserPreferenceStore reopened(path);
    EXPECT_EQ(reopened.load("vera"), (std::map<std::string, std::string>{{"theme", "dark"}}));
    EXPECT_FALSE(reopened.set("vera", "zoom", "3"));
}

}  // namespace
}  // namespace arvane::stores
