#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drivers/fins/FinsReadPlan.h"

namespace arvane::drivers {
namespace {

std::vector<OmronAddress> parseAll(const std::vector<std::string>& texts) {
    std::vector<OmronAddress> out;
    for (const auto& text : texts) out.push_back(*OmronAddress::parse(text));
    return out;
}

TEST(FinsReadPlan, JoinsNearbyWordsAndBitsIntoWordReads) {
    using A = OmronArea;
    struct Case {
        std::vector<std::string> addresses;
        std::int32_t maxWords;
        std::vector<FinsReadBlock> blocks;
    } cases[] = {
        // Joined across holes of up to 8 words; a hole of 9 starts a new block.
        {{"D100", "D101:INT32", "D110", "D200"}, 990, {{A::DM, false, 100, 0, 11}, {A::DM, false, 200, 0, 1}}},
        {{"D100", "D109"}, 990, {{A::DM, false, 100, 0, 10}}},
        {{"D100", "D110"}, 990, {{A::DM, false, 100, 0, 1}, {A::DM, false, 110, 0, 1}}},
        // The block limit counts the last word of a two-word value.
        {{"D100", "D109"}, 10, {{A::DM, false, 100, 0, 10}}},
        {{"D100", "D109:INT32"}, 10, {{A::DM, false, 100, 0, 1}, {A::DM, false, 109, 0, 2}}},
        // A value is never split, whatever the limit.
        {{"D5:FLOAT32"}, 1, {{A::DM, false, 5, 0, 2}}},
        // Overlapping and repeated words stay one block; input order does not matter.
        {{"D12", "D10:UINT32", "D11", "D10"}, 990, {{A::DM, false, 10, 0, 3}}},
        // A bit is read with the word that holds it, and joined with its neighbours like a word.
        {{"D100.0", "D100.1", "D100"}, 990, {{A::DM, false, 100, 0, 1}}},
        {{"CIO7.2", "CIO7.2"}, 990, {{A::CIO, false, 7, 0, 1}}},
        {{"CIO7.15", "CIO8.0", "CIO20.3", "CIO28.1", "CIO38.0"},
         990,
         {{A::CIO, false, 7, 0, 2}, {A::CIO, false, 20, 0, 9}, {A::CIO, false, 38, 0, 1}}},
        {{"W3", "D3", "H3", "CIO3.2", "A3", "CIO3"},
         990,
         {{A::DM, false, 3, 0, 1},
          {A::CIO, false, 3, 0, 1},
          {A::WR, false, 3, 0, 1},
          {A::HR, false, 3, 0, 1},
          {A::AR, false, 3, 0, 1}}},
        // The top of the area.
        {{"D65535", "D65534:INT32"}, 990, {{A::DM, false, 65534, 0, 2}}},
        {{}, 990, {}},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const auto& a : c.addresses) name += a + " ";
        EXPECT_EQ(planReadBlocks(parseAll(c.addresses), 8, c.maxWords), c.blocks) << name << "max " << c.maxWords;
    }
}

TEST(FinsReadPlan, KeepsEveryBlockWithinTheLimit) {
    std::vector<std::string> texts;
    for (int w = 0; w < 3000; w += 3) texts.push_back("D" + std::to_string(w) + (w % 2 ? ":INT32" : ""));
    for (const std::int32_t maxWords : {1, 7, 990}) {
        const auto blocks = planReadBlocks(parseAll(texts), 8, maxWords);
        std::int32_t nextFree = 0;
        for (const auto& block : blocks) {
            EXPECT_LE(block.count, std::max(maxWords, 2));
            EXPECT_GE(block.word, nextFree) << "blocks overlap";
            nextFree = block.word + block.count;
        }
        EXPECT_GE(nextFree, 2999);
    }
}

}  // namespace
}  // namespace arvane::drivers
