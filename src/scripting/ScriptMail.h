#pragma once
// `arvane.mail`: scripts send e-mail through the gateway's mail sender.

namespace pybind11 {
class module_;
}
namespace arvane::outbound {
class MailSender;
}

namespace arvane::scripting {

// Adds send to the `mail` submodule, whose MailError attribute must already be set.
void defineMailFunctions(pybind11::module_& mail);

}  // namespace arvane::scripting
