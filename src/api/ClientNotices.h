#pragma once

namespace arvane::api {

// What the REST API tells every open browser connection after a change it
// must see. The WebSocket server is a door beside the API, so the bootstrap
// hands the API this seam over it; a test swaps in one that counts.
class IClientNotices {
public:
    virtual ~IClientNotices() = default;
    // Every connected browser reloads, whatever project it shows.
    virtual void reloadClients() = 0;
    // The set of installed workspaces changed.
    virtual void workspacesChanged() = 0;
};

}  // namespace arvane::api
