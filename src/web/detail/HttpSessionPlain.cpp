/*
 * Runs an accepted socket as an HTTP session without TLS. The shared_ptr made here is a temporary,
 * gone once start() returns.
 */
#include "web/detail/HttpSession.h"
#include "web/detail/SessionStart.h"

namespace arvane::web::detail {

void startPlainSession(std::shared_ptr<Shared> shared, std::shared_ptr<Loop> loop, std::unique_ptr<ConnectionSlot> slot,
                       boost::asio::ip::tcp::socket&& socket) {
    std::make_shared<HttpSession<PlainStream>>(std::move(shared), std::move(loop), std::move(slot), std::move(socket))
        ->start();
}

}  // namespace arvane::web::detail
