#include "services/TagAddress.h"

#include "core/base/Ascii.h"
#include "core/tags/TagPath.h"

namespace arvane::services {

// One look at the "[provider]" part gives every spelling the services ask
// for; the canonical one is that provider upper-cased before the rest, as
// core::normaliseTagPath writes it.
TagAddress::TagAddress(std::string_view given) : given_(given) {
    const auto close = given.size() >= 2 && given[0] == '[' ? given.find(']') : std::string_view::npos;
    if (close == std::string_view::npos) {
        normalised_ = given_;
        return;
    }
    hasProvider_ = true;
    provider_ = core::upperAscii(given.substr(1, close - 1));
    local_ = given.substr(close + 1);
    system_ = core::isSystemProvider(provider_);
    normalised_ = core::composeTagPath(provider_, local_);
}

}  // namespace arvane::services
