/*
 * Keeps the names of expressions in a map keyed by their lower-case spelling, which is what makes
 * lookups ignore case. The public add methods check the value and fill an Entry, then pass through
 * the private add, which alone checks the name and inserts. Pointers to variables and contexts are
 * stored as given, so their targets must outlive any use through the table.
 */
#include "core/expression/SymbolTable.h"

#include <array>
#include <limits>

#include "core/base/Ascii.h"
#include "core/expression/Builtins.h"

namespace arvane::core::expression {

namespace {

constexpr std::array<std::string_view, 10> kKeywords = {"and", "or", "not", "xor", "true",
                                                        "false", "if", "like", "ilike", "in"};

bool isLetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

bool SymbolTable::isValidName(std::string_view name) noexcept {
    if (name.empty() || !isLetter(name.front())) return false;
    for (const char c : name)
        if (!isLetter(c) && !isDigit(c)) return false;
    return true;
}

bool SymbolTable::isReserved(std::string_view name) {
    const std::string lower = core::lowerAscii(name);
    for (const auto keyword : kKeywords)
        if (lower == keyword) return true;
    return findBuiltin(lower) != nullptr;
}

bool SymbolTable::add(std::string_view name, const Entry& entry) {
    if (!isValidName(name) || isReserved(name)) return false;
    // emplace keeps an existing entry, so "Rate" after "rate" returns false and the first one
    // stays.
    return entries_.emplace(core::lowerAscii(name), entry).second;
}

bool SymbolTable::addVariable(std::string_view name, const double* storage) {
    if (storage == nullptr) return false;
    Entry e;
    e.kind = Kind::Variable;
    e.variable = storage;
    return add(name, e);
}

bool SymbolTable::addConstant(std::string_view name, double value) {
    Entry e;
    e.kind = Kind::Constant;
    e.constant = value;
    return add(name, e);
}

bool SymbolTable::addFunction(std::string_view name, const FunctionEntry& entry) {
    // A negative maxArgs lifts the upper limit: 2 to -1 is accepted, 2 to 1 refused.
    if (entry.fn == nullptr || entry.minArgs < 0 || (entry.maxArgs >= 0 && entry.maxArgs < entry.minArgs))
        return false;
    Entry e;
    e.kind = Kind::Function;
    e.function = entry;
    return add(name, e);
}

bool SymbolTable::addFunction(std::string_view name, int arity, NativeFunction fn, void* context, bool pure) {
    // A negative arity is refused through the minArgs check.
    return addFunction(name, FunctionEntry{fn, context, arity, arity, pure});
}

bool SymbolTable::addStandardConstants() {
    // Constants added before a refusal stay in the table.
    return addConstant("pi", 3.141592653589793) && addConstant("epsilon", 1e-10) &&
           addConstant("inf", std::numeric_limits<double>::infinity());
}

// Later additions do not move map elements, so a returned pointer survives them.
const SymbolTable::Entry* SymbolTable::find(std::string_view name) const {
    const auto it = entries_.find(core::lowerAscii(name));
    return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace arvane::core::expression
