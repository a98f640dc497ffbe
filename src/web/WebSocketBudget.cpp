/*
 * Keeps count of the bytes queued on connections and decides whether one may queue more. open()
 * registers an account in the pools it belongs to, tryCharge() and release() move the byte counts,
 * and the account's destructor undoes the registration. One mutex guards limits, pools and the
 * changing account fields; it is not recursive, so the Locked helpers expect it held and take no
 * lock themselves.
 */
#include "web/WebSocketBudget.h"

#include <algorithm>

namespace arvane::web {

WebSocketBudget::WebSocketBudget(WebSocketBudgetLimits limits) : limits_(limits) {}

// Takes effect from the next tryCharge(); bytes already queued stay charged.
void WebSocketBudget::setLimits(const WebSocketBudgetLimits& limits) {
    std::lock_guard lock(mutex_);
    limits_ = limits;
}

WebSocketBudgetLimits WebSocketBudget::limits() const {
    std::lock_guard lock(mutex_);
    return limits_;
}

std::unique_ptr<WebSocketBudget::Account> WebSocketBudget::open(const std::string& address, std::size_t perConnection,
                                                                 bool anonymous) {
    std::lock_guard lock(mutex_);
    Pool& pool = byAddress_[address];
    ++pool.connections;
    ++total_.connections;
    if (anonymous) ++anonymous_.connections;
    // Plain new, because make_unique cannot reach the private constructor.
    return std::unique_ptr<Account>(new Account(*this, pool, address, perConnection, anonymous));
}

std::size_t WebSocketBudget::queued() const {
    std::lock_guard lock(mutex_);
    return total_.bytes;
}

std::size_t WebSocketBudget::queuedFor(const std::string& address) const {
    std::lock_guard lock(mutex_);
    // find() rather than operator[], so that asking does not create an empty pool.
    const auto it = byAddress_.find(address);
    return it == byAddress_.end() ? 0 : it->second.bytes;
}

std::size_t WebSocketBudget::queuedAnonymous() const {
    std::lock_guard lock(mutex_);
    return anonymous_.bytes;
}

bool WebSocketBudget::fitsLocked(const Account& account, std::size_t bytes) const {
    const std::size_t after = account.queued_ + bytes;
    std::size_t cap = account.cap_;
    if (account.anonymous_ && limits_.perAnonymousConnection > 0)
        cap = cap > 0 ? std::min(cap, limits_.perAnonymousConnection) : limits_.perAnonymousConnection;
    if (cap > 0 && after > cap) return false;
    // Within its bound a pool takes anything; beyond it, a connection keeps
    // its fair share, so the ones holding the most are the ones refused.
    const auto allows = [&](const Pool& pool, std::size_t limit) {
        // With a limit of 100, 90 bytes held by 4 connections and 20 more asked for, the share is
        // 100 / 4 = 25: a connection holding 0 gets them, one holding 10 would reach 30 and is
        // refused. The pool can thus exceed its bound.
        if (limit == 0 || pool.bytes + bytes <= limit) return true;
        return after <= limit / std::max<std::size_t>(pool.connections, 1);
    };
    return allows(total_, limits_.total) && allows(account.addressPool_, limits_.perAddress) &&
           (!account.anonymous_ || allows(anonymous_, limits_.anonymous));
}

void WebSocketBudget::chargeLocked(Account& account, std::ptrdiff_t bytes) {
    const auto apply = [bytes](std::size_t& value) {
        value = bytes >= 0 ? value + static_cast<std::size_t>(bytes)
                           : value - std::min(value, static_cast<std::size_t>(-bytes));
    };
    // These move together, so each pool's bytes stay the sum of what its accounts hold.
    apply(account.queued_);
    apply(total_.bytes);
    apply(account.addressPool_.bytes);
    if (account.anonymous_) apply(anonymous_.bytes);
}

WebSocketBudget::Account::~Account() {
    std::lock_guard lock(budget_.mutex_);
    budget_.chargeLocked(*this, -static_cast<std::ptrdiff_t>(queued_));
    --budget_.total_.connections;
    if (anonymous_) --budget_.anonymous_.connections;
    // Comes last, since erasing destroys the pool behind addressPool_.
    if (--addressPool_.connections == 0) budget_.byAddress_.erase(address_);
}

bool WebSocketBudget::Account::tryCharge(std::size_t bytes) {
    // Test and charge share one lock, so two threads cannot both claim the same room.
    std::lock_guard lock(budget_.mutex_);
    if (!budget_.fitsLocked(*this, bytes)) return false;
    budget_.chargeLocked(*this, static_cast<std::ptrdiff_t>(bytes));
    return true;
}

void WebSocketBudget::Account::release(std::size_t bytes) {
    std::lock_guard lock(budget_.mutex_);
    // Capped at what this account holds, so an excess release cannot free bytes charged by others.
    budget_.chargeLocked(*this, -static_cast<std::ptrdiff_t>(std::min(bytes, queued_)));
}

void WebSocketBudget::Account::setAnonymous(bool anonymous) {
    std::lock_guard lock(budget_.mutex_);
    if (anonymous == anonymous_) return;
    // Only the anonymous pool changes, and no limit is tested, so the move itself may take that
    // pool over its bound.
    if (anonymous) {
        ++budget_.anonymous_.connections;
        budget_.anonymous_.bytes += queued_;
    } else {
        --budget_.anonymous_.connections;
        budget_.anonymous_.bytes -= std::min(budget_.anonymous_.bytes, queued_);
    }
    anonymous_ = anonymous;
}

bool WebSocketBudget::Account::anonymous() const {
    std::lock_guard lock(budget_.mutex_);
    return anonymous_;
}

std::size_t WebSocketBudget::Account::queued() const {
    std::lock_guard lock(budget_.mutex_);
    return queued_;
}

}  // namespace arvane::web
