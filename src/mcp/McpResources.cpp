// MCP resources: the tag tree and the screens of the projects, each read by
// running the built-in read tool behind its URI for the caller, so a
// resource is readable exactly when the caller may use that tool.

#include "ai/ToolRegistry.h"
#include "mcp/McpMethods.h"

namespace arvane::mcp {

using json = nlohmann::json;

namespace {

// Applies to the URI as received, before decoding, so an escaped byte such as %20 counts as three.
constexpr std::size_t kMaxUriBytes = 2048;
constexpr std::string_view kScheme = "arvane://";

// Returns -1 for anything that is not a hex digit; decodeUriSegment relies on that to spot a bad
// escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Returns at least one segment even for empty text, so segments[0] can be read without a check.
// Empty segments are kept: "tags" gives one, "tags/" gives "tags" and "". The views point into the
// caller's text and must not outlive it.
std::vector<std::string_view> splitSegments(std::string_view rest) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (true) {
        const auto slash = rest.find('/', start);
        segments.push_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return segments;
}

// HTTP status stays 200 because the request itself was well formed; the failure is told by the
// JSON-RPC code. readResource uses this one answer for a URI with no route and for a target its
// tool does not find.
McpReply notFound(const json& id, const std::string& uri) {
    return McpReply{200, jsonRpcError(id, -32002, "Resource not found: " + uri), {}};
}

}  // namespace

// Gives nothing when an escape is cut short or not hex, or when a byte is a control character.
// Bytes from 0x80 up pass unchanged, and no check is made here that they form valid UTF-8.
std::optional<std::string> decodeUriSegment(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char byte = text[i];
        if (byte == '%') {
            // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it,
            // while "%41" has size 3 and passes.
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            byte = static_cast<char>(high * 16 + low);
            // Skips the two digits; the loop's own step moves past the percent sign. For "%2F" the
            // byte is 2 * 16 + 15 = 47, a slash.
            i += 2;
        }
        const auto b = static_cast<unsigned char>(byte);
        // Tested after decoding, so a newline written as %0A is refused just like a raw one.
        if (b < 0x20 || b == 0x7F) return std::nullopt;
        out.push_back(byte);
    }
    return out;
}

std::string encodeUriSegment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
        }
    }
    return out;
}

std::optional<ResourceRoute> routeResourceUri(std::string_view uri) {
    if (uri.size() > kMaxUriBytes || uri.size() < kScheme.size() || uri.substr(0, kScheme.size()) != kScheme)
        return std::nullopt;
    const auto segments = splitSegments(uri.substr(kScheme.size()));
    ResourceRoute route;
    if (segments[0] == "tags" && segments.size() <= 2) {
        route.tool = "list_tags";
        if (segments.size() == 2) {
            const auto path = decodeUriSegment(segments[1]);
            if (!path) return std::nullopt;
            if (!path->empty()) route.arguments["path"] = *path;
        }
        return route;
    }
    // Two segments list a project's screens and four name one screen. The fixed words "project"
    // and "screen" are compared as written, without decoding.
    const bool projectForm = segments.size() == 2 || (segments.size() == 4 && segments[2] == "screen");
    if (segments[0] == "project" && projectForm) {
        const auto project = decodeUriSegment(segments[1]);
        if (!project || project->empty()) return std::nullopt;
        route.arguments["project"] = *project;
        if (segments.size() == 2) {
            route.tool = "list_project_resources";
            route.arguments["kind"] = "screens";
            return route;
        }
        const auto screen = decodeUriSegment(segments[3]);
        if (!screen || screen->empty()) return std::nullopt;
        route.tool = "get_screen";
        // get_screen names the screen "name", as its schema says.
        route.arguments["name"] = *screen;
        return route;
    }
    return std::nullopt;
}

void listResources(ai::ToolRegistry& registry, const ai::Principal& caller, const json& id, McpReplyFn reply) {
    // Worked out before the call because the callback may run later on another thread, when the
    // caller reference may be gone. The callback captures copies or moved values for the same
    // reason.
    const bool listRoot = canUseTool(registry, caller, "list_tags");
    registry.callAsync(caller, "list_projects", json::object(),
                       [id, listRoot, reply = std::move(reply)](ai::ToolCallOutcome outcome) {
                           json resources = json::array();
                           if (listRoot)
                               resources.push_back({{"uri", "arvane://tags"},
                                                    {"name", "tags"},
                                                    {"title", "Tag tree (root)"},
                                                    {"mimeType", "application/json"}});
                           // A failed list_projects does not fail the listing: the reply is still
                           // a result, holding the tag root if the caller may use list_tags, or
                           // else an empty list.
                           if (outcome.code == ai::ToolOutcome::OK && outcome.result.is_object()) {
                               const json projects = outcome.result.value("projects", json::array());
                               for (const auto& p : projects.is_array() ? projects : json::array()) {
                                   if (!p.is_object()) continue;
                                   // The default is a json value so that the member comes back
                                   // whatever its type. With a std::string default, a name that is
                                   // a number would throw inside the callback; here the entry is
                                   // skipped below.
                                   const json name = p.value("name", json(""));
                                   const json description = p.value("description", json(""));
                                   if (!name.is_string() || name.get<std::string>().empty()) continue;
                                   const std::string text = name.get<std::string>();
                                   resources.push_back({{"uri", "arvane://project/" + encodeUriSegment(text)},
                                                        {"name", text},
                                                        {"title", "Project " + text + ": screens"},
                                                        {"description", description.is_string() ? description : json("")},
                                                        {"mimeType", "application/json"}});
                               }
                           }
                           reply(McpReply{200, jsonRpcResult(id, json{{"resources", std::move(resources)}}), {}});
                       });
}

void readResource(ai::ToolRegistry& registry, const ai::Principal& caller, const json& id, const std::string& uri,
                  McpReplyFn reply) {
    auto route = routeResourceUri(uri);
    if (!route) return reply(notFound(id, uri));
    registry.callAsync(
        caller, route->tool, route->arguments,
        [id, uri, mimeType = route->mimeType, reply = std::move(reply)](ai::ToolCallOutcome outcome) {
            using ai::ToolOutcome;
            // The tool's result travels as JSON text inside the content item, next to the URI
            // exactly as the client sent it.
            if (outcome.code == ToolOutcome::OK) {
                json contents = json::array({{{"uri", uri}, {"mimeType", mimeType}, {"text", compactJson(outcome.result)}}});
                return reply(McpReply{200, jsonRpcResult(id, json{{"contents", std::move(contents)}}), {}});
            }
            // The arguments were derived from the URI, so a tool that rejects them means the URI
            // names nothing readable. Hence bad arguments get the same answer as an unknown tool
            // or a missing target.
            if (outcome.code == ToolOutcome::UNKNOWN_TOOL || outcome.code == ToolOutcome::BAD_ARGUMENTS ||
                outcome.errorCode == "NOT_FOUND")
                return reply(notFound(id, uri));
            // Busy keeps a code of its own so that a client can tell it from a failed read.
            if (outcome.code == ToolOutcome::BUSY)
                return reply(McpReply{200, jsonRpcError(id, -32000, outcome.message), {}});
            const std::string code = outcome.errorCode.empty() ? ai::toolOutcomeName(outcome.code) : outcome.errorCode;
            reply(McpReply{200, jsonRpcError(id, -32603, code + ": " + outcome.message), {}});
        });
}

}  // namespace arvane::mcp
