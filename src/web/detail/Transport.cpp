/*
 * Ends a connection for Beast's WebSocket code, closing any write gate before the socket or
 * transport beneath it.
 */
#include "web/detail/Transport.h"

#include "web/detail/WriteGate.h"

namespace arvane::web::detail {

void beast_close_socket(ConnectionStream& stream) {
    if (stream.gate() != nullptr) stream.gate()->close();
    boost::beast::error_code ignored;
    stream.tcp().socket().close(ignored);
}

void teardown(boost::beast::role_type role, ConnectionStream& stream, boost::beast::error_code& ec) {
    // The gate is null over TLS, where sessions set none.
    if (stream.gate() != nullptr) stream.gate()->close();
    stream.transport().teardown(role, ec);
}

}  // namespace arvane::web::detail
