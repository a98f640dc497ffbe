#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/tags/EventBus.h"
#include "core/tags/InternalProvider.h"
#include "core/tags/TagManager.h"
#include "support/TempDir.h"

// Kept apart from kordo::testsupport so that argument-dependent lookup on a
// TempDir never offers these next to a folder's own makers.
namespace kordo::tagsupport {

// A tag manager wired the way the configuration loader wires it: the DEFAULT
// provider, kept in `file` under dir, publishes on the manager's bus.
inline std::unique_ptr<arvane::core::TagManager> makeTagManager(const testsupport::TempDir& dir,
                                                                const std::string& file = "arvane_memory_DEFAULT.db") {
    using namespace arvane::core;
    auto bus = std::make_unique<EventBus>();
    auto provider = std::make_unique<InternalProvider>("DEFAULT", dir.file(file));
    EventBus* raw = bus.get();
    provider->setChangeListener([raw](const TagChangeEvent& e) { raw->publish(e); });
    return std::make_unique<TagManager>(std::move(provider), std::move(bus));
}

// Registers one more memory provider that publishes on the manager's bus.
inline std::shared_ptr<arvane::core::InternalProvider> addProvider(arvane::core::TagManager& tm,
                                                                   const testsupport::TempDir& dir,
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

}  // namespace kordo::tagsupport
