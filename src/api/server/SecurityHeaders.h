#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::web {
class HeaderBlock;
}

namespace arvane::api {

// Scheme, host and optional port of a configured tile host, or empty when it
// cannot be read as an origin.
std::string normaliseMapOrigin(std::string_view host);

// Live map settings as the security headers need them; by default online
// maps are off, with no tile hosts.
struct MapHeaderSettings {
    bool googleMapsEnabled = false;
    std::vector<std::string> onlineTileHosts;
};

// Where the live map settings come from. `generation` moves on whenever they
// may have changed (a save, a reload, their first load), so a web thread
// reads them again only then; empty while the gateway serves no maps.
struct MapHeaderSource {
    std::function<std::uint64_t()> generation;
    std::function<MapHeaderSettings()> read;
};

std::string contentSecurityPolicy(std::string_view host, const std::vector<std::string>& tileHosts, bool onlineMaps);

// The response side the header step works on; the web server adapts its
// response type to it.
class IHeaderAccess {
public:
    virtual ~IHeaderAccess() = default;
    // "" when absent; valid until the next change.
    virtual std::string_view get(std::string_view name) const = 0;
    virtual void set(std::string_view name, std::string_view value) = 0;
    virtual void remove(std::string_view name) = 0;
    // Sets each of the block's fields in order, as set() would; a response
    // that can keep the block shared between replies does so.
    virtual void setBlock(const std::shared_ptr<const web::HeaderBlock>& block);
    // The reply's status: only a served file may be kept for a year.
    virtual int status() const { return 200; }
};

struct HeaderRequestView {
    bool overTls = false;
    std::string_view path;
    std::string_view host;
    std::string_view origin;
};

struct HeaderSettings {
    bool devMode = false;
    std::string devOrigin;
};

// The fixed headers (type sniffing, framing, transport, referrer, policy)
// are one block per host and settings, built once on each web thread and
// shared by its replies.
void applySecurityHeaders(const HeaderRequestView& request, IHeaderAccess& response, const HeaderSettings& settings,
                          const MapHeaderSettings& maps);

// File types the static-file server may send, in the order handed to it.
const std::vector<std::string>& staticFileExtensions();

}  // namespace arvane::api
