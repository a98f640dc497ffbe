#include "expressions/CustomFunctions.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/base/Clock.h"
#include "core/expression/SymbolTable.h"

namespace arvane::expressions {

namespace {

// Truncation toward zero; NaN and out-of-range values give the lowest value,
// as the processor's own conversion does.
std::int64_t toInt64(double v) noexcept {
    if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

std::int32_t toInt32(double v) noexcept {
    if (!(v > -2147483649.0 && v < 2147483648.0)) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

double clampVal(void*, const double* a, std::size_t) {
    const double m = a[0] < a[2] ? a[0] : a[2];
    return m > a[1] ? m : a[1];
}

double roundDec(void*, const double* a, std::size_t) {
    const double f = std::pow(10.0, static_cast<double>(toInt32(a[1])));
    return std::round(a[0] * f) / f;
}

double coalesce(void*, const double* a, std::size_t) { return std::isnan(a[0]) ? a[1] : a[0]; }

double bitAnd(void*, const double* a, std::size_t) { return static_cast<double>(toInt64(a[0]) & toInt64(a[1])); }
double bitOr(void*, const double* a, std::size_t) { return static_cast<double>(toInt64(a[0]) | toInt64(a[1])); }
double bitXor(void*, const double* a, std::size_t) { return static_cast<double>(toInt64(a[0]) ^ toInt64(a[1])); }
double bitNot(void*, const double* a, std::size_t) { return static_cast<double>(~toInt64(a[0])); }

double bitShift(void*, const double* a, std::size_t) {
    const std::int32_t k = toInt32(a[1]);
    if (k == 0) return a[0];
    const std::int64_t v = toInt64(a[0]);
    if (k > 0) {
        const auto bits = static_cast<std::uint64_t>(v) << (static_cast<std::uint32_t>(k) % 64);
        return static_cast<double>(static_cast<std::int64_t>(bits));
    }
    const std::uint32_t by = static_cast<std::uint32_t>(-static_cast<std::int64_t>(k)) % 64;
    return static_cast<double>(v >> by);  // arithmetic: the sign bit is copied in
}

double now(void*, const double*, std::size_t) { return static_cast<double>(core::wallClockNow() / 1'000'000); }

double toInt(void*, const double* a, std::size_t) { return static_cast<double>(toInt64(a[0])); }

}  // namespace

void registerCustomFunctions(core::expression::SymbolTable& table) {
    table.addFunction("clampVal", 3, clampVal);
    table.addFunction("roundDec", 2, roundDec);
    table.addFunction("coalesce", 2, coalesce);
    table.addFunction("bitAnd", 2, bitAnd);
    table.addFunction("bitOr", 2, bitOr);
    table.addFunction("bitXor", 2, bitXor);
    table.addFunction("bitNot", 1, bitNot);
    table.addFunction("bitShift", 2, bitShift);
    table.addFunction("now", 0, now, nullptr, false);
    table.addFunction("toInt", 1, toInt);
    table.addStandardConstants();
}

}  // namespace arvane::expressions
