#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/features/reports/ReportsWiring.h"

namespace arvane::app {
namespace {

// 0, a negative number and false switch the sweep off: they reach the run
// store as they are, which then keeps every run.
TEST(ReportRunRetention, DefaultsTruncatesAndPassesKeepAllValuesOn) {
    const std::pair<std::string, std::int32_t> cases[] = {
        {"{}", 200},   {R"({"reportRunRetention":12.9})", 12}, {R"({"reportRunRetention":true})", 1},
        {R"({"reportRunRetention":"ten"})", 200},             {R"({"reportRunRetention":0})", 0},
        {R"({"reportRunRetention":-40})", -40},               {R"({"reportRunRetention":false})", 0},
        {"[1,2]", 200},                                        {"{not json", 200},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(readReportRunRetention(nlohmann::json::parse(text, nullptr, false), "p.json"), expected) << text;
    }
}

}  // namespace
}  // namespace arvane::app
