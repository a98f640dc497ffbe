#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace arvane::core {

// The file-tree operations report refusals as values: either the result or one
// error text, never both. Bad input never throws.
template <class T>
class TreeResult final {
public:
    TreeResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design

    static TreeResult failure(std::string error) {
        TreeResult r{std::in_place_index<1>, std::move(error)};
        return r;
    }
    // A failure caused by what was asked (a name the tree's rules refuse, a
    // malformed project), not by the disk: the caller's to correct.
    static TreeResult refusal(std::string error) {
        TreeResult r{std::in_place_index<1>, std::move(error)};
        r.refused_ = true;
        return r;
    }

    bool ok() const noexcept { return state_.index() == 0; }
    bool refused() const noexcept { return refused_; }
    explicit operator bool() const noexcept { return ok(); }

    const T& value() const& { return std::get<0>(state_); }
    T& value() & { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const std::string& error() const& { return std::get<1>(state_); }

private:
    template <std::size_t I, class U>
    TreeResult(std::in_place_index_t<I> tag, U&& v) : state_(tag, std::forward<U>(v)) {}

    std::variant<T, std::string> state_;
    bool refused_ = false;
};

// Result of an operation that yields nothing on success: empty means success,
// otherwise the error text.
using TreeError = std::optional<std::string>;

}  // namespace arvane::core
