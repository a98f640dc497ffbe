// The proposal views of an operator chat's reply, read from a real AI
// service and its proposal database: tag writes only, in filing order, and
// nothing for an id that cannot be shown.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "ai/AiService.h"
#include "ai/ChatProposalViews.h"
#include "ai/proposals/ProposalService.h"
#include "ai/proposals/ProposalStore.h"

namespace arvane::ai {
namespace {

using nlohmann::json;

TEST(ChatProposalViews, OnlyTheFiledTagWritesAreShownInFilingOrder) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kordo-views-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path dir = pattern;
    {
        AiService::Options options;
        options.settingsPath = dir / "arvane_ai.json";
        options.databasePath = dir / "arvane_ai.db";
        options.modelThreads = 1;
        AiService service(nullptr, nullptr, [] { return true; }, options);
        const auto file = [&](proposals::ProposalKind kind, const std::string& target) {
            proposals::ChangeProposal p;
            p.kind = kind;
            p.target = target;
            p.newValue = kind == proposals::ProposalKind::TagWrite ? json(950) : json("{}");
            p.proposer = "user:dev";
            p.created = "2026-01-01T00:00:00Z";
            p.expires = "2999-01-01T00:00:00Z";
            return service.proposals().store().insert(p);
        };
        const std::int64_t second = file(proposals::ProposalKind::TagWrite, "[DEFAULT]Line1/Pump/Speed");
        const std::int64_t screen = file(proposals::ProposalKind::ResourceChange, "projects/Line1/screens/Main.json");
        const std::int64_t first = file(proposals::ProposalKind::TagWrite, "[DEFAULT]Line1/Valve");

        ChatOutcome outcome;
        outcome.ok = true;
        outcome.proposalIds = {first, screen, 424242, second};
        const json views = chatProposalViews(service, outcome, proposals::Actor{"dev", "Developer", "127.0.0.1"});
        ASSERT_EQ(views.size(), 2u) << views.dump();
        EXPECT_EQ(views[0]["proposal"]["id"], first);
        EXPECT_EQ(views[1]["proposal"]["id"], second);
        EXPECT_TRUE(views[0].contains("can"));

        const json reply = outcomeToJson(outcome, views);
        EXPECT_EQ(reply["proposals"], views);
        EXPECT_EQ(reply["proposalIds"], json({first, screen, 424242, second}));
        EXPECT_TRUE(reply["transcriptId"].is_null());
        EXPECT_FALSE(outcomeToJson(outcome).contains("proposals"));
        EXPECT_FALSE(outcomeToJson(outcome, nullptr).contains("proposals"));
        service.stop();
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace arvane::ai
