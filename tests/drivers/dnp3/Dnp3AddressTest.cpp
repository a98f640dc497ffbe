/*
 * Checks the text side of point addressing: parsing strings such as "BI7" into an object type and
 * an index, classifying types, and turning a group number with an index back into a name. The
 * parsing tests walk tables of accepted and refused strings, printing the failing string as the
 * message. No test shares state with another, so a case can be added to a table alone.
 */
#include "drivers/dnp3/Dnp3Address.h"

#include <gtest/gtest.h>

namespace arvane::drivers {
namespace {

TEST(Dnp3AddressTest, ParsesPrefixAndIndexInAnyCase) {
    // Prefix case does not matter and leading zeros are dropped, so "BI007" gives index 7.
    const struct {
        const char* text;
        Dnp3ObjectType type;
        std::uint32_t index;
    } cases[] = {
        {"bi7", Dnp3ObjectType::BinaryInput, 7},    {"Bi7", Dnp3ObjectType::BinaryInput, 7},
        {"BI007", Dnp3ObjectType::BinaryInput, 7},  {"BI0", Dnp3ObjectType::BinaryInput, 0},
        {"bo3", Dnp3ObjectType::BinaryOutput, 3},   {"ai3", Dnp3ObjectType::AnalogInput, 3},
        {"AO12", Dnp3ObjectType::AnalogOutput, 12}, {"CT255", Dnp3ObjectType::Counter, 255},
    };
    for (const auto& c : cases) {
        const auto parsed = Dnp3Address::parse(c.text);
        // ASSERT ends the test here, since the next lines dereference the result.
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->type, c.type) << c.text;
        EXPECT_EQ(parsed->index, c.index) << c.text;
    }
}

TEST(Dnp3AddressTest, RefusesWhatIsNotAnAddress) {
    // 256 is one past the accepted CT255. 4294967296 is 2^32, which would wrap to 0 in 32 bits and
    // pass as BI0.
    for (const char* text : {"", "B", "XX5", "bx1", "AO", "AI-1", "AI+1", "AI 1", "AI1 ", "AI1x", "CT256",
                             "BI4294967296", "BI99999999999"}) {
        EXPECT_FALSE(Dnp3Address::parse(text)) << text;
    }
}

TEST(Dnp3AddressTest, KindsGroupsAndNames) {
    EXPECT_TRUE(isOutput(Dnp3ObjectType::BinaryOutput));
    EXPECT_TRUE(isOutput(Dnp3ObjectType::AnalogOutput));
    EXPECT_FALSE(isOutput(Dnp3ObjectType::AnalogInput));
    EXPECT_FALSE(isOutput(Dnp3ObjectType::Counter));
    EXPECT_TRUE(isBinary(Dnp3ObjectType::BinaryInput));
    EXPECT_FALSE(isBinary(Dnp3ObjectType::AnalogInput));
    EXPECT_TRUE(isAnalog(Dnp3ObjectType::AnalogOutput));
    EXPECT_FALSE(isAnalog(Dnp3ObjectType::Counter));

    EXPECT_EQ(staticGroupOf(Dnp3ObjectType::Counter), 20);
    EXPECT_EQ(eventGroupOf(Dnp3ObjectType::AnalogInput), 32);
    EXPECT_FALSE(eventGroupOf(Dnp3ObjectType::BinaryOutput));

    EXPECT_EQ(dnp3PointName(32, 7), "AI7");
    EXPECT_EQ(dnp3PointName(2, 0), "BI0");
    EXPECT_EQ(dnp3PointName(40, 1), "AO1");
    EXPECT_EQ(dnp3PointName(20, 9), "CT9");
    // A group without a point name gives an empty string.
    EXPECT_EQ(dnp3PointName(21, 1), "");
}

}  // namespace
}  // namespace arvane::drivers
