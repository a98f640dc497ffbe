/*
 * Maps JSON definitions onto the report structs. The file loaders read and parse the text, then
 * hand the value to parseReport or parseReportList, which descend through the smaller parsers.
 * These share a few read helpers that write to a field only when the key exists with the right
 * type, so whatever default the struct started with survives otherwise. Failures that do stop a
 * load are thrown as ReportLoadError.
 */
#include "reporting/ReportLoader.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <spdlog/spdlog.h>

namespace arvane::reporting {

// The first match wins when names repeat. The pointer leads into the report's own vector, so it is
// valid only while the report lives and that vector is not changed.
const ReportDataSource* findDataSource(const ReportData& report, std::string_view name) {
    for (const auto& ds : report.dataSources)
        if (ds.name == name) return &ds;
    return nullptr;
}

namespace ReportLoader {

namespace {

using nlohmann::json;

// Returns null for a missing key and for a value that is not an object, which is why several
// parsers below need no object check. A key holding JSON null still gives a non-null pointer, so
// callers test the type too.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

void readText(const json& object, const char* key, std::string& out) {
    if (const json* v = member(object, key); v != nullptr && v->is_string()) out = v->get<std::string>();
}
// Integers and fractions both pass is_number, so 72 and 72.0 read the same.
void readNumber(const json& object, const char* key, double& out) {
    if (const json* v = member(object, key); v != nullptr && v->is_number()) out = v->get<double>();
}
void readBool(const json& object, const char* key, bool& out) {
    if (const json* v = member(object, key); v != nullptr && v->is_boolean()) out = v->get<bool>();
}
// Keeps one element for each array entry, in order. An entry of the wrong type is not dropped
// here; what becomes of it is up to `parse`.
template <typename T, typename F>
void readList(const json& object, const char* key, std::vector<T>& out, F parse) {
    const json* v = member(object, key);
    if (v == nullptr || !v->is_array()) return;
    out.reserve(v->size());
    for (const auto& entry : *v) out.push_back(parse(entry));
}

json parseFile(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // A file of exactly 16777216 bytes still passes. When the size cannot be determined, the check
    // is skipped and the open below decides.
    if (!ec && size > kMaxDefinitionFileBytes) {
        spdlog::error("[ReportLoader] Unable to open '{}'", path);
        throw ReportLoadError("ReportLoader: cannot open " + path);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        spdlog::error("[ReportLoader] Unable to open '{}'", path);
        throw ReportLoadError("ReportLoader: cannot open " + path);
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    try {
        // The parser's exception is turned into ReportLoadError, so callers handle unreadable and
        // malformed files through one type, with the parser's position text kept in the message.
        return json::parse(buffer.str());
    } catch (const json::parse_error& e) {
        spdlog::error("[ReportLoader] Malformed JSON in '{}': {}", path, e.what());
        throw ReportLoadError(std::string("ReportLoader: malformed JSON \xE2\x80\x94 ") + e.what());
    }
}

}  // namespace

std::string stringOr(const json& value, const std::string& fallback) {
    return value.is_string() ? value.get<std::string>() : fallback;
}
json objectOrEmpty(const json& value) { return value.is_object() ? value : json::object(); }

ReportParameter parseParameter(const json& value) {
    ReportParameter p;
    readText(value, "name", p.name);
    readText(value, "type", p.type);
    readText(value, "defaultValue", p.defaultValue);
    readText(value, "description", p.description);
    return p;
}

ReportDataSource parseDataSource(const json& value) {
    ReportDataSource d;
    readText(value, "id", d.id);
    readText(value, "name", d.name);
    readText(value, "type", d.type);
    readText(value, "definition", d.definition);
    readText(value, "connectionName", d.connectionName);
    return d;
}

ReportSchedule parseSchedule(const json& value) {
    ReportSchedule s;
    readBool(value, "enabled", s.enabled);
    readText(value, "cronExpression", s.cronExpression);
    readText(value, "timezone", s.timezone);
    // Only string values are taken over: {"line": "5", "shift": 2} yields just line. Entries of
    // other types are skipped without being converted.
    if (const json* params = member(value, "parameters"); params != nullptr && params->is_object()) {
        for (const auto& [k, v] : params->items())
            if (v.is_string()) s.parameters[k] = v.get<std::string>();
    }
    return s;
}

ReportDistribution parseDistribution(const json& value) {
    ReportDistribution d;
    if (const json* list = member(value, "emailRecipients"); list != nullptr && list->is_array()) {
        // Entries that are not strings are left out, so the list can be shorter than the JSON
        // array.
        for (const auto& e : *list)
            if (e.is_string()) d.emailRecipients.push_back(e.get<std::string>());
    }
    readText(value, "filePath", d.filePath);
    readText(value, "ftpUrl", d.ftpUrl);
    readText(value, "ftpCredentialRef", d.ftpCredentialRef);
    return d;
}

ReportShape parseShape(const json& value) {
    ReportShape s;
    if (!value.is_object()) return s;
    readText(value, "id", s.id);
    readText(value, "type", s.type);
    readNumber(value, "x", s.x);
    readNumber(value, "y", s.y);
    readNumber(value, "width", s.width);
    readNumber(value, "height", s.height);
    readText(value, "binding", s.binding);
    // An absent key leaves the struct's default, while a present value of another type becomes an
    // empty object. Code that reads these two after parsing therefore meets an object whenever the
    // key was given.
    if (const json* v = member(value, "properties")) s.properties = objectOrEmpty(*v);
    if (const json* v = member(value, "bindings")) s.bindings = objectOrEmpty(*v);
    return s;
}

ReportBand parseBand(const json& value) {
    ReportBand b;
    if (!value.is_object()) return b;
    readText(value, "id", b.id);
    readText(value, "type", b.type);
    // The two camelCase spellings are normalised here, so later code needs to compare only the
    // hyphenated ones. Other types pass unchanged; group bands must already be written
    // "group-header" and "group-footer", as the group search matches them exactly.
    if (b.type == "pageHeader") b.type = "page-header";
    else if (b.type == "pageFooter") b.type = "page-footer";
    readNumber(value, "height", b.height);
    readBool(value, "visible", b.visible);
    readText(value, "repeatDataSource", b.repeatDataSource);
    readBool(value, "repeatOnEveryPage", b.repeatOnEveryPage);
    readText(value, "groupBy", b.groupBy);
    readBool(value, "repeatOnContinuation", b.repeatOnContinuation);
    // Shapes keep their order from the file; an entry that is not an object still takes a place,
    // as a default shape.
    readList(value, "shapes", b.shapes, parseShape);
    return b;
}

ReportLayout parseLayout(const json& value) {
    ReportLayout layout;
    if (!value.is_object()) return layout;
    readNumber(value, "marginTop", layout.marginTop);
    readNumber(value, "marginBottom", layout.marginBottom);
    readNumber(value, "marginLeft", layout.marginLeft);
    readNumber(value, "marginRight", layout.marginRight);
    readList(value, "bands", layout.bands, parseBand);
    return layout;
}

// Stands in when a definition has no layout key: three bands with heights 72, 432 and 72, 576
// together. Margins stay at the struct's defaults.
ReportLayout defaultLayout() {
    ReportLayout layout;
    ReportBand header;
    header.id = "band-page-header";
    header.type = "page-header";
    header.height = 72;
    ReportBand detail;
    detail.id = "band-detail";
    detail.type = "detail";
    detail.height = 432;
    ReportBand footer;
    footer.id = "band-page-footer";
    footer.type = "page-footer";
    footer.height = 72;
    layout.bands = {header, detail, footer};
    return layout;
}

ReportData parseReport(const json& value) {
    if (!value.is_object()) throw ReportLoadError("Report JSON must be an object");
    ReportData r;
    readText(value, "id", r.id);
    readText(value, "name", r.name);
    readText(value, "description", r.description);
    readText(value, "format", r.format);
    readText(value, "pageSize", r.pageSize);
    readText(value, "orientation", r.orientation);
    readList(value, "parameters", r.parameters, parseParameter);
    readList(value, "dataSources", r.dataSources, parseDataSource);
    // A schedule entry that is not an object is read as an empty one, so it keeps its position
    // with default values.
    readList(value, "schedules", r.schedules, [](const json& e) { return parseSchedule(objectOrEmpty(e)); });
    if (const json* d = member(value, "distribution")) r.distribution = parseDistribution(objectOrEmpty(*d));
    // Only a missing key selects the stock bands. A layout that is present but null or of another
    // type is parsed as an empty object and gets ReportLayout's own defaults.
    if (const json* l = member(value, "layout")) r.layout = parseLayout(objectOrEmpty(*l));
    else r.layout = defaultLayout();
    return r;
}

// Less lenient inside the list than it looks: parseReport throws on an entry that is not an
// object, and that ends the whole load, so one such entry means no module is returned.
ReportModule parseReportList(const json& value) {
    if (!value.is_object()) throw ReportLoadError("Report module JSON must be an object");
    ReportModule m;
    readBool(value, "enabled", m.enabled);
    readList(value, "reports", m.reports, parseReport);
    return m;
}

// Both file loaders throw ReportLoadError for a file that cannot be opened, is too large, is not
// valid JSON, or does not hold an object at the top.
ReportData loadFile(const std::string& path) { return parseReport(parseFile(path)); }
ReportModule loadListFile(const std::string& path) { return parseReportList(parseFile(path)); }

}  // namespace ReportLoader

}  // namespace arvane::reporting
