#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "OracleSupport.h"
#include "support/LogCapture.h"
#include "transforms/NodeGraph.h"
#include "transforms/ScriptGraphCompiler.h"

namespace arvane::transforms {
namespace {

using nlohmann::json;

const std::string kBanner = "# ============================================================\n";

std::string banner(const std::string& name, const std::string& label) {
    return kBanner + "# " + name + "\n# " + label + " \xE2\x80\x94 generated from a node graph by Kordo\n" +
           "# Do not edit: regenerated from the graph on every load.\n" + kBanner + "\n";
}

json node(const std::string& id, const std::string& type, json props = json::object()) {
    return {{"id", id}, {"type", type}, {"props", std::move(props)}};
}
json flow(const std::string& from, const std::string& to, const std::string& fromPort = "out") {
    return {{"fromNode", from}, {"fromPort", fromPort}, {"toNode", to}};
}
json feed(const std::string& from, const std::string& to, const std::string& port) {
    return {{"fromNode", from}, {"toNode", to}, {"toPort", port}};
}

std::string binding(const json& nodes, const json& edges) {
    return compileBindingGraph(parseNodeGraph({{"nodes", nodes}, {"edges", edges}}), "binding");
}
// The body lines of a binding program, between its definition and call lines.
std::string body(const std::string& program) {
    const auto start = program.find("def evaluate(value):\n");
    const auto end = program.rfind("\nresult = evaluate(value)\n");
    if (start == std::string::npos || end == std::string::npos) return "<" + program + ">";
    return program.substr(start + 21, end - start - 21);
}

TEST(NodeGraphParsing, LenientDocumentsStrictElements) {
    EXPECT_TRUE(parseNodeGraph(json::array()).nodes.empty());
    EXPECT_TRUE(parseNodeGraph(nullptr).nodes.empty());
    const auto graph = parseNodeGraph(json::parse(R"({
        "nodes": [{"id": "a", "type": "start", "props": [1]}, {"id": "b"}, {"id": "", "type": "log"},
                  {"id": "a", "type": "end", "x": 3.5}],
        "edges": [{"fromNode": "a", "toNode": "b"}, {"fromNode": "a", "toNode": "b", "toPort": "In"}, {"toNode": "b"}]})"));
    ASSERT_EQ(graph.nodes.size(), 2u);
    EXPECT_TRUE(graph.nodes[0].props.is_object());
    EXPECT_EQ(graph.nodes[1].x, 3.5);
    ASSERT_EQ(graph.edges.size(), 2u);
    EXPECT_EQ(graph.edges[0].fromPort, "out");
    EXPECT_EQ(graph.edges[0].toPort, "in");
    EXPECT_EQ(parseNodeGraph(json::parse(R"({"nodes": {"a": 1}, "edges": [{"fromNode": "a", "toNode": "b"}]})")).edges.size(), 1u);

    const auto typeError = [](const char* text) {
        try {
            parseNodeGraph(json::parse(text));
            return std::string("no error");
        } catch (const json::type_error& e) {
            return std::to_string(e.id) + " " + e.what();
        }
    };
    EXPECT_NE(typeError(R"({"nodes": [{"id": "a", "type": "t", "x": "10"}]})").find("302 [json.exception.type_error.302] type must be number, but is string"), std::string::npos);
    EXPECT_NE(typeError(R"({"nodes": [{"id": "a", "type": "t", "x": true}]})").find("but is boolean"), std::string::npos);
    EXPECT_NE(typeError(R"({"edges": [5]})").find("306"), std::string::npos);
    EXPECT_NE(typeError(R"({"edges": [{"fromNode": 1}]})").find("type must be string, but is number"), std::string::npos);
}

TEST(ScriptGraphCompiler, GatewayProgramsHaveTheirExactLayout) {
    EXPECT_EQ(compileNodeGraphScript({{"nodes", {node("s", "start")}}}, GraphScriptEvent::Startup, "boot"),
              banner("boot", "Startup") + "def main():\n    pass\n\nmain()\n");
    const json graph = {{"nodes", {node("s", "start"), node("d", "delay", {{"seconds", 2}}),
                                   node("l", "log", {{"level", "warning"}, {"message", "done"}})}},
                        {"edges", {flow("s", "d"), flow("d", "l")}}};
    EXPECT_EQ(compileNodeGraphScript(graph, GraphScriptEvent::Scheduled, "tick"),
              banner("tick", "Scheduled") +
                  "import time\n\ndef on_tick():\n    time.sleep(2)\n    arvane.log_warning(f\"done\")\n\non_tick()\n");
    const std::string tagChange = compileNodeGraphScript({{"nodes", {node("s", "start")}}}, GraphScriptEvent::TagChange, "t");
    EXPECT_NE(tagChange.find("def on_tag_change(tag_path, new_value, old_value, quality):\n"), std::string::npos);
    EXPECT_TRUE(tagChange.ends_with("\non_tag_change(tag_path, new_value, old_value, quality)\n"));

    kordo::testsupport::LogCapture log;
    EXPECT_EQ(compileNodeGraphScript({{"nodes", {node("l", "log")}}}, GraphScriptEvent::Startup, "nostart"), "");
    EXPECT_EQ(log.count("[ScriptGraphCompiler] Graph 'nostart' has no Start node"), 1u);
    EXPECT_EQ(binding({node("l", "log")}, json::array()), "");
    EXPECT_EQ(log.count("[ScriptGraphCompiler] Binding graph 'binding' has no Start node"), 1u);
}

TEST(ScriptGraphCompiler, StatementLines) {
    struct Case {
        json nodes;
        json edges;
        const char* expected;
    };
    const Case cases[] = {
        {{node("s", "start"), node("r", "return")}, {flow("s", "r")}, "    return value\n"},
        {{node("s", "start"), node("w", "write-tag", {{"path", "[default]A\"B"}})}, {flow("s", "w")},
         "    arvane.write_tag(\"[default]A\\\"B\", None)\n"},
        {{node("s", "start"), node("w", "set-property", {{"path", "p"}, {"value", "42"}}), node("a", "add")},
         {flow("s", "w"), feed("a", "w", "value")}, "    arvane.write_tag(\"p\", ((0 + 0)))\n"},
        {{node("s", "start"), node("l", "log", {{"level", "WARNING"}, {"message", "v is {v}\n"}})}, {flow("s", "l")},
         "    arvane.log_info(f\"v is {v}\\n\")\n"},
        {{node("s", "start"), node("i", "if"), node("x", "log")}, {flow("s", "i"), flow("i", "x")},
         "    if (False):\n        pass\n    else:\n        pass\n"},
        {{node("s", "start"), node("i", "switch", {{"condition", "value > 1"}}), node("x", "log", {{"message", "m"}})},
         {flow("s", "i"), flow("i", "x", "true"), flow("i", "x", "false")},
         "    if (value > 1):\n        arvane.log_info(f\"m\")\n    else:\n        pass\n"},
        {{node("s", "start"), node("a", "read-tag", {{"path", "T"}}), node("b", "expression", {{"variable", "y"}, {"expression", "value + 1"}})},
         {flow("s", "a"), flow("a", "b"), flow("b", "a")}, "    value = arvane.read_tag(\"T\")\n    y = value + 1\n"},
        {{node("s", "start"), node("e", "end"), node("l", "log")}, {flow("s", "e"), flow("e", "l")}, "    return\n"},
        {{node("s", "start"), node("c", "script", {{"code", "x = 1\r\n\r\ny = 2"}})}, {flow("s", "c")},
         "    x = 1\n\n    y = 2\n"},
        {{node("s", "start"), node("c", "call", {{"script", "util"}, {"function", "go"}, {"args", "1, value"}}), node("q", "weird")},
         {flow("s", "c"), flow("c", "q")}, "    arvane.custom.util.go(1, value)\n    # [ScriptGraphCompiler] unknown node type 'weird'\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(body(binding(c.nodes, c.edges)), c.expected) << c.nodes.dump();
}

TEST(ScriptGraphCompiler, DataExpressions) {
    kordo::testsupport::LogCapture log;
    const auto returned = [](json nodes, json edges) {
        nodes.push_back(node("s", "start"));
        nodes.push_back(node("r", "return"));
        edges.push_back(flow("s", "r"));
        edges.push_back(feed("x", "r", "value"));
        return body(binding(nodes, edges));
    };
    EXPECT_EQ(returned({node("x", "clamp")}, json::array()), "    return (min(max(0, 0), 1))\n");
    EXPECT_EQ(returned({node("x", "add"), node("y", "add")}, {feed("y", "x", "a"), feed("x", "y", "a")}),
              "    return (((None + 0) + 0))\n");
    EXPECT_EQ(log.count("data cycle through node 'x'"), 1u);
    EXPECT_EQ(returned({node("x", "add"), node("c", "constant", {{"value", 2.0}})}, {feed("c", "x", "a"), feed("c", "x", "b")}),
              "    return ((2 + 2))\n");
    EXPECT_EQ(returned({node("x", "variable"), node("q", "read-tag")}, {feed("q", "x", "a")}), "    return (value)\n");
    EXPECT_EQ(returned({node("x", "select"), node("q", "read-tag")}, {feed("q", "x", "cond")}), "    return ((None if None else None))\n");
    EXPECT_EQ(log.count("unknown data node 'read-tag'"), 1u);
    const std::string imports = binding({node("s", "start"), node("r", "return"), node("x", "sin"), node("n", "random", {{"min", 1}})},
                                        {flow("s", "r"), feed("x", "r", "value"), feed("n", "x", "x"), feed("q", "n", "a")});
    EXPECT_NE(imports.find("import math\nimport random\n\n"), std::string::npos);
    EXPECT_EQ(body(imports), "    return (math.sin(random.uniform(1, 1)))\n");
    EXPECT_EQ(returned({node("x", "tag-value", {{"path", "[default]T\\1"}})}, json::array()),
              "    return (arvane.read_tag(\"[default]T\\\\1\"))\n");
}

TEST(ScriptGraphCompiler, SharedDataNodesAreWrittenOnce) {
    // A chain of lerp nodes, each feeding the next one's `a` twice over.
    json nodes = {node("s", "start"), node("r", "return"), node("l0", "value")};
    json edges = {flow("s", "r"), feed("l40", "r", "value")};
    for (int i = 1; i <= 40; ++i) {
        nodes.push_back(node("l" + std::to_string(i), "lerp"));
        edges.push_back(feed("l" + std::to_string(i - 1), "l" + std::to_string(i), "a"));
    }
    const std::string program = binding(nodes, edges);
    EXPECT_LT(program.size(), 8000u);
    EXPECT_NE(program.find("    _graph_node_1 = lambda: (value + (0 - value) * 0)\n"), std::string::npos) << program;
    EXPECT_NE(program.find("    return ((_graph_node_39() + (0 - _graph_node_39()) * 0))\n"), std::string::npos);

    json wide = {node("s", "start")};
    json wideEdges = json::array();
    std::string previous = "s";
    for (int i = 0; i < 3000; ++i) {
        const std::string id = "w" + std::to_string(i);
        wide.push_back(node(id, "write-tag", {{"path", std::string(100, 'p')}}));
        wideEdges.push_back(flow(previous, id));
        previous = id;
    }
    EXPECT_THROW(binding(wide, wideEdges), std::length_error);
}

TEST(ScriptGraphCompiler, ConstantLiterals) {
    struct Case {
        const char* text;
        const char* literal;
    };
    const Case cases[] = {{"42", "42"},        {"+007", "7"},       {"-0", "0"},          {"2.50", "2.5"},
                          {"2.0", "2"},        {".5", "0.5"},       {"5.", "5"},          {"1e5", "1e+05"},
                          {"123456.0", "123456"}, {"0.001", "0.001"}, {"0.0001", "1e-04"}, {"-2.5e-7", "-2.5e-07"},
                          {"99999999999999999999", "1e+20"},      {"1e400", "\"1e400\""}, {"0x10", "\"0x10\""},
                          {"1e", "\"1e\""},    {"-", "\"-\""},      {"TRUE", "True"},     {"None", "None"},
                          {"NULL", "None"},    {"  ", "\"\""},      {"'hi'", "'hi'"},     {"hello world", "\"hello world\""},
                          {"say \"x\"", "\"say \\\"x\\\"\""}};
    for (const auto& c : cases) EXPECT_EQ(constantLiteral(c.text), c.literal) << c.text;
    EXPECT_EQ(escapeScriptString("a\\b\"c\td\ne\rf'{\xC3\xA9}"), "a\\\\b\\\"c\\td\\ne\\rf'{\xC3\xA9}");
}

TEST(ScriptGraphCompiler, ProgramsCompileInPython) {
    const json graph = json::parse(R"({
      "nodes": [
        {"id": "s", "type": "start"}, {"id": "rt", "type": "read-tag", "props": {"variable": "level", "path": "[default]Tank/Level"}},
        {"id": "if", "type": "if"}, {"id": "gt", "type": "greater"}, {"id": "lv", "type": "variable", "props": {"name": "level"}},
        {"id": "k", "type": "constant", "props": {"value": "80"}}, {"id": "w", "type": "write-tag", "props": {"path": "[default]Alarm"}},
        {"id": "t", "type": "constant", "props": {"value": "true"}}, {"id": "lg", "type": "log", "props": {"level": "error", "message": "low {level}"}},
        {"id": "d", "type": "delay", "props": {"seconds": 0.5}}, {"id": "mr", "type": "map-range"}, {"id": "lr", "type": "lerp"},
        {"id": "sq", "type": "sqrt"}, {"id": "rn", "type": "random"}, {"id": "ex", "type": "expression", "props": {"variable": "scaled"}},
        {"id": "sc", "type": "script", "props": {"code": "if scaled > 1:\n    scaled = 1\n"}}, {"id": "sel", "type": "select"}],
      "edges": [
        {"fromNode": "s", "toNode": "rt"}, {"fromNode": "rt", "toNode": "if"}, {"fromNode": "gt", "toNode": "if", "toPort": "condition"},
        {"fromNode": "lv", "toNode": "gt", "toPort": "a"}, {"fromNode": "k", "toNode": "gt", "toPort": "b"},
        {"fromNode": "if", "fromPort": "true", "toNode": "w"}, {"fromNode": "t", "toNode": "w", "toPort": "value"},
        {"fromNode": "if", "fromPort": "false", "toNode": "lg"}, {"fromNode": "w", "toNode": "d"}, {"fromNode": "d", "toNode": "ex"},
        {"fromNode": "mr", "toNode": "ex", "toPort": "expression"}, {"fromNode": "lr", "toNode": "mr", "toPort": "x"}, {"fromNode": "lr", "toNode": "mr", "toPort": "inMin"},
        {"fromNode": "lv", "toNode": "lr", "toPort": "a"}, {"fromNode": "sq", "toNode": "lr", "toPort": "t"},
        {"fromNode": "rn", "toNode": "sq", "toPort": "x"}, {"fromNode": "sel", "toNode": "mr", "toPort": "outMax"},
        {"fromNode": "gt", "toNode": "sel", "toPort": "cond"}, {"fromNode": "ex", "toNode": "sc"}]})");
    std::vector<std::string> programs;
    for (const auto event : {GraphScriptEvent::Startup, GraphScriptEvent::TagChange, GraphScriptEvent::Scheduled})
        programs.push_back(compileNodeGraphScript(graph, event, "tank"));
    json bindingGraph = graph;
    bindingGraph["nodes"].push_back(node("ret", "return"));
    bindingGraph["edges"].push_back(flow("sc", "ret"));
    bindingGraph["edges"].push_back(feed("mr", "ret", "value"));
    programs.push_back(compileBindingGraph(parseNodeGraph(bindingGraph), "binding"));
    for (const auto& p : programs) ASSERT_FALSE(p.empty());
    EXPECT_NE(programs.back().find("_graph_node_"), std::string::npos) << "lr feeds three places of the map-range";

    std::vector<std::string> inputs;
    for (const auto& p : programs) inputs.push_back(json(p).dump());
    const char* script = R"(
import json, sys
for line in open(sys.argv[1]):
    try:
        compile(json.loads(line), "graph", "exec")
        print("ok")
    except SyntaxError as e:
        print("error", e)
)";
    const auto verdicts = kordo::testsupport::runOracle("/usr/bin/python3", script, inputs);
    ASSERT_EQ(verdicts.size(), programs.size());
    for (std::size_t i = 0; i < programs.size(); ++i) EXPECT_EQ(verdicts[i], "ok") << programs[i];
}

}  // namespace
}  // namespace arvane::transforms
