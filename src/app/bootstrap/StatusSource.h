#pragma once

#include <memory>

#include "api/server/IStatusSource.h"

namespace arvane::core {

class TagManager;

// What the web server's status worker samples, read from the services that
// exist in this build; the others report their defaults.
std::unique_ptr<api::IStatusSource> makeStatusSource(TagManager* tagManager);

}  // namespace arvane::core
