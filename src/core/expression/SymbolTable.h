#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace arvane::core::expression {

// A function callable from expressions. `args` holds `count` values; `context`
// is the pointer given at registration.
using NativeFunction = double (*)(void* context, const double* args, std::size_t count);

struct FunctionEntry {
    NativeFunction fn = nullptr;
    void* context = nullptr;
    int minArgs = 0;
    int maxArgs = 0;    // -1: any number from minArgs up
    bool pure = true;   // a call with constant arguments is computed once, at compile time
};

// The names an expression may use besides the built-in functions: variables
// bound to caller storage, named constants and functions. Names are matched
// without regard to case.
class SymbolTable final {
public:
    enum class Kind { Variable, Constant, Function };
    struct Entry {
        Kind kind = Kind::Constant;
        const double* variable = nullptr;
        double constant = 0.0;
        FunctionEntry function;
    };

    // Each returns false, changing nothing, for an invalid, reserved or
    // already present name.
    bool addVariable(std::string_view name, const double* storage);
    bool addConstant(std::string_view name, double value);
    bool addFunction(std::string_view name, int arity, NativeFunction fn, void* context = nullptr, bool pure = true);
    bool addFunction(std::string_view name, const FunctionEntry& entry);
    // pi, epsilon (1e-10) and inf, in that order, stopping at the first refusal.
    bool addStandardConstants();

    const Entry* find(std::string_view name) const;
    std::size_t size() const noexcept { return entries_.size(); }

    // Letters, digits and '_', not starting with a digit.
    static bool isValidName(std::string_view name) noexcept;
    // Keywords and built-in function names.
    static bool isReserved(std::string_view name);

private:
    bool add(std::string_view name, const Entry& entry);
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace arvane::core::expression
