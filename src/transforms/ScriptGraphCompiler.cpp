#include "transforms/ScriptGraphCompiler.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "transforms/TextHelpers.h"
#include "core/base/Ascii.h"

namespace arvane::transforms {

namespace {

constexpr int kMaxBranchDepth = 64;
constexpr std::size_t kMaxDataDepth = 256;

std::string portKey(const std::string& id, const std::string& port) { return id + '\x1f' + port; }

struct GraphIndex {
    std::unordered_map<std::string, const GraphNode*> nodes;
    std::unordered_map<std::string, std::string> control;
    std::unordered_map<std::string, std::string> data;
    std::unordered_set<std::string> fed;  // nodes with at least one data input

    explicit GraphIndex(const NodeGraph& graph) {
        for (const auto& node : graph.nodes) nodes[node.id] = &node;
        for (const auto& edge : graph.edges) {
            if (edge.toPort == "in") control[portKey(edge.fromNode, edge.fromPort)] = edge.toNode;
            else {
                data[portKey(edge.toNode, edge.toPort)] = edge.fromNode;
                fed.insert(edge.toNode);
            }
        }
    }
    const GraphNode* find(const std::string& id) const {
        const auto it = nodes.find(id);
        return it == nodes.end() ? nullptr : it->second;
    }
    const std::string* source(const std::string& id, const std::string& port) const {
        const auto it = data.find(portKey(id, port));
        return it == data.end() ? nullptr : &it->second;
    }
};

struct CompileContext {
    explicit CompileContext(const NodeGraph& graph) : index(graph) {}
    GraphIndex index;
    std::unordered_set<std::string> visited;
    bool usesTime = false;
    bool usesMath = false;
    bool usesRandom = false;
    int hoisted = 0;
};

void checkSize(const std::string& text) {
    if (text.size() > kMaxGraphProgramBytes)
        throw std::length_error("generated program exceeds " + std::to_string(kMaxGraphProgramBytes) + " bytes");
}

std::string propText(const GraphNode& node, const std::string& name, const std::string& fallback) {
    const auto it = node.props.find(name);
    if (it == node.props.end()) return fallback;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
    if (it->is_number()) return it->dump();
    return fallback;
}

using Resolver = std::function<std::string(const std::string& port, const std::string& fallback)>;

// The expression text of one data node, its inputs given by `in`. Unknown
// types give nothing (the caller writes None).
std::optional<std::string> dataNodeText(const GraphNode& node, const Resolver& in, CompileContext& ctx) {
    const std::string& t = node.type;
    const auto binary = [&](const char* op, const char* da, const char* db) {
        const std::string a = in("a", da);
        return "(" + a + op + in("b", db) + ")";
    };
    const auto call = [&](const char* fn, bool math) {
        if (math) ctx.usesMath = true;
        return std::string(fn) + "(" + in("x", "0") + ")";
    };
    if (t == "value") return "value";
    if (t == "constant") return constantLiteral(propText(node, "value", "0"));
    if (t == "variable") return propText(node, "name", "value");
    if (t == "tag-value") return "arvane.read_tag(\"" + escapeScriptString(propText(node, "path", "")) + "\")";
    if (t == "random") {
        ctx.usesRandom = true;
        return "random.uniform(" + propText(node, "min", "0") + ", " + propText(node, "max", "1") + ")";
    }
    if (t == "add") return binary(" + ", "0", "0");
    if (t == "subtract") return binary(" - ", "0", "0");
    if (t == "multiply") return binary(" * ", "0", "0");
    if (t == "divide") return binary(" / ", "0", "1");
    if (t == "modulo") return binary(" % ", "0", "1");
    if (t == "power") return binary(" ** ", "0", "1");
    if (t == "negate") return "(-" + in("x", "0") + ")";
    if (t == "sin") return call("math.sin", true);
    if (t == "cos") return call("math.cos", true);
    if (t == "tan") return call("math.tan", true);
    if (t == "sqrt") return call("math.sqrt", true);
    if (t == "floor") return call("math.floor", true);
    if (t == "ceil") return call("math.ceil", true);
    if (t == "abs") return call("abs", false);
    if (t == "round") return call("round", false);
    if (t == "min" || t == "max") {
        const std::string a = in("a", "0");
        return t + "(" + a + ", " + in("b", "0") + ")";
    }
    if (t == "clamp") {
        const std::string x = in("x", "0");
        const std::string lo = in("min", "0");
        return "min(max(" + x + ", " + lo + "), " + in("max", "1") + ")";
    }
    if (t == "lerp") {
        const std::string a = in("a", "0");
        const std::string b = in("b", "0");
        const std::string a2 = in("a", "0");
        return "(" + a + " + (" + b + " - " + a2 + ") * " + in("t", "0") + ")";
    }
    if (t == "map-range") {
        const std::string x = in("x", "0");
        const std::string inMin = in("inMin", "0");
        const std::string inMax = in("inMax", "1");
        const std::string inMin2 = in("inMin", "0");
        const std::string outMax = in("outMax", "1");
        const std::string outMin = in("outMin", "0");
        const std::string outMin2 = in("outMin", "0");
        return "((" + x + " - " + inMin + ") / (" + inMax + " - " + inMin2 + ") * (" + outMax + " - " + outMin +
               ") + " + outMin2 + ")";
    }
    if (t == "greater") return binary(" > ", "0", "0");
    if (t == "less") return binary(" < ", "0", "0");
    if (t == "equal") return binary(" == ", "0", "0");
    if (t == "not-equal") return binary(" != ", "0", "0");
    if (t == "greater-equal") return binary(" >= ", "0", "0");
    if (t == "less-equal") return binary(" <= ", "0", "0");
    if (t == "and") return binary(" and ", "False", "False");
    if (t == "or") return binary(" or ", "False", "False");
    if (t == "not") return "(not " + in("x", "False") + ")";
    if (t == "select") {
        const std::string cond = in("cond", "False");
        const std::string a = in("a", "None");
        return "(" + a + " if " + cond + " else " + in("b", "None") + ")";
    }
    return std::nullopt;
}

bool hasDataInputs(const CompileContext& ctx, const GraphNode& node) { return ctx.index.fed.contains(node.id); }

// The expression of one statement input. Nodes that the expression reaches
// more than once and that have inputs of their own are written once, before
// the statement, as `_graph_node_N = lambda: ...`; they run where they are
// used, as often as they are used, exactly as if written out in full.
class DataExpression {
public:
    DataExpression(CompileContext& ctx, std::string indent, std::string& before)
        : ctx_(ctx), indent_(std::move(indent)), before_(before) {}

    std::string build(const std::string& root) {
        count(root);
        return text(root);
    }

private:
    void count(const std::string& id) {
        const GraphNode* node = ctx_.index.find(id);
        if (node == nullptr || onStack_.contains(id)) return;
        ++uses_[id];
        if (!expanded_.insert(id).second) return;
        enter(id);
        const Resolver in = [&](const std::string& port, const std::string& fallback) {
            if (const std::string* source = ctx_.index.source(id, port)) count(*source);
            return fallback;
        };
        dataNodeText(*node, in, ctx_);
        onStack_.erase(id);
    }

    std::string text(const std::string& id) {
        const GraphNode* node = ctx_.index.find(id);
        if (node == nullptr) return "None";
        if (onStack_.contains(id)) {
            spdlog::warn("[ScriptGraphCompiler] data cycle through node '{}'", id);
            return "None";
        }
        if (const auto it = written_.find(id); it != written_.end()) return it->second;
        enter(id);
        const Resolver in = [&](const std::string& port, const std::string& fallback) {
            const std::string* source = ctx_.index.source(id, port);
            return source != nullptr ? text(*source) : fallback;
        };
        auto body = dataNodeText(*node, in, ctx_);
        onStack_.erase(id);
        if (!body) {
            spdlog::warn("[ScriptGraphCompiler] unknown data node '{}'", node->type);
            body = "None";
        }
        checkSize(*body);
        if (uses_[id] < 2 || !hasDataInputs(ctx_, *node)) return *body;
        const std::string name = "_graph_node_" + std::to_string(++ctx_.hoisted);
        before_ += indent_ + name + " = lambda: " + *body + "\n";
        checkSize(before_);
        return written_[id] = name + "()";
    }

    void enter(const std::string& id) {
        if (onStack_.size() >= kMaxDataDepth) throw std::length_error("data nodes are chained too deeply");
        onStack_.insert(id);
    }

    CompileContext& ctx_;
    std::string indent_;
    std::string& before_;
    std::unordered_set<std::string> onStack_;
    std::unordered_set<std::string> expanded_;
    std::unordered_map<std::string, int> uses_;
    std::unordered_map<std::string, std::string> written_;
};

std::string nextNode(const CompileContext& ctx, const std::string& id, const std::string& port) {
    const auto it = ctx.index.control.find(portKey(id, port));
    return it == ctx.index.control.end() ? std::string() : it->second;
}

// Port p fed by a data edge, else property p, else the default.
std::string statementInput(CompileContext& ctx, const GraphNode& node, const std::string& port,
                           const std::string& fallback, const std::string& indent, std::string& before) {
    const std::string* source = ctx.index.source(node.id, port);
    if (source == nullptr) return propText(node, port, fallback);
    return "(" + DataExpression(ctx, indent, before).build(*source) + ")";
}

void compileChain(CompileContext& ctx, std::string id, int depth, std::string& out);

void compileBranches(CompileContext& ctx, const GraphNode& node, int depth, const std::string& indent,
                     std::string& out) {
    if (depth >= kMaxBranchDepth) throw std::length_error("graph branches nest too deeply");
    std::string before;
    const std::string condition = statementInput(ctx, node, "condition", "False", indent, before);
    out += before + indent + "if (" + condition + "):\n";
    for (const char* port : {"true", "false"}) {
        if (std::string_view(port) == "false") out += indent + "else:\n";
        std::string branch;
        compileChain(ctx, nextNode(ctx, node.id, port), depth + 1, branch);
        out += branch.empty() ? indent + "    pass\n" : branch;
        checkSize(out);
    }
}

void writeScriptCode(const std::string& code, const std::string& indent, std::string& out) {
    std::size_t start = 0;
    while (true) {
        const auto end = code.find('\n', start);
        std::string line = code.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out += line.empty() ? "\n" : indent + line + "\n";
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

// Writes the statement at `id` and everything after it along "out" edges.
void compileChain(CompileContext& ctx, std::string id, int depth, std::string& out) {
    while (!id.empty() && ctx.visited.insert(id).second) {
        const GraphNode* found = ctx.index.find(id);
        if (found == nullptr) return;
        const GraphNode& node = *found;
        const std::string indent(static_cast<std::size_t>(depth) * 4, ' ');
        const std::string& t = node.type;
        std::string before;
        std::string line;
        bool continues = true;
        if (t == "start") {
        } else if (t == "end") {
            line = "return";
            continues = false;
        } else if (t == "read-tag") {
            line = propText(node, "variable", "value") + " = arvane.read_tag(\"" +
                   escapeScriptString(propText(node, "path", "")) + "\")";
        } else if (t == "write-tag" || t == "set-property") {
            const std::string value = statementInput(ctx, node, "value", "None", indent, before);
            line = "arvane.write_tag(\"" + escapeScriptString(propText(node, "path", "")) + "\", " + value + ")";
        } else if (t == "expression") {
            const std::string value = statementInput(ctx, node, "expression", "None", indent, before);
            line = propText(node, "variable", "value") + " = " + value;
        } else if (t == "log") {
            const std::string level = propText(node, "level", "info");
            const char* fn = level == "warning" ? "log_warning" : level == "error" ? "log_error" : "log_info";
            line = std::string("arvane.") + fn + "(f\"" + escapeScriptString(propText(node, "message", "")) + "\")";
        } else if (t == "delay") {
            ctx.usesTime = true;
            line = "time.sleep(" + statementInput(ctx, node, "seconds", "0", indent, before) + ")";
        } else if (t == "call") {
            line = "arvane.custom." + propText(node, "script", "") + "." + propText(node, "function", "") + "(" +
                   propText(node, "args", "") + ")";
        } else if (t == "script") {
            writeScriptCode(propText(node, "code", ""), indent, out);
        } else if (t == "return") {
            line = "return " + statementInput(ctx, node, "value", "value", indent, before);
            continues = false;
        } else if (t == "if" || t == "switch") {
            compileBranches(ctx, node, depth, indent, out);
            return;
        } else {
            line = "# [ScriptGraphCompiler] unknown node type '" + t + "'";
        }
        out += before;
        if (!line.empty()) out += indent + line + "\n";
        checkSize(out);
        if (!continues) return;
        id = nextNode(ctx, node.id, "out");
    }
}

struct ProgramShape {
    std::string label;
    std::string definition;
    std::string callLine;
    std::string missingStartWarning;
};

std::string compileProgram(const NodeGraph& graph, const std::string& name, const ProgramShape& shape) {
    const GraphNode* start = nullptr;
    for (const auto& node : graph.nodes)
        if (node.type == "start") {
            start = &node;
            break;
        }
    if (start == nullptr) {
        spdlog::warn(fmt::runtime(shape.missingStartWarning), name);
        return {};
    }
    CompileContext ctx(graph);
    std::string body;
    compileChain(ctx, start->id, 1, body);
    if (body.empty()) body = "    pass\n";
    std::string out = scriptHeader(name, shape.label);
    if (ctx.usesMath) out += "import math\n";
    if (ctx.usesRandom) out += "import random\n";
    if (ctx.usesTime) out += "import time\n";
    if (ctx.usesMath || ctx.usesRandom || ctx.usesTime) out += "\n";
    out += shape.definition + body + "\n" + shape.callLine;
    checkSize(out);
    return out;
}

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool decimalForm(const std::string& s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < s.size() && isAsciiDigit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && isAsciiDigit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp = 0;
        while (i < s.size() && isAsciiDigit(s[i])) ++i, ++exp;
        if (exp == 0) return false;
    }
    return i == s.size();
}

std::string shortestDoubleText(double value) {
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
    const std::string sci(buffer, written.ptr);
    const auto ePos = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, ePos))
        if (c != '.') digits += c;
    int e = 0;
    std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), e);
    const int k = static_cast<int>(digits.size());
    const int n = e + 1;
    std::string plain;
    if (n >= k) plain = digits + std::string(static_cast<std::size_t>(n - k), '0');
    else if (n > 0) plain = digits.substr(0, static_cast<std::size_t>(n)) + "." + digits.substr(static_cast<std::size_t>(n));
    else plain = "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
    std::string exponent = digits.substr(0, 1);
    if (k > 1) exponent += "." + digits.substr(1);
    std::string magnitude = std::to_string(std::abs(e));
    if (magnitude.size() < 2) magnitude.insert(0, "0");
    exponent += std::string("e") + (e < 0 ? "-" : "+") + magnitude;
    const std::string& best = exponent.size() < plain.size() ? exponent : plain;
    return (std::signbit(value) ? "-" : "") + best;
}

}  // namespace

std::string escapeScriptString(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

std::string constantLiteral(const std::string& valueText) {
    const std::string s = trimWhitespace(valueText);
    if (s.empty()) return "\"\"";
    if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front()) return s;
    const std::string lower = core::lowerAscii(s);
    if (lower == "true") return "True";
    if (lower == "false") return "False";
    if (lower == "null" || lower == "none") return "None";
    std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    bool allDigits = i < s.size();
    for (std::size_t j = i; j < s.size(); ++j) allDigits = allDigits && isAsciiDigit(s[j]);
    if (allDigits) {
        std::int64_t v = 0;
        const char* first = s.data() + (s[0] == '+' ? 1 : 0);
        const auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), v);
        if (ec == std::errc() && ptr == s.data() + s.size()) return std::to_string(v);
    }
    if (decimalForm(s)) {
        std::string copy = s[0] == '+' ? s.substr(1) : s;
        const bool negative = copy[0] == '-';
        if (negative) copy.erase(0, 1);
        const double magnitude = decimalTextToDouble(copy);
        if (std::isfinite(magnitude)) return shortestDoubleText(negative ? -magnitude : magnitude);
    }
    return "\"" + escapeScriptString(s) + "\"";
}

std::string scriptHeader(const std::string& name, const std::string& label) {
    const std::string rule = "# ============================================================\n";
    return rule + "# " + name + "\n" + "# " + label + " \xE2\x80\x94 generated from a node graph by Kordo\n" +
           "# Do not edit: regenerated from the graph on every load.\n" + rule + "\n";
}

std::string compileGatewayScript(const NodeGraph& graph, GraphScriptEvent event, const std::string& name) {
    ProgramShape shape;
    shape.missingStartWarning = "[ScriptGraphCompiler] Graph '{}' has no Start node \xE2\x80\x94 nothing to compile";
    switch (event) {
        case GraphScriptEvent::Startup:
        case GraphScriptEvent::Shutdown:
            shape.label = event == GraphScriptEvent::Startup ? "Startup" : "Shutdown";
            shape.definition = "def main():\n";
            shape.callLine = "main()\n";
            break;
        case GraphScriptEvent::TagChange:
            shape.label = "TagChange";
            shape.definition = "def on_tag_change(tag_path, new_value, old_value, quality):\n";
            shape.callLine = "on_tag_change(tag_path, new_value, old_value, quality)\n";
            break;
        case GraphScriptEvent::Scheduled:
            shape.label = "Scheduled";
            shape.definition = "def on_tick():\n";
            shape.callLine = "on_tick()\n";
            break;
    }
    return compileProgram(graph, name, shape);
}

std::string compileBindingGraph(const NodeGraph& graph, const std::string& name) {
    return compileProgram(graph, name,
                          {"Binding", "def evaluate(value):\n", "result = evaluate(value)\n",
                           "[ScriptGraphCompiler] Binding graph '{}' has no Start node"});
}

std::string compileNodeGraphScript(const nlohmann::json& document, GraphScriptEvent event, const std::string& name) {
    return compileGatewayScript(parseNodeGraph(document), event, name);
}

}  // namespace arvane::transforms
