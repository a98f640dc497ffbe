// Named-query SQL: one read-only SELECT (or WITH ... SELECT), declared
// parameters, and a query plan from the historian database.
#include "ai/validation/Validator.h"

#include "core/base/Utf8.h"
#include "reporting/QueryExecutor.h"

namespace arvane::ai::validation {

namespace {

// Decides whether a named query may be proposed: its first keyword must be SELECT or WITH, and the
// query runner's own statement rules must accept it. Parameter names are then compared with the
// declared ones, and a probe, if there is one, asks the database for a query plan. A broken rule
// or a refused plan is an error, while an undeclared parameter or a check that could not be made
// is a warning.
bool whiteByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool keywordByte(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

// Where the first keyword starts, past white space and comments; npos when
// the text holds none (only comments, or a block comment never closed).
std::size_t firstKeywordAt(const std::string& sql) {
    // For "-- x", a newline and "SELECT", the comment branch moves i to the newline at 4, the
    // white space branch steps over it, and 5 is returned.
    std::size_t i = 0;
    while (i < sql.size()) {
        if (whiteByte(sql[i])) {
            ++i;
        } else if (sql.compare(i, 2, "--") == 0) {
            const std::size_t end = sql.find('\n', i + 2);
            if (end == std::string::npos) return std::string::npos;
            i = end;
        } else if (sql.compare(i, 2, "/*") == 0) {
            const std::size_t end = sql.find("*/", i + 2);
            if (end == std::string::npos) return std::string::npos;
            i = end + 2;
        } else {
            return i;
        }
    }
    return std::string::npos;
}

// Returns the word in upper case, so "select" compares equal to SELECT. It is empty for npos or
// when another character comes first, so a query that opens with a parenthesis is refused.
std::string keywordAt(const std::string& sql, std::size_t at) {
    std::string word;
    if (at == std::string::npos) return word;
    for (std::size_t i = at; i < sql.size() && keywordByte(sql[i]); ++i)
        word += static_cast<char>(sql[i] >= 'a' && sql[i] <= 'z' ? sql[i] - 'a' + 'A' : sql[i]);
    return word;
}

}  // namespace

ValidationResult Validator::validateSql(const std::string& sql, const std::string& database,
                                        const std::optional<std::set<std::string>>& declared) const {
    ValidationResult result;
    if (sql.size() > kMaxSqlBytes) {
        result.addError("The SQL is over 64 KB.");
        return result;
    }
    if (!core::isValidUtf8(sql)) {
        result.addError("The SQL is not valid UTF-8 text.");
        return result;
    }
    const std::size_t at = firstKeywordAt(sql);
    const std::string keyword = keywordAt(sql, at);
    if (keyword != "SELECT" && keyword != "WITH") {
        result.addError(
            "Only a single read-only SELECT (or WITH ... SELECT) statement is allowed. Vyra never proposes statements "
            "that change data or the schema.");
        return result;
    }
    // The named-query runner's own rules, which want SELECT first: a WITH
    // query is judged as the SELECT it ends in, its blocked words included.
    std::string judged = sql;
    // Four is the length of WITH. Just the copy is changed: the parameter check and the probe
    // below still get the original SQL.
    if (keyword == "WITH") judged.replace(at, 4, "SELECT");
    try {
        reporting::QueryExecutor::checkStatement(judged);
    } catch (const reporting::InvalidQueryError& e) {
        std::string text = e.what();
        // The prefix is 15 bytes long, so the size test asks for at least that many before it is
        // cut off.
        if (text.size() > 14 && text.rfind("QueryExecutor: ", 0) == 0) text.erase(0, 15);
        result.addError("The SQL is not allowed: " + text + ".");
        return result;
    }
    // No set at all skips this check, whereas an empty set means that nothing is declared and
    // every parameter used is warned about.
    if (declared) {
        for (const auto& name : reporting::QueryExecutor::parameterNames(sql))
            if (declared->count(name) == 0)
                result.addWarning("The SQL uses :" + name + " but the query does not declare a parameter named '" + name +
                                  "'.");
    }
    const Hooks hooks = snapshotHooks();
    if (!hooks.explainProbe) {
        result.addWarning("The SQL was not checked against the database: no probe is available.");
        return result;
    }
    ExplainProbeResult answer;
    // A standard exception from the probe becomes an answer carrying its text, so it does not
    // leave this method.
    try {
        answer = hooks.explainProbe(database, sql);
    } catch (const std::exception& e) {
        answer = ExplainProbeResult{false, true, e.what()};
    }
    // This must come before the test of 'ok', which counts just when the database was really
    // asked.
    if (!answer.probed) {
        result.addWarning(!answer.message.empty()
                              ? answer.message
                              : "The SQL was not checked against the database (" +
                                    (database.empty() ? std::string("default") : database) +
                                    "): only the historian database can be probed.");
        return result;
    }
    if (!answer.ok) result.addError("The database refused the query plan: " + answer.message);
    return result;
}

}  // namespace arvane::ai::validation
