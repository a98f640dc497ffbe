#include "drivers/bacnet/BacnetAddress.h"

#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace arvane::drivers {
namespace {

class BacnetAddressTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = spdlog::default_logger();
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        sink->set_pattern("%v");
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
    }
    void TearDown() override { spdlog::set_default_logger(previous_); }

    std::string takeLog() {
        std::string text = log_.str();
        log_.str("");
        return text;
    }

    std::ostringstream log_;
    std::shared_ptr<spdlog::logger> previous_;
};

TEST_F(BacnetAddressTest, ParsesPrefixCaseInsensitivelyWithLeadingZeros) {
    struct Case {
        const char* text;
        BacnetObjectType type;
        std::uint32_t instance;
    };
    const Case cases[] = {
        {"av5", BacnetObjectType::AnalogValue, 5},   {"Av5", BacnetObjectType::AnalogValue, 5},
        {"AV005", BacnetObjectType::AnalogValue, 5}, {"AI0", BacnetObjectType::AnalogInput, 0},
        {"ao7", BacnetObjectType::AnalogOutput, 7},  {"bi2", BacnetObjectType::BinaryInput, 2},
        {"BO1", BacnetObjectType::BinaryOutput, 1},  {"BV4194303", BacnetObjectType::BinaryValue, 4194303},
    };
    for (const auto& c : cases) {
        const auto address = BacnetAddress::parse(c.text);
        ASSERT_TRUE(address) << c.text;
        EXPECT_EQ(address->type, c.type) << c.text;
        EXPECT_EQ(address->instance, c.instance) << c.text;
    }
    EXPECT_EQ(takeLog(), "");
}

TEST_F(BacnetAddressTest, RefusesWithOneLogLineQuotingTheCallersText) {
    const std::string prefix = " (expected AI/AO/AV/BI/BO/BV)";
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"A", "[BacnetAddress] Unrecognized object-type prefix in 'A'" + prefix},
        {"", "[BacnetAddress] Unrecognized object-type prefix in ''" + prefix},
        {"MV1", "[BacnetAddress] Unrecognized object-type prefix in 'MV1'" + prefix},
        {"zz9", "[BacnetAddress] Unrecognized object-type prefix in 'zz9'" + prefix},
        {"BO", "[BacnetAddress] Missing instance number in 'BO'"},
        {"AI-1", "[BacnetAddress] Malformed instance number in 'AI-1'"},
        {"AI+1", "[BacnetAddress] Malformed instance number in 'AI+1'"},
        {"AI 1", "[BacnetAddress] Malformed instance number in 'AI 1'"},
        {"AI1 ", "[BacnetAddress] Malformed instance number in 'AI1 '"},
        {"AI1.0", "[BacnetAddress] Malformed instance number in 'AI1.0'"},
        {"ai1:85", "[BacnetAddress] Malformed instance number in 'ai1:85'"},
        {"AI4294967296", "[BacnetAddress] Malformed instance number in 'AI4294967296'"},
        {"BV4194304", "[BacnetAddress] Instance 4194304 in 'BV4194304' exceeds the 22-bit maximum (4194303)"},
        {"AI4294967295",
         "[BacnetAddress] Instance 4294967295 in 'AI4294967295' exceeds the 22-bit maximum (4194303)"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(BacnetAddress::parse(c.text)) << c.text;
        EXPECT_EQ(takeLog(), c.message + "\n") << c.text;
    }
}

TEST(BacnetObjectTypeTest, PredicatesAndNumbers) {
    EXPECT_TRUE(isInputObject(BacnetObjectType::AnalogInput));
    EXPECT_TRUE(isInputObject(BacnetObjectType::BinaryInput));
    EXPECT_FALSE(isInputObject(BacnetObjectType::AnalogValue));
    EXPECT_TRUE(isAnalogObject(BacnetObjectType::AnalogOutput));
    EXPECT_FALSE(isAnalogObject(BacnetObjectType::BinaryInput));
    EXPECT_TRUE(isBinaryObject(BacnetObjectType::BinaryValue));
    EXPECT_FALSE(isBinaryObject(BacnetObjectType::AnalogValue));
    EXPECT_EQ(objectTypeNumber(BacnetObjectType::BinaryValue), 5U);
    EXPECT_EQ(objectTypeNumber(BacnetObjectType::AnalogInput), 0U);
    EXPECT_EQ(objectTypeNumber(static_cast<BacnetObjectType>(9)), 0U);
    EXPECT_EQ(objectTypeFromNumber(4), BacnetObjectType::BinaryOutput);
    EXPECT_FALSE(objectTypeFromNumber(8));
}

}  // namespace
}  // namespace arvane::drivers
