/*
 * Builds the tools that let a model look up the scripting API, screen components, UDTs and
 * database tables, and check a draft. registerAssistTools moves the sources into one shared
 * constant object that every handler captures, so the handlers keep no state of their own between
 * calls. A lookup tests its source, reshapes what it gets into JSON and hands lists to
 * pagedResult, or returns a single item whole when the call names one. The lookups are wrapped by
 * bind, which repairs text to valid UTF-8 on the way out, while validate_draft turns the
 * validator's findings into its answer.
 */
#include "ai/tools/AssistTools.h"

#include <algorithm>

#include "ai/tools/ReadToolSupport.h"
#include "ai/validation/Validator.h"
#include "core/groups/UdtManager.h"

namespace arvane::ai::tools {

using nlohmann::json;

namespace {

// Works on its own copy and shifts only the bytes A to Z, so the result does not depend on the
// locale and the bytes of multi-byte UTF-8 characters stay as they are.
std::string lowerAscii(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Merges the shared cursor and limit entries into a tool's own properties. A tool property with
// one of those two names would be overwritten by the paging one.
json withAssistPaging(json properties) {
    // items() only refers to the object it walks, so the paging properties need a named variable
    // that outlives the loop.
    const json paging = assistPagingProperties();
    for (const auto& [key, value] : paging.items()) properties[key] = value;
    return properties;
}

// Sets the value alone; the rest of the ToolResult keeps its defaults, and those are what mark the
// answer as a success.
ToolResult success(json value) {
    ToolResult r;
    r.value = std::move(value);
    return r;
}

// Asks the engine for its description on each call, keeps the entries whose name starts with
// 'prefix' and pages what is left. A description without an "entries" array is answered like an
// engine that is not running.
ToolResult scriptApi(const AssistSources& s, const json& args, ToolContext& context) {
    // Calling an empty std::function throws, so it is tested first; a missing source and a source
    // that returns nothing then take the same path.
    const auto description = s.scriptApi ? s.scriptApi() : std::nullopt;
    if (!description || !description->is_object() || !description->contains("entries") ||
        !description->at("entries").is_array())
        return toolErrorResult("UNAVAILABLE", "The scripting engine is not running, so the scripting API cannot be read.");
    const std::string prefix = args.value("prefix", std::string());
    json kept = json::array();
    for (const auto& entry : description->at("entries")) {
        // An entry that is not an object counts as having an empty name, so it is listed only when
        // no prefix is given.
        const std::string name = entry.is_object() ? entry.value("name", std::string()) : std::string();
        // The match is on plain characters, not on dotted segments: "arvane.db" keeps
        // "arvane.db.query" but would keep "arvane.dbx" too. compare() stops at the end of a name
        // shorter than the prefix, which then simply does not match.
        if (prefix.empty() || name.compare(0, prefix.size(), prefix) == 0) kept.push_back(entry);
    }
    const auto module = description->find("module");
    return pagedResult(kept, args, 100, 500, context, "entries",
                       json{{"module", module != description->end() && module->is_string() ? module->get<std::string>()
                                                                                          : std::string("arvane")}});
}

// With 'type' it returns that catalog entry in full; without it, a summary row for each type. Both
// answers carry the catalog's "screen" part.
ToolResult componentCatalog(const AssistSources& s, const json& args, ToolContext& context) {
    // An empty source falls back to the built-in catalog. If that one does not parse it arrives as
    // an empty object, has no "types", and ends in the UNAVAILABLE answer below.
    const json catalog = s.componentCatalog ? s.componentCatalog() : builtInComponentCatalog();
    // A catalog that is not an object has nothing to find, so the iterator is set to the end. The
    // condition below tests is_object and the end before it dereferences the iterator, and that
    // order must stay.
    const auto types = catalog.is_object() ? catalog.find("types") : catalog.end();
    if (!catalog.is_object() || types == catalog.end() || !types->is_object() || types->empty())
        return toolErrorResult("UNAVAILABLE", "No component catalog is loaded.");
    const auto screenIt = catalog.find("screen");
    // A catalog without "screen" yields an empty object, so the key is present in the answer
    // either way.
    const json screen = screenIt != catalog.end() ? *screenIt : json::object();
    if (args.contains("type")) {
        const std::string type = args.at("type").get<std::string>();
        const auto found = types->find(type);
        if (found == types->end())
            return toolErrorResult("NOT_FOUND", "No component type '" + type + "'. Call without 'type' to list them.");
        // In the catalog the type name is only the key of the entry, so it is written into a copy;
        // the catalog itself is constant.
        json component = *found;
        component["type"] = type;
        return success({{"component", std::move(component)}, {"screen", screen}});
    }
    json items = json::array();
    for (const auto& [key, entry] : types->items()) {
        json props = json::array();
        // is_structured accepts an array or an object of props. The summary lists just their keys,
        // and a prop without a "key" shows up as an empty string.
        if (const auto p = entry.find("props"); p != entry.end() && p->is_structured())
            for (const auto& prop : *p) props.push_back(prop.value("key", std::string()));
        // Reads a default size that may be missing or a boolean as well as a number: missing gives
        // 0, true gives 1, false gives 0, and 120 stays 120.
        const auto size = [&](const char* name) {
            const auto it = entry.find(name);
            return it == entry.end() ? 0 : it->is_boolean() ? (it->get<bool>() ? 1 : 0) : it->get<std::int32_t>();
        };
        // "isContainer" rests on the mere presence of "containerDefaults", whatever that entry
        // holds.
        items.push_back({{"type", key},
                         {"label", entry.value("label", std::string())},
                         {"defaultWidth", size("defaultWidth")},
                         {"defaultHeight", size("defaultHeight")},
                         {"isContainer", entry.contains("containerDefaults")},
                         {"props", std::move(props)}});
    }
    return pagedResult(items, args, 100, 200, context, "components", json{{"screen", screen}});
}

// Fields that are not set are left out rather than sent empty, so an absent key means "not set". A
// default of 0, false or "" is still a value and is kept; only null is dropped.
json memberJson(const core::UdtMemberDef& m) {
    json out{{"name", m.name}, {"type", m.type}};
    if (!m.udtRef.empty()) out["udtRef"] = m.udtRef;
    if (!m.expression.empty()) out["expression"] = m.expression;
    if (!m.units.empty()) out["units"] = m.units;
    if (!m.defaultValue.is_null()) out["default"] = m.defaultValue;
    return out;
}

// With 'name' it returns one definition with its members through memberJson; without, it lists
// each definition with a member count only, which keeps the list short.
ToolResult udtDefinition(const AssistSources& s, const json& args, ToolContext& context) {
    if (!s.udts) return toolErrorResult("UNAVAILABLE", "The UDT manager is not available on this gateway.");
    if (args.contains("name")) {
        const std::string name = args.at("name").get<std::string>();
        const auto definition = s.udts->findDefinition(name);
        if (!definition) return toolErrorResult("NOT_FOUND", "No UDT named '" + name + "'.");
        json members = json::array();
        for (const auto& m : definition->members) members.push_back(memberJson(m));
        return success({{"definition",
                         {{"name", definition->name}, {"description", definition->description}, {"members", members}}}});
    }
    auto definitions = s.udts->definitions();
    // Each call fetches the definitions afresh, so they are sorted by name to give pages a steady
    // order. Case is ignored: "tank" comes between "Pump" and "Valve", where a plain byte
    // comparison would put it after both.
    std::sort(definitions.begin(), definitions.end(),
              [](const auto& a, const auto& b) { return lowerAscii(a.name) < lowerAscii(b.name); });
    json items = json::array();
    for (const auto& d : definitions)
        items.push_back({{"name", d.name}, {"description", d.description}, {"memberCount", d.members.size()}});
    return pagedResult(items, args, 200, 500, context, "definitions");
}

// Pages the tables the probe reports and adds the named-query file format to the answer, so names
// and format arrive together. An omitted 'database' reaches the probe as an empty string.
ToolResult namedQuerySchema(const AssistSources& s, const json& args, ToolContext& context) {
    const std::string database = args.value("database", std::string());
    if (!s.schemaProbe) return toolErrorResult("UNAVAILABLE", "No database can be described on this gateway.");
    const auto description = s.schemaProbe(database);
    if (!description)
        return toolErrorResult("UNAVAILABLE", "The schema of database '" + (database.empty() ? std::string("default") : database) +
                                                  "' cannot be read (only the historian database can be described).");
    // This text is sent to the model as data. It travels in the extra fields, so it comes with the
    // answer even when the table list is empty.
    const json format{{"file", "projects/<project>/namedQueries/<name>.json"},
                      {"fields",
                       {{"name", "string, equals the file name"},
                        {"description", "string, optional"},
                        {"database", "string, \"default\" = the historian database"},
                        {"queryType", "\"select\" (Vyra only proposes select)"},
                        {"sql", "string; named parameters are written :name"},
                        {"parameters", "[{name, type (string|integer|float|boolean|date|dateTime), defaultValue}]"}}}};
    const auto tables = description->find("tables");
    // A description without a "tables" array gives an empty list, not an error, so the caller
    // still receives the format.
    const json items = tables != description->end() && tables->is_array() ? *tables : json::array();
    // The name in the answer is the one the probe reports. If it reports none the answer says
    // "default", not the name that was asked for.
    const auto name = description->find("database");
    return pagedResult(items, args, 40, 200, context, "tables",
                       json{{"database", name != description->end() && name->is_string() ? name->get<std::string>()
                                                                                          : std::string("default")},
                            {"format", format}});
}

// Picks the check by 'kind' and returns its findings. A draft with errors is still a successful
// call: the errors are in the value, and an error result is kept for the case where no check could
// run.
ToolResult validateDraft(const AssistSources& s, const json& args) {
    // A draft nobody checked is never answered as valid.
    if (s.validator == nullptr) return toolErrorResult("UNAVAILABLE", "Draft validation is not available on this gateway.");
    const validation::Validator& v = *s.validator;
    // at() throws on a missing key; 'kind' and 'content' are the two names the tool's schema lists
    // as required.
    const std::string kind = args.at("kind").get<std::string>();
    const std::string content = args.at("content").get<std::string>();
    validation::ValidationResult result;
    if (kind == "script") {
        // Only "body" selects the body shape; "module" and an omitted 'shape' both give a module.
        result = v.validateScript(content, args.value("shape", std::string()) == "body" ? validation::ScriptShape::Body
                                                                                       : validation::ScriptShape::Module);
    } else if (kind == "expression") {
        result = v.validateExpression(content);
    } else if (kind == "sql") {
        // An omitted 'database' is passed on as an empty string.
        result = v.validateSql(content, args.value("database", std::string()), std::nullopt);
    } else {
        // The kinds left over hold JSON text, and whatever is not "screen" is checked as a UDT, so
        // a new kind needs its own branch above. The last two flags turn off exceptions and
        // comments: a screen draft of {"name": comes back discarded and becomes the finding "The
        // screen is not valid JSON."
        const json draft = json::parse(content, nullptr, false, false);
        if (draft.is_discarded())
            result.addError("The " + kind + " is not valid JSON.");
        else
            result = kind == "screen" ? v.validateScreenDocument(draft) : v.validateUdtDocument(draft);
    }
    return success(validation::validationResultJson(result));
}

// Fills in everything but the handler, which the caller must set before it moves the entry into
// the registry. Each tool made here demands the DesignerAccess capability.
ToolEntry makeTool(std::string name, std::string title, std::string description, json schema, std::size_t maxBytes,
              std::int64_t timeoutMs) {
    ToolEntry s;
    s.name = std::move(name);
    s.title = std::move(title);
    s.description = std::move(description);
    s.inputSchema = std::move(schema);
    s.capabilities = {Capability::DesignerAccess};
    s.maxResponseBytes = maxBytes;
    s.timeoutMs = timeoutMs;
    return s;
}

}  // namespace

// The one place where the cursor and limit arguments are described; withAssistPaging copies them
// into each lookup's schema, so a change here reaches all of those tools.
json assistPagingProperties() {
    return json{{"cursor", {{"type", "string"}, {"maxLength", 24}, {"description", "nextCursor from the previous page."}}},
                {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 500}, {"description", "Page size."}}}};
}

// Parses the built-in text on each call with exceptions turned off. Malformed text, or JSON that
// is not an object, becomes an empty object, so callers can look up keys without a type check.
json builtInComponentCatalog() {
    json catalog = json::parse(componentCatalogText(), nullptr, false, false);
    return catalog.is_object() ? catalog : json::object();
}

// The handlers share ownership of the sources, which therefore live as long as any handler does.
// The UDT manager and validator inside are plain pointers that nobody here owns, so they must
// outlive the registered tools.
void registerAssistTools(ToolRegistry& registry, AssistSources sources) {
    const auto shared = std::make_shared<const AssistSources>(std::move(sources));
    // Turns a plain function into a handler that captures the shared sources, so the lookup
    // functions need no globals.
    const auto bind = [shared](ToolResult (*body)(const AssistSources&, const json&, ToolContext&)) {
        return [shared, body](const json& args, ToolContext& context) {
            ToolResult result = body(*shared, args, context);
            // Text from the engine, a database or the caller's own arguments may hold broken
            // UTF-8, and the JSON library by default throws when it serialises such a string.
            // Value and message are both repaired here, once for all lookups.
            makeValidUtf8(result.value);
            result.message = validUtf8(result.message);
            return result;
        };
    };
    auto api = makeTool("get_script_api", "Get the arvane scripting API",
                    "The real `arvane.*` Python scripting surface of THIS gateway (modules, functions, signatures, docs), "
                    "read from the running scripting engine, so a script you write calls only things that exist. 'prefix' "
                    "filters by name, e.g. \"arvane.db\". `arvane.custom.<name>` is the project's own scripts and is not "
                    "listed here. Paginated.",
                    objectSchema(withAssistPaging({{"prefix", {{"type", "string"}, {"maxLength", 128}}}})), 131072, 10000);
    // The handler has to be in place before the entry is moved into the registry on the next line.
    api.handler = bind(scriptApi);
    registry.add(std::move(api));
    auto catalog = makeTool("get_component_catalog", "Get the screen component catalog",
                        "The component types a screen may contain (generated from the designer's own component schema): "
                        "label, default size and props. Without 'type' it lists every type (summary); with 'type' it "
                        "returns that one in full (every prop with its kind, default and options). A screen file is {name, "
                        "root}; root is a 'coordinate' component whose 'children' hold the others; every component needs "
                        "a unique string id, a known type, and numeric x, y, width, height.",
                        objectSchema(withAssistPaging({{"type", {{"type", "string"}, {"maxLength", 64}}}})), 131072, 10000);
    catalog.handler = bind(componentCatalog);
    registry.add(std::move(catalog));
    // Allows twice the response bytes of the other lookups, 262144 against 131072, since a full
    // definition is returned in one piece and not paged.
    auto udt = makeTool("get_udt_definition", "Get UDT definitions",
                    "UDT (user-defined type) definitions on this gateway. With 'name': that definition in full (members, "
                    "types, defaults, expressions). Without: every UDT's name and member count. Paginated.",
                    objectSchema(withAssistPaging({{"name", {{"type", "string"}, {"maxLength", 256}}}})), 262144, 10000);
    udt.handler = bind(udtDefinition);
    registry.add(std::move(udt));
    auto schema = makeTool("get_named_query_schema", "Get the named-query format and its database schema",
                       "What a named query file is ({name, sql, database, queryType, parameters[]}) and the real tables and "
                       "columns of the database it runs against ('database' omitted = the historian database), so SQL you "
                       "write uses names that exist. Only read-only SELECT/WITH queries are proposed. Paginated by table.",
                       objectSchema(withAssistPaging({{"database", {{"type", "string"}, {"maxLength", 128}}}})), 131072, 10000);
    schema.handler = bind(namedQuerySchema);
    registry.add(std::move(schema));
    // Unlike the lookups it takes no paging arguments and names its required ones. The reply may
    // be much smaller than the draft, 32768 bytes against up to 262144 characters, and the call
    // gets 15000 ms instead of 10000.
    auto validate = makeTool(
        "validate_draft", "Validate a draft without filing it",
        "Runs the same validation a proposal gets, on a draft you have written, so you can fix it BEFORE proposing. kind: "
        "script (Python, compiled never run; 'shape' body = the body of a transform function), expression, sql (read-only, "
        "checked against the database), screen (JSON text), udt (JSON text). Returns {ok, errors[{line,col,message}], "
        "warnings[]}. Nothing is run, saved or filed.",
        objectSchema({{"kind", {{"type", "string"}, {"enum", {"script", "expression", "sql", "screen", "udt"}}}},
                      {"content", {{"type", "string"}, {"minLength", 1}, {"maxLength", 262144}}},
                      {"shape", {{"type", "string"}, {"enum", {"module", "body"}}}},
                      {"database", {{"type", "string"}, {"maxLength", 128}}}},
                     {"kind", "content"}),
        32768, 15000);
    // validateDraft takes no ToolContext, so its signature does not fit bind and it gets a handler
    // of its own.
    validate.handler = [shared](const json& args, ToolContext&) { return validateDraft(*shared, args); };
    registry.add(std::move(validate));
}

}  // namespace arvane::ai::tools
