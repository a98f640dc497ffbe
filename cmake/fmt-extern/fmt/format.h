// Stands in front of the system's <fmt/format.h> (see cmake/Dependencies.cmake).
// fmt 9 declares its formatting engine, detail::vformat_to<char> and the
// integer and float writers below it, without an extern template, so every
// unit that formats (every unit with a log call) compiled and optimised its
// own copy: about three CPU-seconds a unit at -O2. The shared libfmt already
// exports that instantiation; declaring it extern here makes each unit call
// the library's copy instead.
#include_next <fmt/format.h>

#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
namespace fmt {
inline namespace v9 {
namespace detail {
extern template void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                      basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
}  // namespace detail
}  // namespace v9
}  // namespace fmt
#endif
