#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/base/TagValue.h"

namespace arvane::api {

// What the status worker reads from the running services. The bootstrap
// implements it over the tag manager, historian, script engine and device
// connection manager; every call must be thread-safe and must not block for
// long, since the worker samples every 2 seconds.
class IStatusSource {
 public:
  virtual ~IStatusSource() = default;
  virtual std::int32_t tagCount() const = 0;
  // The current value of a tag such as "[SYSTEM]HandleCount", or nothing.
  virtual std::optional<core::TagValue> readTag(const std::string& path) const = 0;
  virtual bool historianRunning() const = 0;
  virtual bool scriptEngineRunning() const = 0;
  virtual std::map<std::string, bool> historianConnections() const = 0;
  // The device status document (an array of objects with `connected`), or
  // nothing when no device connection manager exists.
  virtual std::optional<nlohmann::json> deviceStatus() const = 0;
};

}  // namespace arvane::api
