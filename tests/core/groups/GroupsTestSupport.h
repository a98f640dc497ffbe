/*
 * Gives the group tests one namespace to take their helpers from: a temp folder with its own tag,
 * plus the log capture, tag manager, provider and waiting helpers that using-declarations bring in
 * from the shared support headers.
 */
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
#include "support/TagManagerSupport.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace groupstest {

// Each test folder keeps its own temp-folder tag.
class TempDir : public kordo::testsupport::TempDir {
public:
    // The tag is fixed here so that fixtures can hold the folder as a plain default-constructed
    // member.
    TempDir() : kordo::testsupport::TempDir("groups") {}
};

using kordo::testsupport::LogCapture;

using kordo::tagsupport::addProvider;
using kordo::tagsupport::good;
using kordo::tagsupport::makeTagManager;
using kordo::testsupport::waitFor;

}  // namespace groupstest
