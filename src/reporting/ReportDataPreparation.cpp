/*
 * Turns declared parameters and data sources into the typed JSON values and rows that a render
 * reads. coerceParameterValue is the centre: report parameters, query definitions and named
 * queries all pass their declared type, default text and supplied value through it.
 * runNamedQuerySource takes its parameters from the context, so the context must hold them before
 * it is called; it then runs on the default SQLite file or on a named connection. readTagSources
 * writes into the context instead of returning values. Refused SQL, refused parameters and
 * database failures leave as SourceFetchError, whose status tells bad input from an absent or
 * failing database.
 */
#include "reporting/ReportDataPreparation.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <SQLiteCpp/Database.h>
#include <spdlog/spdlog.h>

#include "core/base/Ascii.h"
#include "core/base/ValueJson.h"
#include "core/tags/TagManager.h"
#include "historian/DatabaseConnectionRegistry.h"
#include "historian/Historian.h"
#include "reporting/QueryExecutor.h"
#include "reporting/ReportContext.h"
#include "reporting/ReportDefinition.h"
#include "reporting/ReportTagReader.h"

namespace arvane::reporting {

using nlohmann::json;

namespace {

// The leading base-10 integer of a text, as strtoll reads it: leading white
// space and a sign allowed, the rest after the digits ignored ("25 rows" is
// 25). None when no digit is read or the value does not fit.
std::optional<std::int64_t> readInt64(const std::string& s) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // spoil a good reading. "9999999999999999999" ends in ERANGE and "abc" leaves `end` at the
    // start; both give none.
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (end == s.c_str() || errno == ERANGE) return std::nullopt;
    return v;
}

// The leading decimal number of a text, as strtod reads it ("7.5 kg" is 7.5).
std::optional<double> readDouble(const std::string& s) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    // Only overflow is refused: "1e999" sets ERANGE and yields infinity. An underflow such as
    // "1e-999" may set ERANGE too, but its tiny or zero result is kept. The text "inf" raises no
    // ERANGE and passes as infinity.
    if (end == s.c_str() || (errno == ERANGE && std::isinf(v))) return std::nullopt;
    return v;
}

// "true", "1" and "yes" in any letter case.
bool isTrueWord(const std::string& text) {
    const std::string word = core::lowerAscii(text);
    return word == "true" || word == "1" || word == "yes";
}

std::string leadingKeyword(std::string_view sql) {
    std::size_t i = 0;
    for (;;) {
        while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
        // substr throws for a start beyond the end but gives an empty view at the end itself; `i`
        // never passes sql.size(), so a text of nothing but comments leaves the loop normally.
        if (sql.substr(i, 2) == "--") {
            while (i < sql.size() && sql[i] != '\n') ++i;
        } else if (sql.substr(i, 2) == "/*") {
            const auto end = sql.find("*/", i + 2);
            // An unclosed block comment swallows the rest of the text, so there is no keyword to
            // report.
            if (end == std::string_view::npos) return {};
            i = end + 2;
        } else {
            break;
        }
    }
    std::string word;
    while (i < sql.size() && (std::isalpha(static_cast<unsigned char>(sql[i])) || sql[i] == '_')) word.push_back(sql[i++]);
    return core::upperAscii(word);
}

// The fallback covers a missing key only. A member that is not a string, or an `object` that is no
// JSON object, raises the JSON library's type error.
std::string stringMember(const json& object, const char* key, const char* fallback) {
    return object.value(key, std::string(fallback));
}

}  // namespace

json coerceParameterValue(const std::string& name, const std::string& type, const std::string& defaultText,
                          const json& supplied) {
    // The message opens a quote before the name, so `why` has to begin with the closing one:
    // "parameter 'n' not an integer". The lambda always throws, so no branch below runs on after
    // calling it.
    auto fail = [&](const char* why) { throw InvalidParameterError("parameter '" + name + why); };
    if (supplied.is_null()) {
        // An empty default text means there is no default, for strings as well, and the value
        // stays null.
        if (defaultText.empty()) return nullptr;
        if (type == "integer") {
            // A default that cannot be read is not refused but kept as text: for an integer, "25
            // rows" becomes 25 while "many" stays "many". Supplied text is treated more strictly
            // below.
            if (const auto v = readInt64(defaultText)) return *v;
            return defaultText;
        }
        if (type == "float" || type == "number") {
            if (const auto v = readDouble(defaultText)) return *v;
            return defaultText;
        }
        if (type == "boolean") return isTrueWord(defaultText);
        return defaultText;
    }
    if (type == "string" || type == "date" || type == "dateTime") {
        if (supplied.is_string()) return supplied;
        // dump() gives the number's JSON text, so 5 becomes "5".
        if (supplied.is_number()) return supplied.dump();
        if (supplied.is_boolean()) return supplied.get<bool>() ? "true" : "false";
        fail("' expected string-like value");
    }
    if (type == "integer") {
        if (supplied.is_number_integer()) return supplied;
        if (supplied.is_number_float()) {
            const double d = supplied.get<double>();
            // Converting a double outside the int64 range is undefined behaviour, so the test has
            // to come before the cast. The largest int64 is about 9.223e18, and the bound sits a
            // little below it.
            if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) fail("' not an integer");
            // The cast drops the fraction towards zero: 7.9 becomes 7 and -7.9 becomes -7.
            return static_cast<std::int64_t>(d);
        }
        if (supplied.is_string()) {
            if (const auto v = readInt64(supplied.get<std::string>())) return *v;
            fail("' not an integer");
        }
        fail("' expected integer");
    }
    if (type == "float" || type == "number") {
        if (supplied.is_number()) return supplied;
        if (supplied.is_string()) {
            if (const auto v = readDouble(supplied.get<std::string>())) return *v;
            fail("' not a number");
        }
        fail("' expected number");
    }
    if (type == "boolean") {
        if (supplied.is_boolean()) return supplied;
        if (supplied.is_number()) return supplied.get<double>() != 0;
        if (supplied.is_string()) {
            const std::string s = core::lowerAscii(supplied.get<std::string>());
            if (s == "true" || s == "1" || s == "yes") return true;
            // A supplied word must be on one of the two lists. A default text is looser: there,
            // whatever is not a true word counts as false.
            if (s == "false" || s == "0" || s == "no") return false;
            fail("' not a boolean");
        }
        fail("' expected boolean");
    }
    // Type names are compared exactly, so an unknown one, or "Integer" with a capital, ends here
    // and the value passes unconverted.
    return supplied;
}

json typeReportParameter(const std::string& name, const std::string& type, const std::string& defaultText,
                         const json& supplied) {
    // Only text takes this short way. Null still falls back on the default, and a number is still
    // true when it is not zero.
    if (type == "boolean" && supplied.is_string()) return isTrueWord(supplied.get<std::string>());
    return coerceParameterValue(name, type, defaultText, supplied);
}

std::string parameterSummary(const std::vector<ReportParameter>& declared, const json& supplied) {
    json summary = json::object();
    for (const auto& p : declared) {
        const auto given = supplied.is_object() ? supplied.find(p.name) : supplied.end();
        const bool present = supplied.is_object() && given != supplied.end();
        // The type is lowered before the comparison, so "Password" is hidden as well.
        const std::string type = core::lowerAscii(p.type);
        if (type == "password" || type == "secret") {
            // An explicit null counts as not given, so the summary does not claim that a secret
            // was sent.
            if (present && !given->is_null()) summary[p.name] = "<redacted>";
            continue;
        }
        summary[p.name] = present ? *given : json();
    }
    // By default dump() throws on text that is not valid UTF-8; with the replace handler such
    // bytes become the replacement character and the summary is still produced.
    return summary.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::unordered_map<std::string, json> buildParameterValues(const json& definition, const json& supplied) {
    std::unordered_map<std::string, json> values;
    if (!definition.is_object()) return values;
    const auto list = definition.find("parameters");
    if (list == definition.end() || !list->is_array()) return values;
    for (const auto& entry : *list) {
        const std::string name = entry.value("name", std::string());
        if (name.empty()) continue;
        const std::string type = entry.value("type", std::string("string"));
        const std::string defaultText = entry.value("defaultValue", std::string());
        const auto given = supplied.is_object() ? supplied.find(name) : supplied.end();
        // An absent value is passed as null, which selects the default. When two declarations
        // share a name, the later one wins.
        values[name] = coerceParameterValue(name, type, defaultText,
                                            supplied.is_object() && given != supplied.end() ? *given : json());
    }
    return values;
}

void readTagSources(const ReportData& report, ReportContext& context, const IReportTagReader* reader) {
    if (reader == nullptr) return;
    for (const auto& ds : report.dataSources) {
        if (ds.type != "tag" || ds.definition.empty()) continue;
        const auto sample = reader->read(ds.definition);
        // Skipping leaves whatever the context already holds for this tag as it was; no null is
        // written over it.
        if (!sample || sample->quality == core::TagQuality::Bad) continue;
        json value = core::tagValueToJson(sample->value);
        // A report prints NaN and the infinities ("nan", "inf"), which JSON
        // text has no room for, so here they stay numbers.
        if (value.is_null())
            value = sample->value.index() == 3 ? static_cast<double>(std::get<float>(sample->value))
                                               : std::get<double>(sample->value);
        // The value is stored under the tag path in `definition`, not under the data source's id
        // or name.
        context.setTagValue(ds.definition, std::move(value));
    }
}

std::unordered_map<std::string, json> buildNamedQueryParams(const json& namedQuery, const ReportContext& context) {
    std::unordered_map<std::string, json> params;
    if (!namedQuery.is_object()) return params;
    const auto it = namedQuery.find("parameters");
    if (it == namedQuery.end() || !it->is_array()) return params;
    for (const auto& entry : *it) {
        const std::string name = stringMember(entry, "name", "");
        if (name.empty()) continue;
        const std::string type = stringMember(entry, "type", "string");
        const std::string defaultText = stringMember(entry, "defaultValue", "");
        // A name the context does not know as a parameter becomes null, so the declared default
        // applies.
        const json supplied = context.hasParameter(name) ? context.findValue(name) : json();
        try {
            params[name] = coerceParameterValue(name, type, defaultText, supplied);
        } catch (const InvalidParameterError& e) {
            // A value that does not fit its type becomes an Invalid status. Type errors from a
            // malformed declaration arise before this try block and pass through unchanged.
            throw SourceFetchError(RunStatus::Invalid, std::string("Named query parameter coercion failed: ") + e.what());
        }
    }
    return params;
}

std::vector<json> runNamedQuerySource(const std::string& sourceName, const json& namedQuery, const ReportContext& context,
                                      const ReportSourceServices& services) {
    const std::string name = stringMember(namedQuery, "name", "");
    const std::string database = stringMember(namedQuery, "database", "default");
    const std::string sql = stringMember(namedQuery, "sql", "");
    if (sql.empty()) throw SourceFetchError(RunStatus::Invalid, "Named query '" + name + "' has no SQL");
    // Parameters are typed before a connection is chosen, so a bad value is reported even when no
    // database is available.
    auto params = buildNamedQueryParams(namedQuery, context);

    if (database.empty() || database == "default") {
        std::error_code ec;
        // With the error_code overload, a path that cannot be examined counts as a missing file
        // instead of throwing.
        if (services.historianDbPath.empty() || !std::filesystem::exists(services.historianDbPath, ec)) {
            throw SourceFetchError(RunStatus::Unsupported, "Named query execution is unavailable: no SQLite database configured for the "
                                        "default historian connection");
        }
        try {
            // `params` is moved away here. That is allowed because this branch ends in a return or
            // a throw, so the code for named connections never sees the emptied map.
            QueryRequest request{sql, std::move(params), kReportRowCap};
            const auto db = openReadOnlyDatabase(services.historianDbPath, 0);
            return QueryExecutor(*db).execute(request);
        } catch (const InvalidQueryError& e) {
            throw SourceFetchError(RunStatus::Invalid, std::string("Named query execution failed: ") + e.what());
        } catch (const std::exception& e) {
            // The database's own text goes to the log only; the caller gets a fixed message. A
            // refused query, caught above, does pass its reason on.
            spdlog::error("[ReportRenderCore] Named query '{}' execution error: {}", sourceName, e.what());
            throw SourceFetchError(RunStatus::Failed, "Named query execution failed");
        }
    }

    historian::DatabaseConnectionRegistry* registry =
        services.historian != nullptr ? services.historian->registry() : nullptr;
    if (registry == nullptr) throw SourceFetchError(RunStatus::Unsupported, "Historian registry is unavailable");
    if (registry->backendType(database).empty()) throw SourceFetchError(RunStatus::NotFound, "Unknown database connection: " + database);
    // On this path the statement is checked here by its first keyword. WITH is let in because a
    // query may open with common table expressions.
    const std::string keyword = leadingKeyword(sql);
    if (keyword != "SELECT" && keyword != "WITH") throw SourceFetchError(RunStatus::Invalid, "Named query must be a SELECT statement");
    std::vector<historian::JsonRow> result;
    try {
        historian::SqlParams sqlParams;
        for (auto& [k, v] : params) sqlParams[k] = v;
        result = registry->runQuery(database, sql, sqlParams);
    } catch (const std::exception& e) {
        spdlog::error("[ReportRenderCore] Named query '{}' failed on connection '{}': {}", sourceName, database, e.what());
        throw SourceFetchError(RunStatus::Failed, "Query failed on connection '" + database + "': " + e.what());
    }
    std::vector<json> rows;
    // runQuery is given no row limit, so the cap is applied to its result: rows after the first
    // kReportRowCap are dropped without an error.
    const std::size_t keep = std::min<std::size_t>(result.size(), kReportRowCap);
    rows.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) {
        json row = json::object();
        // The values are moved out of `result`, which is not read again.
        for (auto& [k, v] : result[i]) row[k] = std::move(v);
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace arvane::reporting
