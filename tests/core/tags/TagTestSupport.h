/*
 * Gives the tag tests one short namespace for their helpers: a temporary folder with its own tag,
 * a maker for tag managers, and the shared log capture and sample functions.
 */
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "core/tags/EventBus.h"
#include "core/tags/InternalProvider.h"
#include "core/tags/TagManager.h"
#include "support/LogCapture.h"
#include "support/TagManagerSupport.h"
#include "support/TempDir.h"

namespace tagtest {

// Each test folder keeps its own temp-folder tag.
class TempDir : public kordo::testsupport::TempDir {
public:
    TempDir() : kordo::testsupport::TempDir("tags") {}
};

using kordo::testsupport::LogCapture;

// The folder's name for the shared maker.
inline std::unique_ptr<arvane::core::TagManager> makeManager(const TempDir& dir,
                                                             const std::string& file = "arvane_memory_DEFAULT.db") {
    // Callers declare the folder before the manager, so the manager is destroyed before the
    // TempDir object it was made with.
    return kordo::tagsupport::makeTagManager(dir, file);
}

using kordo::tagsupport::addProvider;
using kordo::tagsupport::good;

}  // namespace tagtest
