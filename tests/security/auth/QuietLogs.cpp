// Log lines of the code under test only clutter the test output; set
// KORDO_TEST_LOGS=1 to see them.
#include <cstdlib>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

namespace {

class QuietLogs : public ::testing::Environment {
public:
    void SetUp() override {
        if (!std::getenv("KORDO_TEST_LOGS")) spdlog::set_level(spdlog::level::off);
    }
};

[[maybe_unused]] auto* const kQuiet = ::testing::AddGlobalTestEnvironment(new QuietLogs);

}  // namespace
