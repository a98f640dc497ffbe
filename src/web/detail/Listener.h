#pragma once
// One listening socket: opens it (with its TLS context), accepts
// connections, admits them against the connection caps and hands each to an
// IO loop. Internal to the web layer.

#include "web/Application.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace arvane::web::detail {

struct Shared;
class Loop;

class Listener final {
public:
    explicit Listener(ListenerOptions options) : options_(std::move(options)) {}

    /// Loads the certificate (TLS) and binds; throws std::runtime_error.
    void open(boost::asio::io_context& mainLoop);
    /// Accepts until close(); `pickLoop` chooses the IO loop of each connection.
    void accept(std::shared_ptr<Shared> shared, std::function<std::shared_ptr<Loop>()> pickLoop,
                const std::atomic<bool>& stopping);
    void close();
    std::uint16_t boundPort() const { return boundPort_; }

private:
    void acceptNext();

    ListenerOptions options_;
    std::unique_ptr<boost::asio::ssl::context> tls_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::uint16_t boundPort_ = 0;
    std::shared_ptr<Shared> shared_;
    std::function<std::shared_ptr<Loop>()> pickLoop_;
    const std::atomic<bool>* stopping_ = nullptr;
    boost::asio::io_context* mainLoop_ = nullptr;
};

}  // namespace arvane::web::detail
