// The plan of a drafted query on the history servers (PostgreSQL, MariaDB)
// that scripts/test starts: asked for in a read-only transaction under the
// probe's time limit, never run. Skipped where no server is configured.

#include <gtest/gtest.h>

#include "ai/validation/Validator.h"
#include "historian/DatabaseConnectionRegistry.h"
#include "support/ServerDatabases.h"
#include "historian/SqliteBackend.h"
#include "support/TempDir.h"

namespace arvane::ai::validation {
namespace {

class ServerProbesTest : public ::testing::TestWithParam<kordo::testsupport::ServerKind> {
protected:
    void SetUp() override {
        auto fresh = GetParam().fresh();
        if (!fresh) GTEST_SKIP() << GetParam().name << " is not configured on this machine";
        settings_ = *fresh;
        registry_ = std::make_unique<historian::DatabaseConnectionRegistry>(
            std::make_unique<historian::SqliteBackend>(dir_.file("buffer.db")), 100);
        ASSERT_TRUE(registry_->addConnection("plant", GetParam().backend(settings_)));
        registry_->start();
        ASSERT_TRUE(registry_->connectionStatus().at("plant"));
        const historian::HistoryRecord row{"[DEFAULT]Level", core::TagValue{1.5}, core::TagQuality::Good,
                                           1'000'000'000, "plant"};
        ASSERT_TRUE(registry_->store("plant", std::span(&row, 1)));
        GetParam().exec(settings_, GetParam().writingFunction);
    }
    void TearDown() override {
        if (registry_) registry_->stop();
    }
    std::string rows() const { return GetParam().scalar(settings_, "SELECT COUNT(*) FROM tag_history").value_or("?"); }

    kordo::testsupport::TempDir dir_{"ai-server-probes"};
    historian::ServerBackendSettings settings_;
    std::unique_ptr<historian::DatabaseConnectionRegistry> registry_;
};

TEST_P(ServerProbesTest, TheServerPlansTheQueryWithoutRunningIt) {
    const auto probe = makeConnectionExplainProbe(registry_.get(), 2000);
    const auto planned = probe("plant", "SELECT COUNT(*) AS n FROM tag_history WHERE 1 = :since");
    EXPECT_TRUE(planned.probed);
    EXPECT_TRUE(planned.ok) << planned.message;
    // A function that writes never gets to: PostgreSQL only plans it, and
    // MariaDB, which may call a constant function while planning, is held
    // by the read-only transaction. A write statement is refused outright.
    (void)probe("plant", "SELECT wipe() AS w");
    EXPECT_FALSE(probe("plant", "DELETE FROM tag_history").ok);
    EXPECT_EQ(rows(), "1");

    const auto missing = probe("plant", "SELECT nope FROM missing_table");
    EXPECT_TRUE(missing.probed);
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.message.find("missing_table"), std::string::npos) << missing.message;

    EXPECT_EQ(makeConnectionExplainProbe(registry_.get(), 0)("plant", "SELECT 1").message,
              "The query plan took too long to produce.");
    const auto unknown = probe("elsewhere", "SELECT 1");
    EXPECT_FALSE(unknown.probed);
    EXPECT_EQ(unknown.message, "The SQL was not checked against the database (elsewhere): no history connection has that name.");
}

TEST_P(ServerProbesTest, NamedQueriesOnAConnectionAreCheckedAgainstIt) {
    Validator validator;
    Validator::Hooks hooks;
    hooks.explainProbe = makeHistoryExplainProbe(makeSqliteExplainProbe("", 2000),
                                                 makeConnectionExplainProbe(registry_.get(), 2000));
    validator.setHooks(hooks);
    const auto refused = validator.validateFile("projects/p/namedQueries/q.json",
                                                R"({"sql":"SELECT nope FROM missing_table","database":"plant"})");
    ASSERT_EQ(refused.errors.size(), 1u);
    EXPECT_EQ(refused.errors[0].message.rfind("The database refused the query plan: ", 0), 0u);
    EXPECT_TRUE(validator.validateSql("SELECT tag_path FROM tag_history", "plant", std::nullopt).ok);
    // The historian's own file is not configured here.
    EXPECT_EQ(validator.validateSql("SELECT 1", "", std::nullopt).warnings.at(0).message,
              "The SQL was not checked against the database (default): only the historian database can be probed.");
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerProbesTest, ::testing::ValuesIn(kordo::testsupport::serverKinds()),
                         kordo::testsupport::serverKindName);

}  // namespace
}  // namespace arvane::ai::validation
