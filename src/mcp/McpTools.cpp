// "tools/list" and "tools/call": the registry's tools as MCP tool entries,
// and a tool run's outcome as an MCP tool result or a JSON-RPC error.

#include <memory>
#include <mutex>
#include <unordered_map>

#include "ai/ToolRegistry.h"
#include "mcp/McpMethods.h"

namespace arvane::mcp {

using json = nlohmann::json;

namespace {

json textContent(std::string text) { return json::array({{{"type", "text"}, {"text", std::move(text)}}}); }

json toolErrorResult(const ai::ToolCallOutcome& outcome) {
    const std::string code = outcome.errorCode.empty() ? ai::toolOutcomeName(outcome.code) : outcome.errorCode;
    return json{{"content", textContent(code + ": " + outcome.message)}, {"isError", true}};
}

// Each registered entry's MCP text, written once: entries never change once
// registered (a reload registers new ones), so the text stays right for as
// long as the entry lives. An entry that died leaves an expired record, which
// a new entry at the same address replaces.
class EntryTexts {
public:
    std::shared_ptr<const std::string> textOf(const std::shared_ptr<const ai::ToolEntry>& entry) {
        const std::lock_guard lock(mutex_);
        auto& kept = texts_[entry.get()];
        if (kept.text && kept.entry.lock() == entry) return kept.text;
        kept.entry = entry;
        kept.text = std::make_shared<const std::string>(compactJson(toolEntry(*entry)));
        auto text = kept.text;
        if (texts_.size() > pruneAt_) {
            std::erase_if(texts_, [](const auto& item) { return item.second.entry.expired(); });
            pruneAt_ = texts_.size() * 2 + 64;
        }
        return text;
    }

private:
    struct Kept {
        std::weak_ptr<const ai::ToolEntry> entry;
        std::shared_ptr<const std::string> text;
    };
    std::mutex mutex_;
    std::unordered_map<const ai::ToolEntry*, Kept> texts_;
    std::size_t pruneAt_ = 64;
};

EntryTexts& entryTexts() {
    static EntryTexts texts;
    return texts;
}

}  // namespace

bool canUseTool(const ai::ToolRegistry& registry, const ai::Principal& caller, std::string_view name) {
    const auto entry = registry.find(name);
    return entry != nullptr && registry.checkAccess(*entry, caller) == ai::ToolDeny::NONE;
}

json toolEntry(const ai::ToolEntry& entry) {
    const std::string title = entry.title.empty() ? entry.name : entry.title;
    const bool read = entry.toolClass == ai::ToolClass::read;
    return json{{"name", entry.name},
                {"title", title},
                {"description", entry.description},
                {"inputSchema", entry.inputSchema},
                {"annotations",
                 {{"title", title},
                  {"readOnlyHint", read},
                  {"destructiveHint", entry.toolClass == ai::ToolClass::act},
                  {"idempotentHint", read},
                  {"openWorldHint", false}}}};
}

json listTools(ai::ToolRegistry& registry, const ai::Principal& caller) {
    json tools = json::array();
    for (const auto& entry : registry.listFor(caller)) tools.push_back(toolEntry(*entry));
    return json{{"tools", std::move(tools)}};
}

std::string listToolsReplyText(ai::ToolRegistry& registry, const ai::Principal& caller, const json& id) {
    const auto entries = registry.listFor(caller);
    std::vector<std::shared_ptr<const std::string>> texts;
    texts.reserve(entries.size());
    std::size_t size = 64;
    for (const auto& entry : entries) {
        texts.push_back(entryTexts().textOf(entry));
        size += texts.back()->size() + 1;
    }
    // Member order as the JSON library writes an object: by name.
    std::string out;
    out.reserve(size);
    out += "{\"id\":";
    out += compactJson(id);
    out += ",\"jsonrpc\":\"2.0\",\"result\":{\"tools\":[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ',';
        out += *texts[i];
    }
    out += "]}}";
    return out;
}

namespace {

McpReply toolCallReply(const json& id, bool argumentErrorsAsResults, const ai::ToolCallOutcome& outcome) {
    using ai::ToolOutcome;
    switch (outcome.code) {
        case ToolOutcome::OK: {
            // The result is written once: the text content and the structured
            // content are the same compact JSON, and the message around them
            // is put together as the JSON library would write it (members by
            // name).
            const std::string text = compactJson(outcome.result);
            const std::string quoted = compactJson(json(text));
            const std::string idText = compactJson(id);
            std::string out;
            out.reserve(text.size() + quoted.size() + idText.size() + 128);
            out += "{\"id\":";
            out += idText;
            out += ",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":";
            out += quoted;
            out += ",\"type\":\"text\"}],\"isError\":false,\"structuredContent\":";
            // structuredContent must be an object; any other value is wrapped.
            if (outcome.result.is_object()) {
                out += text;
            } else {
                out += "{\"result\":";
                out += text;
                out += '}';
            }
            out += "}}";
            return McpReply{200, std::nullopt, {}, std::move(out)};
        }
        case ToolOutcome::UNKNOWN_TOOL: return McpReply{200, jsonRpcError(id, -32602, outcome.message), {}};
        case ToolOutcome::BAD_ARGUMENTS:
            if (argumentErrorsAsResults) return McpReply{200, jsonRpcResult(id, toolErrorResult(outcome)), {}};
            return McpReply{200, jsonRpcError(id, -32602, outcome.message), {}};
        case ToolOutcome::BUSY: return McpReply{200, jsonRpcError(id, -32000, outcome.message), {}};
        default: return McpReply{200, jsonRpcResult(id, toolErrorResult(outcome)), {}};
    }
}

}  // namespace

void callTool(ai::ToolRegistry& registry, const ai::Principal& caller, const json& id, const json& params,
              bool argumentErrorsAsResults, McpReplyFn reply) {
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
        return reply(McpReply{200, jsonRpcError(id, -32602, "tools/call needs a 'name'"), {}});
    const auto arguments = params.find("arguments");
    // The reply is written where the outcome is known; what is left for the
    // audit commit's end is handing it to the endpoint.
    registry.callAsyncPrepared(
        caller, params["name"].get_ref<const std::string&>(), arguments != params.end() ? *arguments : json::object(),
        [id, argumentErrorsAsResults, reply = std::move(reply)](ai::ToolCallOutcome outcome) mutable {
            auto answer = std::make_shared<McpReply>(toolCallReply(id, argumentErrorsAsResults, outcome));
            return ai::ToolRegistry::PreparedAnswer([answer, reply = std::move(reply)] { reply(std::move(*answer)); });
        });
}

}  // namespace arvane::mcp
