#include "services/TagAddress.h"

#include "core/tags/TagPath.h"

namespace arvane::services {

// One split of the "[provider]" part gives every spelling the services ask
// for; the canonical one is that provider upper-cased before the rest, as
// core::normaliseTagPath writes it.
TagAddress::TagAddress(std::string_view given) : given_(given) {
    const auto parts = core::splitTagPath(given);
    if (!parts) {
        normalised_ = given_;
        return;
    }
    hasProvider_ = true;
    provider_ = core::upperAscii(parts->provider);
    local_ = parts->path;
    system_ = core::isSystemProvider(provider_);
    normalised_ = core::composeTagPath(provider_, local_);
}

}  // namespace arvane::services
