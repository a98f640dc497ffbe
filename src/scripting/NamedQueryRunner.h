#pragma once
// Named queries for scripts: the typed parameter map of a stored query and a
// read-only run of it on the default SQLite history database.

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "historian/SqlText.h"

namespace arvane::scripting {

class InvalidQueryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The values of the definition's "parameters" list (name, type, defaultValue)
// from `supplied` (an object or null), each converted to its declared type.
// Throws InvalidQueryError for a missing or unconvertible value.
historian::SqlParams buildParameterValues(const nlohmann::json& definition, const nlohmann::json& supplied);

// Runs one statement that the database itself deems read-only, on a
// read-only connection, returning at most `rowCap` rows (blobs as base64).
// Throws InvalidQueryError for a refused statement, std::runtime_error for
// database errors, historian::StatementDeadlineExceeded when the thread's
// statement deadline passed first.
std::vector<nlohmann::json> runReadOnlyQuery(const std::filesystem::path& database, const std::string& sql,
                                             const historian::SqlParams& params, std::size_t rowCap);

}  // namespace arvane::scripting
