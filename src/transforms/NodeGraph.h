#pragma once
// Node graphs drawn in the designer: nodes with typed properties and edges
// between their ports. An edge into port "in" is a control edge; every other
// edge feeds a data input.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace arvane::transforms {

struct GraphNode {
    std::string id;
    std::string type;
    double x = 0;
    double y = 0;
    nlohmann::json props = nlohmann::json::object();
};

struct GraphEdge {
    std::string fromNode;
    std::string fromPort = "out";
    std::string toNode;
    std::string toPort = "in";
};

struct NodeGraph {
    std::vector<GraphNode> nodes;
    std::vector<GraphEdge> edges;
};

// A document that is not an object gives an empty graph; an element of the
// wrong JSON kind throws the JSON library's type error.
NodeGraph parseNodeGraph(const nlohmann::json& document);

}  // namespace arvane::transforms
