/*
 * Gives the engine tests a shared fixture: a tag manager in a temporary directory, six tags and an
 * engine wired to the manager's event bus. A test registers expressions on the engine, writes
 * inputs through the manager and reads the derived tags back from it. Time can come from a
 * hand-moved clock, and the engine's trailing thread can be turned off.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tags/TagManager.h"
#include "expressions/ExpressionEngine.h"
#include "support/LogCapture.h"
#include "support/TagManagerSupport.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace exprtest {

using namespace arvane::core;
using namespace arvane::expressions;
using kordo::tagsupport::good;

inline TagSample withQuality(TagValue v, TagQuality q) { return TagSample{std::move(v), q, 1'000'000'000}; }

// A clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
    // The lambda holds its own reference to the shared count, so advance() still reaches the
    // engine after the function has been copied or moved into it.
    ExpressionEngine::SteadyClock fn() const {
        return [ms = ms] { return ExpressionEngine::SteadyTime(std::chrono::milliseconds(ms->load())); };
    }
    void advance(std::int64_t by) { *ms += by; }
};

// The real tag manager with memory tags A, B, C and derived tags D, E, F in
// DEFAULT, and an engine over it.
class EngineTest : public ::testing::Test {
protected:
    explicit EngineTest(ExpressionEngine::SteadyClock clock = {}, bool trailingThread = true) {
        tags = kordo::tagsupport::makeTagManager(dir);
        for (const char* name : {"A", "B", "C"}) tags->registerTagInProvider("DEFAULT", name, good(0.0), false, "");
        // The derived tags start Uncertain, so a Good quality read later must have been written
        // after setup.
        for (const char* name : {"D", "E", "F"}) {
            tags->registerTagInProvider("DEFAULT", name, withQuality(0.0, TagQuality::Uncertain), false, "");
        }
        engine = std::make_unique<ExpressionEngine>(tags.get(), tags->eventBus(), std::move(clock), trailingThread);
    }
    ~EngineTest() override {
        // The engine works on a raw pointer to the manager, so it must go first.
        engine.reset();
        tags.reset();
    }

    void write(const std::string& path, TagValue v, TagQuality q = TagQuality::Good) {
        tags->writeTag(path, TagSample{std::move(v), q, arvane::core::wallClockNow()});
    }
    // Dereferences the result unchecked, so the path must name a registered tag.
    TagSample read(const std::string& path) { return *tags->readTag(path); }
    double number(const std::string& path) {
        const auto s = read(path);
        // A value that is not a double yields -12345.0, which makes a comparison fail instead of
        // throwing.
        return std::holds_alternative<double>(s.value) ? std::get<double>(s.value) : -12345.0;
    }

    // Counts the changes published for a tag.
    std::shared_ptr<std::atomic<int>> countChanges(const std::string& path) {
        // The callback shares ownership of the counter, so it stays valid however long the
        // subscription lives.
        auto n = std::make_shared<std::atomic<int>>(0);
        tags->subscribe(path, [n](const TagChangeEvent&) { ++*n; });
        return n;
    }

    kordo::testsupport::TempDir dir{"expressions"};
    std::unique_ptr<TagManager> tags;
    std::unique_ptr<ExpressionEngine> engine;
};

}  // namespace exprtest
