#pragma once

#include <openssl/err.h>

namespace arvane::opcua::crypto::detail {

// Drops the errors OpenSSL queued while a call failed on purpose (a peer's bad
// certificate, a wrong key), so that a later TLS call on the same thread does
// not read them as its own. Errors queued before the mark stay.
class OpenSslErrorMark final {
public:
    OpenSslErrorMark() { ERR_set_mark(); }
    ~OpenSslErrorMark() { ERR_pop_to_mark(); }
    OpenSslErrorMark(const OpenSslErrorMark&) = delete;
    OpenSslErrorMark& operator=(const OpenSslErrorMark&) = delete;
};

}  // namespace arvane::opcua::crypto::detail
