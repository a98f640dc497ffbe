#pragma once
// The budget for bytes queued to WebSocket clients and not yet written.
//
// Three pools bound the sum of what connections hold: every connection
// together, the connections from one peer address, and the anonymous
// connections; each connection also has a cap of its own (smaller when it
// is anonymous). While a pool is over its bound, a connection in it may
// still hold its fair share of the pool (the bound divided among the pool's
// connections): a client that reads holds next to nothing and keeps getting
// every frame, while the ones that do not read are held to their share.
// What a connection over its share does (coalesce, close) is up to it.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace arvane::web {

/// Zero turns a bound off.
struct WebSocketBudgetLimits {
    /// Bytes queued for every WebSocket connection together.
    std::size_t total = 256 * 1024 * 1024;
    /// Bytes queued for the connections from one peer address.
    std::size_t perAddress = 64 * 1024 * 1024;
    /// Bytes queued for every anonymous connection together.
    std::size_t anonymous = 32 * 1024 * 1024;
    /// Bytes queued for one anonymous connection (a signed-in one has the
    /// per-connection cap it was opened with).
    std::size_t perAnonymousConnection = 1024 * 1024;
};

class WebSocketBudget final {
    struct Pool {
        std::size_t bytes = 0;
        std::size_t connections = 0;
    };

public:
    explicit WebSocketBudget(WebSocketBudgetLimits limits = {});
    WebSocketBudget(const WebSocketBudget&) = delete;
    WebSocketBudget& operator=(const WebSocketBudget&) = delete;

    void setLimits(const WebSocketBudgetLimits& limits);
    WebSocketBudgetLimits limits() const;

    /// One connection's part of the budget. It gives back what it still
    /// holds when it goes, and must not outlive its budget.
    class Account final {
    public:
        ~Account();
        Account(const Account&) = delete;
        Account& operator=(const Account&) = delete;

        /// Charges `bytes` when the connection may hold them on top of what
        /// it holds; false, with nothing charged, when they are over its share.
        bool tryCharge(std::size_t bytes);
        /// Gives back bytes charged before (written, dropped or replaced).
        void release(std::size_t bytes);
        /// Moves the connection into or out of the anonymous pool, with what it holds.
        void setAnonymous(bool anonymous);
        bool anonymous() const;
        std::size_t queued() const;

    private:
        friend class WebSocketBudget;
        Account(WebSocketBudget& budget, Pool& addressPool, std::string address, std::size_t cap, bool anonymous)
            : budget_(budget), addressPool_(addressPool), address_(std::move(address)), cap_(cap),
              anonymous_(anonymous) {}

        WebSocketBudget& budget_;
        Pool& addressPool_;
        const std::string address_;
        const std::size_t cap_;
        bool anonymous_;
        std::size_t queued_ = 0;
    };

    /// A connection from `address` whose own cap is `perConnection` bytes
    /// (0: none beyond the pools).
    std::unique_ptr<Account> open(const std::string& address, std::size_t perConnection, bool anonymous = true);

    /// Bytes queued now: in all, for one address, for the anonymous connections.
    std::size_t queued() const;
    std::size_t queuedFor(const std::string& address) const;
    std::size_t queuedAnonymous() const;

private:
    bool fitsLocked(const Account& account, std::size_t bytes) const;
    void chargeLocked(Account& account, std::ptrdiff_t bytes);

    mutable std::mutex mutex_;
    WebSocketBudgetLimits limits_;
    Pool total_;
    Pool anonymous_;
    // Node-based, so an account's reference to its address pool stays valid.
    std::unordered_map<std::string, Pool> byAddress_;
};

}  // namespace arvane::web
