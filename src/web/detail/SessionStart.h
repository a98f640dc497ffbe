#pragma once
// Starts the HTTP session of an accepted connection over its transport.
// Internal to the web layer.

#include <memory>

namespace arvane::web::detail {

struct Shared;
class Loop;
class ConnectionSlot;
class Transport;

void startHttpSession(std::shared_ptr<Shared> shared, std::shared_ptr<Loop> loop, std::unique_ptr<ConnectionSlot> slot,
                      std::unique_ptr<Transport> transport);

}  // namespace arvane::web::detail
