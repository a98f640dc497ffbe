#include "LogCapture.h"

namespace kordo::test {

std::shared_ptr<CaptureSink> CaptureSink::instance() {
    static const auto sink = [] {
        auto s = std::make_shared<CaptureSink>();
        spdlog::default_logger()->sinks().push_back(s);
        return s;
    }();
    return sink;
}

namespace {
// Installed during static initialisation, before any test starts a thread.
const bool kInstalled = (CaptureSink::instance(), true);
}  // namespace

}  // namespace kordo::test
