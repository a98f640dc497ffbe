/*
 * Runs an accepted socket as an HTTP session over TLS. The context comes by reference, so
 * ownership of it stays with the caller.
 */
#include "web/detail/HttpSession.h"
#include "web/detail/SessionStart.h"

namespace arvane::web::detail {

void startTlsSession(std::shared_ptr<Shared> shared, std::shared_ptr<Loop> loop, std::unique_ptr<ConnectionSlot> slot,
                     boost::asio::ip::tcp::socket&& socket, boost::asio::ssl::context& tls) {
    std::make_shared<HttpSession<TlsStream>>(std::move(shared), std::move(loop), std::move(slot), std::move(socket), tls)
        ->start();
}

}  // namespace arvane::web::detail
