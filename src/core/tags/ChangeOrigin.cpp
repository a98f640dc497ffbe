/*
 * Maps each change origin to a fixed text name held in static storage.
 */
#include "core/tags/ChangeOrigin.h"

namespace arvane::core {

const char* changeOriginName(ChangeOrigin origin) noexcept {
    switch (origin) {
        case ChangeOrigin::DeviceReading: return "device";
        case ChangeOrigin::SafeState: return "safeState";
        case ChangeOrigin::User: return "user";
        case ChangeOrigin::Script: return "script";
        case ChangeOrigin::OpcUa: return "opcua";
        case ChangeOrigin::Mcp: return "mcp";
        case ChangeOrigin::Expression: return "expression";
        case ChangeOrigin::System: return "system";
        // Shares the fallback with values outside the enum. Leaving out a default lets compilers
        // warn about an unhandled enumerator.
        case ChangeOrigin::Unknown: break;
    }
    return "unknown";
}

}  // namespace arvane::core
