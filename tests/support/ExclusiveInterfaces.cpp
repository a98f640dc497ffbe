// Linked into the WebRTC test executables: each of their cases runs while no
// other test adds or removes a network interface (see InterfaceLock.h).

#include <memory>

#include <gtest/gtest.h>

#include "support/InterfaceLock.h"

namespace {

class ExclusiveInterfaces final : public ::testing::Environment {
public:
    void SetUp() override {
        lock_ = std::make_unique<kordo::testsupport::InterfaceLock>(kordo::testsupport::InterfaceLock::Mode::Exclusive);
    }
    void TearDown() override { lock_.reset(); }

private:
    std::unique_ptr<kordo::testsupport::InterfaceLock> lock_;
};

const ::testing::Environment* const kExclusiveInterfaces =
    ::testing::AddGlobalTestEnvironment(new ExclusiveInterfaces);

}  // namespace
