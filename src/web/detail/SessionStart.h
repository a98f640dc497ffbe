#pragma once
// Starts the HTTP session of an accepted connection; each stream type is
// compiled in its own source. Internal to the web layer.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>

namespace arvane::web::detail {

struct Shared;
class Loop;
class ConnectionSlot;

void startPlainSession(std::shared_ptr<Shared> shared, std::shared_ptr<Loop> loop, std::unique_ptr<ConnectionSlot> slot,
                       boost::asio::ip::tcp::socket&& socket);
void startTlsSession(std::shared_ptr<Shared> shared, std::shared_ptr<Loop> loop, std::unique_ptr<ConnectionSlot> slot,
                     boost::asio::ip::tcp::socket&& socket, boost::asio::ssl::context& tls);

}  // namespace arvane::web::detail
