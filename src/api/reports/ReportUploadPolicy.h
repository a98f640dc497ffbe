#pragma once
// Report uploads (FTP, FTPS, SFTP) go only where the gateway's outbound
// rules let its own calls go: loopback, link-local, metadata and the other
// special addresses are refused unless the operator allows them.

#include <optional>
#include <string>

namespace arvane::outbound {
struct OutboundPolicy;
}

namespace arvane::api {

// Why an upload to the URL host `host` may not open a connection to the
// numeric address `address` under `policy`; nothing when it may.
std::optional<std::string> reportUploadRefusal(const outbound::OutboundPolicy& policy, const std::string& host,
                                               const std::string& address);

}  // namespace arvane::api
