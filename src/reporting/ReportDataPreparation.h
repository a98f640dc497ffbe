#pragma once
// Fills a render's context before it is rendered: the current values of the
// report's tag sources and the rows of its named-query sources, on the
// default historian database (read-only, through QueryExecutor) or on a named
// history connection (read-only transactions on the server).

#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "reporting/RunStatus.h"

#include <nlohmann/json.hpp>

namespace arvane::core {
class TagManager;
}
namespace arvane::historian {
class Historian;
}

namespace arvane::reporting {

class IReportTagReader;
struct ReportData;
struct ReportParameter;
class ReportContext;

class SourceFetchError : public std::runtime_error {
public:
    SourceFetchError(RunStatus status, const std::string& message) : std::runtime_error(message), status_(status) {}
    RunStatus status() const noexcept { return status_; }

private:
    RunStatus status_;
};

class InvalidParameterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ReportSourceServices {
    core::TagManager* tagManager = nullptr;
    historian::Historian* historian = nullptr;
    std::string historianDbPath;  // the default connection's SQLite file; empty when none
};

// A declared parameter's value converted to its type ("string", "integer",
// "float"/"number", "boolean", "date", "dateTime"); null `supplied` uses the
// default text. Throws InvalidParameterError.
nlohmann::json coerceParameterValue(const std::string& name, const std::string& type, const std::string& defaultText,
                                    const nlohmann::json& supplied);

// A report parameter's value typed as a named query's would be, except that
// any text given to a boolean is a word, never refused: "true", "1" and
// "yes" in any case are true, every other text false.
nlohmann::json typeReportParameter(const std::string& name, const std::string& type, const std::string& defaultText,
                                   const nlohmann::json& supplied);

// The request's own parameter values, one member per declared parameter
// (null when absent), as compact JSON text; a password or secret shows as
// "<redacted>" when given and is left out when not.
std::string parameterSummary(const std::vector<ReportParameter>& declared, const nlohmann::json& supplied);

// The typed value of every declared parameter of a named-query definition,
// from `supplied` (an object by parameter name; anything else supplies
// nothing), defaults applied. Throws InvalidParameterError, and the JSON
// library's type error for a malformed declaration.
std::unordered_map<std::string, nlohmann::json> buildParameterValues(const nlohmann::json& definition,
                                                                     const nlohmann::json& supplied);

// The current values of the report's tag sources, as `reader` may read them;
// a tag it may not read, or with a bad value, is left out. No reader: every
// tag source is left out.
void readTagSources(const ReportData& report, ReportContext& context, const IReportTagReader* reader);
std::unordered_map<std::string, nlohmann::json> buildNamedQueryParams(const nlohmann::json& namedQuery,
                                                                       const ReportContext& context);
// Throws SourceFetchError with its status for every refusal.
std::vector<nlohmann::json> runNamedQuerySource(const std::string& sourceName, const nlohmann::json& namedQuery,
                                                const ReportContext& context, const ReportSourceServices& services);

}  // namespace arvane::reporting
