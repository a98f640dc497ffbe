#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "core/tags/EventBus.h"
#include "core/tags/InternalProvider.h"
#include "core/tags/TagManager.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace groupstest {

// Each test folder keeps its own temp-folder tag.
class TempDir : public kordo::testsupport::TempDir {
public:
    TempDir() : kordo::testsupport::TempDir("groups") {}
};

using kordo::testsupport::LogCapture;

// A tag manager whose DEFAULT provider publishes on the manager's bus.
inline std::unique_ptr<arvane::core::TagManager> makeTagManager(const TempDir& dir) {
    using namespace arvane::core;
    auto bus = std::make_unique<EventBus>();
    auto provider = std::make_unique<InternalProvider>("DEFAULT", dir.file("arvane_memory_DEFAULT.db"));
    EventBus* raw = bus.get();
    provider->setChangeListener([raw](const TagChangeEvent& e) { raw->publish(e); });
    return std::make_unique<TagManager>(std::move(provider), std::move(bus));
}

inline std::shared_ptr<arvane::core::InternalProvider> addProvider(arvane::core::TagManager& tm, const TempDir& dir,
                                                                   const std::string& name) {
    using namespace arvane::core;
    auto p = std::make_shared<InternalProvider>(name, dir.file("arvane_memory_" + name + ".db"));
    EventBus* bus = tm.eventBus();
    p->setChangeListener([bus](const TagChangeEvent& e) { bus->publish(e); });
    tm.registerProvider(name, p);
    return p;
}

inline arvane::core::TagSample good(arvane::core::TagValue v, arvane::core::TimePoint t = 1'000'000'000) {
    return arvane::core::TagSample{std::move(v), arvane::core::TagQuality::Good, t};
}

using kordo::testsupport::waitFor;

}  // namespace groupstest
