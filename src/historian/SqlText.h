#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace arvane::historian {

using SqlParams = std::map<std::string, nlohmann::json>;

// The first keyword of a statement, upper-cased, after white space and
// comments; empty when the text holds no keyword first (a parenthesis, a
// digit, an unclosed comment).
std::string stripLeadingSqlComments(std::string_view sql);

struct BoundSql {
    std::string text;
    std::vector<nlohmann::json> values;  // in placeholder order
};

// Rewrites ":name" parameters into "?" (or "$1", "$2", ... when `numbered`),
// leaving quoted text, comments and "::" casts alone. Throws
// std::runtime_error for a name the map lacks.
BoundSql bindNamedParameters(std::string_view sql, const SqlParams& params, bool numbered);

}  // namespace arvane::historian
