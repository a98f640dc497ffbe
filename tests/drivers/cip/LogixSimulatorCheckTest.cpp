#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "drivers/TestPeers.h"

namespace {

using kordo::test::ChildProcess;
using kordo::test::peersDir;

// The simulator the client tests rely on must answer an independent client
// (st-ethernet-ip) the same way: listing, templates, atomic, string and
// structure reads, a write, program scope.
TEST(LogixSimulatorCheckTest, AnIndependentClientReadsAndWritesTheSimulator) {
    if (!std::filesystem::exists(peersDir() + "/node_modules/st-ethernet-ip"))
        GTEST_SKIP() << "st-ethernet-ip is not installed in tests/peers";
    ChildProcess check({"/usr/bin/node", peersDir() + "/logix_sim_check.js"});
    const auto verdict = check.waitForLine("", std::chrono::seconds(60));
    EXPECT_EQ(verdict, "PASS");
}

}  // namespace
