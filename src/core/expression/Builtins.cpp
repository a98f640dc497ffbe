/*
 * Supplies the expression language's own numeric functions, each in the calling form (context,
 * arguments, count) that the parser stores in a call node. The table is built once, on the first
 * lookup, and records the accepted argument counts next to each function. The parser checks those
 * counts before it builds a call, which is why the functions index their arguments without
 * checking. All entries are marked pure, so the compiler may run them while folding.
 */
#include "core/expression/Builtins.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

namespace arvane::core::expression {

namespace {

using Fn1 = double (*)(double);

// Wraps a plain double function in the common calling form. The function is a template argument,
// so each instantiation has its own address to store in the table.
template <Fn1 F>
double unary(void*, const double* a, std::size_t) {
    return F(a[0]);
}

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
double roundHalfAway(double x) { return std::round(x); }
// The result keeps the sign of x: -1.25 gives -0.25.
double frac(double x) { return x - std::trunc(x); }
// Both comparisons are false for NaN, which therefore gives 0.
double sgn(double x) { return x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0); }
double cot(double x) { return 1.0 / std::tan(x); }
double sec(double x) { return 1.0 / std::cos(x); }
double csc(double x) { return 1.0 / std::sin(x); }
double deg2rad(double x) { return x * (3.141592653589793 / 180.0); }
double rad2deg(double x) { return x * (180.0 / 3.141592653589793); }
double fabsd(double x) { return std::fabs(x); }

// Starting from a[0] relies on the table's minimum of one argument.
double fmin(void*, const double* a, std::size_t n) {
    double m = a[0];
    for (std::size_t i = 1; i < n; ++i) m = std::min(m, a[i]);
    return m;
}
double fmax(void*, const double* a, std::size_t n) {
    double m = a[0];
    for (std::size_t i = 1; i < n; ++i) m = std::max(m, a[i]);
    return m;
}
double fsum(void*, const double* a, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += a[i];
    return s;
}
// n is at least 1 by the table entry, so the count is never a zero divisor.
double favg(void* c, const double* a, std::size_t n) { return fsum(c, a, n) / static_cast<double>(n); }
// The digit count is truncated first: roundn(3.14159, 2.9) uses f = 100, rounds 314.159 to 314 and
// gives 3.14. A negative count rounds left of the decimal point, so roundn(1234, -2) gives about
// 1200.
double roundn(void*, const double* a, std::size_t) {
    const double f = std::pow(10.0, std::trunc(a[1]));
    return std::round(a[0] * f) / f;
}
// The second argument is the base: logn(8, 2) is about 3.
double logn(void*, const double* a, std::size_t) { return std::log(a[0]) / std::log(a[1]); }
double root(void*, const double* a, std::size_t) { return std::pow(a[0], 1.0 / a[1]); }
double hypot2(void*, const double* a, std::size_t) { return std::hypot(a[0], a[1]); }
// The argument order is that of std::atan2: y first, then x.
double atan2f(void*, const double* a, std::size_t) { return std::atan2(a[0], a[1]); }
double powf2(void*, const double* a, std::size_t) { return std::pow(a[0], a[1]); }
// clamp(lo, x, hi) and inrange(lo, x, hi): the bounds first, as in most
// industrial expression dialects.
double clamp3(void*, const double* a, std::size_t) { return a[1] < a[0] ? a[0] : (a[1] > a[2] ? a[2] : a[1]); }
// Both bounds count as inside, so inrange(0, 10, 10) gives 1.
double inrange3(void*, const double* a, std::size_t) { return a[0] <= a[1] && a[1] <= a[2] ? 1.0 : 0.0; }

const std::unordered_map<std::string, FunctionEntry>& table() {
    static const std::unordered_map<std::string, FunctionEntry> t = [] {
        std::unordered_map<std::string, FunctionEntry> m;
        auto one = [&m](const char* name, NativeFunction f) { m[name] = FunctionEntry{f, nullptr, 1, 1, true}; };
        auto two = [&m](const char* name, NativeFunction f) { m[name] = FunctionEntry{f, nullptr, 2, 2, true}; };
        auto three = [&m](const char* name, NativeFunction f) { m[name] = FunctionEntry{f, nullptr, 3, 3, true}; };
        // A maximum of -1 means no upper limit, while the minimum of 1 is what fmin, fmax and favg
        // depend on.
        auto many = [&m](const char* name, NativeFunction f) { m[name] = FunctionEntry{f, nullptr, 1, -1, true}; };
        one("abs", unary<fabsd>);
        one("round", unary<roundHalfAway>);
        // std::floor and its kin are overloaded for several floating types; the cast picks the
        // double version, without which the template argument would be ambiguous.
        one("floor", unary<static_cast<Fn1>(std::floor)>);
        one("ceil", unary<static_cast<Fn1>(std::ceil)>);
        one("trunc", unary<static_cast<Fn1>(std::trunc)>);
        one("frac", unary<frac>);
        one("sqrt", unary<static_cast<Fn1>(std::sqrt)>);
        one("exp", unary<static_cast<Fn1>(std::exp)>);
        one("log", unary<static_cast<Fn1>(std::log)>);
        one("log10", unary<static_cast<Fn1>(std::log10)>);
        one("log2", unary<static_cast<Fn1>(std::log2)>);
        one("sgn", unary<sgn>);
        one("sin", unary<static_cast<Fn1>(std::sin)>);
        one("cos", unary<static_cast<Fn1>(std::cos)>);
        one("tan", unary<static_cast<Fn1>(std::tan)>);
        one("asin", unary<static_cast<Fn1>(std::asin)>);
        one("acos", unary<static_cast<Fn1>(std::acos)>);
        one("atan", unary<static_cast<Fn1>(std::atan)>);
        one("sinh", unary<static_cast<Fn1>(std::sinh)>);
        one("cosh", unary<static_cast<Fn1>(std::cosh)>);
        one("tanh", unary<static_cast<Fn1>(std::tanh)>);
        one("asinh", unary<static_cast<Fn1>(std::asinh)>);
        one("acosh", unary<static_cast<Fn1>(std::acosh)>);
        one("atanh", unary<static_cast<Fn1>(std::atanh)>);
        one("cot", unary<cot>);
        one("sec", unary<sec>);
        one("csc", unary<csc>);
        one("deg2rad", unary<deg2rad>);
        one("rad2deg", unary<rad2deg>);
        one("erf", unary<static_cast<Fn1>(std::erf)>);
        one("erfc", unary<static_cast<Fn1>(std::erfc)>);
        two("roundn", roundn);
        two("logn", logn);
        two("root", root);
        two("hypot", hypot2);
        two("atan2", atan2f);
        two("pow", powf2);
        three("clamp", clamp3);
        three("inrange", inrange3);
        many("min", fmin);
        many("max", fmax);
        many("sum", fsum);
        many("avg", favg);
        return m;
    }();
    return t;
}

}  // namespace

// The returned pointer leads into a static map that is not changed after it is built, so it stays
// valid while the program runs.
const FunctionEntry* findBuiltin(std::string_view lowerName) {
    const auto& t = table();
    const auto it = t.find(std::string(lowerName));
    return it == t.end() ? nullptr : &it->second;
}

bool nearlyEqual(double a, double b) noexcept {
    // Needed for equal infinities, whose difference is NaN and would fail the test below.
    if (a == b) return true;
    // A scale of at least 1 makes the tolerance absolute near zero: 0 and 5e-11 count as equal,
    // while around 1e6 the allowed gap is 1e-4.
    const double scale = std::max(1.0, std::max(std::fabs(a), std::fabs(b)));
    return std::fabs(a - b) <= scale * 1e-10;
}

}  // namespace arvane::core::expression
