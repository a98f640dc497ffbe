// A whole project file, checked by its place in the project tree: screens,
// project scripts and named queries get their own rules.
#include "ai/validation/Validator.h"

#include "core/base/Utf8.h"

namespace arvane::ai::validation {

namespace {

// Picks the checks for a project file from its path and extension, after size, encoding and JSON
// parsing have passed. Screens and project scripts go to their own validators. Named queries have
// their fields checked here before the SQL goes on to the SQL validator. Results from those
// validators are merged into the one returned, and other files get just the general checks.
bool endsWith(const std::string& text, std::string_view tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The folder below projects/<project>/ a file sits in, or "".
std::string areaOf(const std::string& path) {
    // The path is split at each slash and needs at least four segments.
    // "projects/demo/screens/a.json" gives "screens", while "projects/demo/screens" has three
    // segments and gives "".
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        segments.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return segments.size() > 3 && segments[0] == "projects" ? segments[2] : std::string();
}

// Parses the text a second time, now with exceptions on, because the first parse merely reports
// failure and the exception carries the byte offset needed for a line and column.
void addJsonError(const std::string& content, ValidationResult& result) {
    try {
        const nlohmann::json again = nlohmann::json::parse(content);
        (void)again;
        result.addError("The file is not valid JSON.");
    } catch (const nlohmann::json::parse_error& e) {
        // The parser counts the byte it stopped at from 1.
        const std::size_t at = e.byte > 0 ? e.byte - 1 : 0;
        const auto [line, column] = placeOf(content, at);
        result.addError(std::string("The file is not valid JSON: ") + e.what(), line, column);
    }
}

}  // namespace

ValidationResult Validator::validateFile(const std::string& path, const std::string& content) const {
    ValidationResult result;
    if (content.size() > kMaxFileBytes) {
        result.addError("The file is over 1 MB.");
        return result;
    }
    if (!core::isValidUtf8(content)) {
        result.addError("The file is not valid UTF-8 text.");
        return result;
    }
    const std::string area = areaOf(path);
    const bool jsonFile = path.size() > 4 && endsWith(path, ".json");
    const bool pythonFile = path.size() > 2 && endsWith(path, ".py");
    nlohmann::json document;
    if (jsonFile) {
        // The arguments mean no callback, no exceptions and no comments allowed, so bad input
        // yields a discarded value instead of a throw.
        document = nlohmann::json::parse(content, nullptr, false, false);
        if (document.is_discarded()) {
            addJsonError(content, result);
            return result;
        }
        // The depth limit comes before the area rules, so it holds for JSON files in every area.
        if (nestedDeeperThan(document, kMaxDocumentDepth)) {
            result.addError("The file nests JSON deeper than " + std::to_string(kMaxDocumentDepth) + " levels.");
            return result;
        }
    }
    if (area == "screens" && jsonFile) {
        result.merge(validateScreenDocument(document));
        return result;
    }
    if (area == "projectScripts" && pythonFile) {
        result.merge(validateScript(content, ScriptShape::Module));
        return result;
    }
    if (area == "namedQueries") {
        // Other file types in this folder have no rules beyond size and encoding.
        if (!jsonFile) return result;
        if (!document.is_object()) {
            result.addError("A named query file must be a JSON object.");
            return result;
        }
        const auto sql = document.find("sql");
        if (sql == document.end() || !sql->is_string() || sql->get_ref<const std::string&>().empty()) {
            result.addError("A named query needs a non-empty string 'sql'.");
            return result;
        }
        // A missing 'queryType' adds no error. This check does not return, so the parameters and
        // the SQL are still checked and their problems reported together.
        if (const auto type = document.find("queryType");
            type != document.end() && type->is_string() && type->get_ref<const std::string&>() != "select")
            result.addError("Vyra only proposes read-only named queries: 'queryType' must be \"select\".");
        // The set is passed on even when empty, so a query without 'parameters' still gets a
        // warning for each parameter name its SQL uses.
        std::set<std::string> declared;
        if (const auto parameters = document.find("parameters"); parameters != document.end()) {
            if (parameters->is_array()) {
                for (const auto& p : *parameters) {
                    const auto name = p.is_object() ? p.find("name") : p.end();
                    if (p.is_object() && name != p.end() && name->is_string())
                        declared.insert(name->get<std::string>());
                    else
                        result.addError("Each parameter needs a string 'name'.");
                }
            } else {
                result.addError("'parameters' must be an array.");
            }
        }
        // A missing or non-string database becomes "", which the SQL check words as "default" in
        // its own message.
        const auto database = document.find("database");
        const std::string db = database != document.end() && database->is_string() ? database->get<std::string>() : "";
        result.merge(validateSql(sql->get<std::string>(), db, declared));
        return result;
    }
    // Reached by JSON files that no area rule claimed. A bare value such as 5 or "text" parses as
    // JSON but is refused here.
    if (jsonFile && !document.is_structured()) result.addError("The file must be a JSON object or array.");
    return result;
}

}  // namespace arvane::ai::validation
