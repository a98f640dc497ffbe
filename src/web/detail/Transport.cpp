#include "web/detail/Transport.h"

namespace arvane::web::detail {

void beast_close_socket(ConnectionStream& stream) {
    boost::beast::error_code ignored;
    stream.tcp().socket().close(ignored);
}

void teardown(boost::beast::role_type role, ConnectionStream& stream, boost::beast::error_code& ec) {
    stream.transport().teardown(role, ec);
}

}  // namespace arvane::web::detail
