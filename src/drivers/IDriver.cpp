#include "drivers/IDriver.h"

namespace arvane::drivers {

std::vector<std::string> IDriver::listTags(int /*timeoutMs*/) {
    return {};
}

std::vector<DriverBrowseEntry> IDriver::browse(int timeoutMs) {
    std::vector<DriverBrowseEntry> entries;
    for (auto& name : listTags(timeoutMs)) {
        DriverBrowseEntry entry;
        entry.path = std::move(name);
        entry.listed = true;
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<DriverBrowseEntry> IDriver::browseLevel(const std::string& path, int timeoutMs) {
    // The default listing is flat: only its top level has entries.
    if (path.empty()) return browse(timeoutMs);
    return {};
}

std::vector<AsyncDeviceEvent> IDriver::pollAsyncEvents(int /*timeoutMs*/) {
    return {};
}

}  // namespace arvane::drivers
