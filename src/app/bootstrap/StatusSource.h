#pragma once

#include <memory>

#include "api/server/IStatusSource.h"

namespace arvane::drivers {
class DeviceConnectionManager;
}

namespace arvane::historian {
class Historian;
}

namespace arvane::scripting {
class ScriptEngine;
}

namespace arvane::core {
class TagManager;
}

namespace arvane::app {

// What the web server's status worker samples, read from the services that
// exist in this build; the others report their defaults. Without a device
// connection manager the device counts stay at zero.
std::unique_ptr<api::IStatusSource> makeStatusSource(core::TagManager* tagManager,
                                                     const drivers::DeviceConnectionManager* devices,
                                                     const historian::Historian* historian = nullptr,
                                                     const scripting::ScriptEngine* scripts = nullptr);

}  // namespace arvane::app
