#pragma once
// Date tokens in the parameter values and file paths of scheduled runs:
// {now}, {today}, {weekStart}, {monthStart} and {yearStart}, as wall-clock
// texts in one time zone (the schedule's), so that a window built from them
// and read back in the same zone covers the schedule's day.

#include <chrono>
#include <string>
#include <string_view>

namespace arvane::reporting::DynamicParamResolver {

// `zone` is a time zone database name; empty means UTC. An unknown zone
// leaves the text unchanged (logged).
std::string resolve(std::string_view value, std::chrono::system_clock::time_point moment, std::string_view zone);

}  // namespace arvane::reporting::DynamicParamResolver
