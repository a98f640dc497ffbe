#include <gtest/gtest.h>

#include <string>

#include "core/base/Ascii.h"
#include "core/tags/TagPath.h"
#include "services/TagAddress.h"

namespace arvane::services {
namespace {

// The address reads its text once; every spelling it gives must be the one the
// core path functions give for the same text, whatever the text.
TEST(TagAddress, SpellingsAgreeWithTheCorePathFunctions) {
    const std::string cases[] = {
        "[DEFAULT]Bench",
        "[default]Plant/Tank.EngUnit",
        "[System]Gateway/Uptime",
        "[SYSTEM]",
        "[sYsTeM]x",
        "[]Orphan",
        "[P",
        "P]x",
        "[",
        "",
        "Plant/Pump",
        "[a]b]c",
        "[Prov-1_x]a/b/c",
        "[ü]x",
        "[systems]x",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        const TagAddress address(text);
        EXPECT_EQ(address.given(), text);
        EXPECT_EQ(address.normalised(), core::normaliseTagPath(text));
        EXPECT_EQ(address.isSystem(), core::isSystemTagPath(text));
        const auto parsed = core::parseTagPath(text);
        EXPECT_EQ(address.hasProvider(), parsed.has_value());
        EXPECT_EQ(address.provider(), parsed ? core::upperAscii(parsed->provider) : std::string());
        EXPECT_EQ(address.local(), parsed ? parsed->path : std::string());
    }
}

}  // namespace
}  // namespace arvane::services
