/*
 * The store and raw SQL calls on a refused connection end in one throw that carries the start-up
 * reason, so the caller sees a failure.
 */
#include "historian/RefusedBackend.h"

#include <stdexcept>

namespace arvane::historian {

RefusedBackend::RefusedBackend(std::string backendType, std::string reason)
    : type_(std::move(backendType)), reason_(std::move(reason)) {}

// Being [[noreturn]] lets the value-returning callers below end without a return statement.
void RefusedBackend::refuse() const { throw std::runtime_error("history connection refused at start-up: " + reason_); }

void RefusedBackend::store(std::span<const HistoryRecord>) { refuse(); }

std::vector<TextRow> RefusedBackend::runQuery(const std::string&) { refuse(); }

std::vector<JsonRow> RefusedBackend::runQuery(const std::string&, const SqlParams&) { refuse(); }

std::int32_t RefusedBackend::runNonQuery(const std::string&) { refuse(); }

std::int32_t RefusedBackend::runNonQuery(const std::string&, const SqlParams&) { refuse(); }

}  // namespace arvane::historian
