/*
 * Reads a designer document into node and edge lists in document order, filling in defaults for
 * absent fields. Incomplete elements are dropped silently; duplicate ids and edges to unknown
 * nodes are kept, so users of the graph must cope with them.
 */
#include "transforms/NodeGraph.h"

namespace arvane::transforms {

NodeGraph parseNodeGraph(const nlohmann::json& document) {
    NodeGraph graph;
    if (!document.is_object()) return graph;
    if (const auto nodes = document.find("nodes"); nodes != document.end() && nodes->is_array()) {
        for (const auto& element : *nodes) {
            GraphNode node;
            node.id = element.value("id", std::string());
            node.type = element.value("type", std::string());
            node.x = element.value("x", 0.0);
            node.y = element.value("y", 0.0);
            // Props of another JSON kind are ignored, leaving the empty object, so later lookups
            // by name still work.
            if (const auto props = element.find("props"); props != element.end() && props->is_object())
                node.props = *props;
            if (!node.id.empty() && !node.type.empty()) graph.nodes.push_back(std::move(node));
        }
    }
    if (const auto edges = document.find("edges"); edges != document.end() && edges->is_array()) {
        for (const auto& element : *edges) {
            GraphEdge edge;
            edge.fromNode = element.value("fromNode", std::string());
            edge.fromPort = element.value("fromPort", std::string("out"));
            edge.toNode = element.value("toNode", std::string());
            // An edge that names no target port therefore becomes a control edge.
            edge.toPort = element.value("toPort", std::string("in"));
            if (!edge.fromNode.empty() && !edge.toNode.empty()) graph.edges.push_back(std::move(edge));
        }
    }
    return graph;
}

}  // namespace arvane::transforms
