#pragma once

#include <memory>

#include "drivers/opcua/IOpcUaClient.h"

namespace arvane::drivers {

// Clients of the gateway's own OPC UA stack, with its certificate helpers.
std::shared_ptr<IOpcUaClientFactory> makeStackClientFactory();

}  // namespace arvane::drivers
