#pragma once
// Date tokens in the parameter values of scheduled runs: {now}, {today},
// {weekStart}, {monthStart} and {yearStart}, in the server's local time.

#include <chrono>
#include <string>
#include <string_view>

namespace arvane::reporting::DynamicParamResolver {

std::string resolve(std::string_view value, std::chrono::system_clock::time_point moment);

}  // namespace arvane::reporting::DynamicParamResolver
