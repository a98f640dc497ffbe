#pragma once
// The Python texts of the script host boundary: the forwarding `arvane`
// module a host gives its scripts, and the gateway's side that answers the
// calls it forwards with the real module.

#include <string_view>

namespace arvane::scripting {

// The objects behind `arvane.custom`, shared by the real module and the
// host's forwarding one: both resolve a project function the same way.
std::string_view projectCallProxiesSource();

// Run in a host: replaces sys.modules["arvane"] with a module of the same
// shape whose functions send (name, arguments) through `_kordo_host.call`.
std::string_view hostForwardingModuleSource();

// Run in the gateway: defines dispatch(name, arguments_json) -> reply_json,
// calling the real `arvane` function of that name.
std::string_view hostCallDispatcherSource();

}  // namespace arvane::scripting
