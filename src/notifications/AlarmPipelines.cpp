/*
 * Turns the "alarmPipelines" section of a JSON document into pipeline graphs and checks that those
 * graphs can run and finish. The parser works on shape alone: it drops malformed items, records a
 * finding with a JSON-style path, and keeps going, so one bad item does not hide the rest. The
 * graph checks then walk the parsed nodes and edges through nodeOutputPorts and nodeSuccessors,
 * which together define what following an edge means for the cycle search, the reachability search
 * and the dead-end check. The save check runs both stages in that order and joins their findings.
 * No state is kept between calls; findings travel in plain vectors.
 */
#include "notifications/AlarmPipelines.h"

#include <algorithm>
#include <array>

namespace arvane::notifications {
namespace {

using json = nlohmann::json;

// The position in this table is the numeric value of the PipelineNodeType enumerator, so both
// lists must keep the same order. For example "jump" sits at index 8, which is
// PipelineNodeType::Jump. A new type goes before Unknown in the enum and at the same index here,
// and the array size has to grow with it.
constexpr std::array<const char*, 12> kTypeNames = {"start",  "end",          "delay", "notification",
                                                     "splitter", "switch",    "expression", "set-property",
                                                     "jump",   "script",      "webhook", "log"};

// An absent key and a value that is not a string both come back as an empty string, so callers
// need just one emptiness test and a wrong type cannot raise a JSON exception.
std::string textMember(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts "out" followed by nothing but digits. "out" alone also passes, because all_of over an
// empty range is true; "out1" and "out12" pass, while "output" fails on its first letter after the
// prefix.
bool isOutPort(const std::string& port) {
    if (port.rfind("out", 0) != 0) return false;
    return std::all_of(port.begin() + 3, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string pipelinePath(std::size_t i) { return "alarmPipelines.pipelines[" + std::to_string(i) + "]"; }

// State of an id in the depth-first searches below. An id missing from the map has not been
// visited yet; OnPath means it is on the chain now being explored, and Finished means everything
// behind it was explored without finding a cycle.
enum class Mark { OnPath, Finished };

// Depth-first search from id along the edges that nodeSuccessors yields. Meeting a node that is
// still OnPath closes a loop: with A to B and B to A, the search marks A and B, sees A again from
// B and reports A. cycleNode is written only when the result is true, and the marks are then left
// half done, so the map should not be reused after a hit.
bool findNodeCycle(const AlarmPipeline& pipeline, const std::string& id, std::map<std::string, Mark>& marks,
                   std::string& cycleNode) {
    marks[id] = Mark::OnPath;
    // An edge may name a node that does not exist. Such an id is treated as a leaf and simply
    // becomes Finished; checkPipelineGraphs reports the dangling edge separately.
    if (const PipelineNode* node = findPipelineNode(pipeline, id)) {
        for (const std::string& port : nodeOutputPorts(node->type)) {
            for (const std::string& next : nodeSuccessors(pipeline, id, port)) {
                const auto it = marks.find(next);
                if (it != marks.end() && it->second == Mark::OnPath) {
                    cycleNode = next;
                    return true;
                }
                // A Finished node is skipped, not reported. When A leads to B and C and both lead
                // to D, D is met twice, yet that is a merge and not a cycle. Skipping also keeps
                // shared branches from being explored again.
                if (it != marks.end()) continue;
                if (findNodeCycle(pipeline, next, marks, cycleNode)) return true;
            }
        }
    }
    marks[id] = Mark::Finished;
    return false;
}

// The same search one level up: the vertices are pipelines and the edges are their jump nodes.
// Every jump node of a pipeline counts, whether or not it can be reached from that pipeline's
// start node. Jumps without a destination are ignored, and a destination that is not in the set is
// a leaf, since checkPipelineGraphs reports both cases itself.
bool findJumpCycle(const AlarmPipelineSet& set, const std::string& id, std::map<std::string, Mark>& marks,
                   std::string& cyclePipeline) {
    marks[id] = Mark::OnPath;
    if (const AlarmPipeline* pipeline = findAlarmPipeline(set, id)) {
        for (const PipelineNode& node : pipeline->nodes) {
            if (node.type != PipelineNodeType::Jump) continue;
            const std::string d = jumpDestination(node);
            if (d.empty()) continue;
            const auto it = marks.find(d);
            if (it != marks.end() && it->second == Mark::OnPath) {
                cyclePipeline = d;
                return true;
            }
            if (it != marks.end()) continue;
            if (findJumpCycle(set, d, marks, cyclePipeline)) return true;
        }
    }
    marks[id] = Mark::Finished;
    return false;
}

}  // namespace

// The match is exact and case-sensitive, so "Start" gives Unknown. Unknown is a result to be
// reported later, not a failure here.
PipelineNodeType pipelineNodeTypeFromName(const std::string& name) {
    for (std::size_t i = 0; i < kTypeNames.size(); ++i)
        if (name == kTypeNames[i]) return static_cast<PipelineNodeType>(i);
    return PipelineNodeType::Unknown;
}

std::string pipelineNodeTypeName(PipelineNodeType type) {
    // Unknown has the value 12, one past the last table index, so it falls through to "unknown". A
    // negative value would become a huge unsigned number and end up there too.
    const auto i = static_cast<std::size_t>(type);
    return i < kTypeNames.size() ? kTypeNames[i] : "unknown";
}

// Terminal nodes end the walk within their own pipeline. nodeSuccessors returns nothing for them
// even if edges leave them, and the dead-end check does not expect such edges.
bool isTerminalNodeType(PipelineNodeType type) {
    return type == PipelineNodeType::End || type == PipelineNodeType::Jump;
}

// Warnings do not count, and a result without findings is ok. This covers the parse findings only;
// graph problems appear after checkPipelineGraphs has run.
bool ParsedAlarmPipelines::ok() const {
    return std::none_of(issues.begin(), issues.end(),
                        [](const PipelineIssue& i) { return i.severity == IssueSeverity::Error; });
}

void addPipelineError(std::vector<PipelineIssue>& issues, std::string path, std::string pipelineId,
                      std::string nodeId, std::string message) {
    // The braces fill PipelineIssue by position, so the order of its fields in the header must
    // match this list. Most of those fields are strings, and swapping two would still compile.
    issues.push_back(
        {IssueSeverity::Error, std::move(path), std::move(pipelineId), std::move(nodeId), std::move(message)});
}

void addPipelineWarning(std::vector<PipelineIssue>& issues, std::string path, std::string pipelineId,
                        std::string nodeId, std::string message) {
    issues.push_back(
        {IssueSeverity::Warning, std::move(path), std::move(pipelineId), std::move(nodeId), std::move(message)});
}

ParsedAlarmPipelines parseAlarmPipelines(const json& document) {
    ParsedAlarmPipelines result;
    auto& issues = result.issues;
    if (!document.is_object()) {
        addPipelineError(issues, "", "", "", "project document must be an object");
        return result;
    }
    const auto sectionIt = document.find("alarmPipelines");
    // A document without the section is valid: the result stays disabled, with no pipelines and no
    // findings.
    if (sectionIt == document.end()) return result;
    if (!sectionIt->is_object()) {
        addPipelineError(issues, "alarmPipelines", "", "", "must be an object");
        return result;
    }
    const json& section = *sectionIt;
    // A value of the wrong type adds an error and leaves enabled at false, but the pipelines are
    // still parsed so that their findings show up in the same pass.
    if (const auto enabled = section.find("enabled"); enabled != section.end()) {
        if (enabled->is_boolean()) result.enabled = enabled->get<bool>();
        else addPipelineError(issues, "alarmPipelines.enabled", "", "", "must be a boolean");
    }
    const auto list = section.find("pipelines");
    if (list == section.end()) return result;
    if (!list->is_array()) {
        addPipelineError(issues, "alarmPipelines.pipelines", "", "", "must be an array");
        return result;
    }
    std::set<std::string> pipelineIds;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const json& element = (*list)[i];
        const std::string p = pipelinePath(i);
        if (!element.is_object()) {
            addPipelineError(issues, p, "", "", "must be an object");
            continue;
        }
        AlarmPipeline pipeline;
        pipeline.id = textMember(element, "id");
        if (pipeline.id.empty()) {
            addPipelineError(issues, p + ".id", "", "", "missing or empty pipeline id");
            continue;
        }
        // insert reports false in its second member when the id is already taken, so the first
        // pipeline with an id is kept and later ones are dropped. The lookups by id depend on this
        // uniqueness.
        if (!pipelineIds.insert(pipeline.id).second) {
            addPipelineError(issues, p + ".id", pipeline.id, "", "duplicate pipeline id '" + pipeline.id + "'");
            continue;
        }
        pipeline.name = textMember(element, "name");
        // Nodes have to be read before edges, because the edge loop looks up the source node's
        // type in pipeline.nodes. A "nodes" value that is not an array adds an error, but the
        // pipeline itself is kept, with no nodes.
        if (const auto nodes = element.find("nodes"); nodes != element.end()) {
            if (!nodes->is_array()) {
                addPipelineError(issues, p + ".nodes", pipeline.id, "", "must be an array");
            } else {
                // Node ids need to be unique within one pipeline only, so this set starts empty
                // for each pipeline.
                std::set<std::string> nodeIds;
                for (std::size_t j = 0; j < nodes->size(); ++j) {
                    const json& n = (*nodes)[j];
                    const std::string np = p + ".nodes[" + std::to_string(j) + "]";
                    if (!n.is_object()) {
                        addPipelineError(issues, np, pipeline.id, "", "must be an object");
                        continue;
                    }
                    PipelineNode node;
                    node.id = textMember(n, "id");
                    if (node.id.empty()) {
                        addPipelineError(issues, np + ".id", pipeline.id, "", "missing or empty node id");
                        continue;
                    }
                    if (!nodeIds.insert(node.id).second) {
                        addPipelineError(issues, np + ".id", pipeline.id, node.id,
                                         "duplicate node id '" + node.id + "'");
                        continue;
                    }
                    // A node with an unknown type is kept, so edges to it still resolve. The
                    // original text stays in typeName, which lets checkPipelineGraphs quote it in
                    // its error.
                    node.typeName = textMember(n, "type");
                    node.type = pipelineNodeTypeFromName(node.typeName);
                    const auto props = n.find("props");
                    // Missing props or props of another type become an empty object without a
                    // finding, so later code can look up keys directly.
                    node.props = props != n.end() && props->is_object() ? *props : json::object();
                    pipeline.nodes.push_back(std::move(node));
                }
            }
        }
        if (const auto edges = element.find("edges"); edges != element.end()) {
            if (!edges->is_array()) {
                addPipelineError(issues, p + ".edges", pipeline.id, "", "must be an array");
            } else {
                for (std::size_t k = 0; k < edges->size(); ++k) {
                    const json& e = (*edges)[k];
                    const std::string ep = p + ".edges[" + std::to_string(k) + "]";
                    if (!e.is_object()) {
                        addPipelineError(issues, ep, pipeline.id, "", "must be an object");
                        continue;
                    }
                    PipelineEdge edge;
                    edge.id = textMember(e, "id");
                    edge.fromNode = textMember(e, "fromNode");
                    edge.fromPort = textMember(e, "fromPort");
                    // Nodes other than Switch and Expression have one output, which nodeSuccessors
                    // matches as the empty port name. A numbered port such as "out1" on a Delay
                    // node is therefore reduced to the empty name; left alone, the edge would
                    // never be followed. Switch and Expression edges keep their port, because
                    // there the name selects the branch. If the source node is not found, the port
                    // also stays as written.
                    if (const PipelineNode* from = findPipelineNode(pipeline, edge.fromNode);
                        from != nullptr && from->type != PipelineNodeType::Switch &&
                        from->type != PipelineNodeType::Expression && isOutPort(edge.fromPort))
                        edge.fromPort.clear();
                    edge.toNode = textMember(e, "toNode");
                    edge.toPort = textMember(e, "toPort");
                    // Only a missing endpoint name drops the edge here. An edge that names a node
                    // which does not exist is kept, and checkPipelineGraphs reports it.
                    if (edge.fromNode.empty() || edge.toNode.empty()) {
                        addPipelineError(issues, ep, pipeline.id, "", "edge must name both fromNode and toNode");
                        continue;
                    }
                    pipeline.edges.push_back(std::move(edge));
                }
            }
        }
        result.pipelines.push_back(std::move(pipeline));
    }
    return result;
}

// The returned pointer refers into set.pipelines, so it is valid only as long as the set lives and
// that vector is not changed. It is null when no pipeline has the id.
const AlarmPipeline* findAlarmPipeline(const AlarmPipelineSet& set, const std::string& id) {
    for (const auto& p : set.pipelines)
        if (p.id == id) return &p;
    return nullptr;
}

const PipelineNode* findPipelineNode(const AlarmPipeline& pipeline, const std::string& id) {
    for (const auto& n : pipeline.nodes)
        if (n.id == id) return &n;
    return nullptr;
}

// Gives an id only when there is exactly one start node. None or several both yield an empty
// string, so callers never run on an arbitrary choice.
std::string startNodeId(const AlarmPipeline& pipeline) {
    std::string found;
    int count = 0;
    for (const auto& n : pipeline.nodes) {
        if (n.type != PipelineNodeType::Start) continue;
        if (++count == 1) found = n.id;
    }
    return count == 1 ? found : std::string();
}

// Targets come back in edge order, with duplicates kept, and may include ids for which no node
// exists. The port has to match exactly, so callers should take the names from nodeOutputPorts.
std::vector<std::string> nodeSuccessors(const AlarmPipeline& pipeline, const std::string& nodeId,
                                        const std::string& port) {
    std::vector<std::string> out;
    const PipelineNode* node = findPipelineNode(pipeline, nodeId);
    if (node == nullptr || isTerminalNodeType(node->type)) return out;
    for (const auto& e : pipeline.edges)
        if (e.fromNode == nodeId && e.fromPort == port) out.push_back(e.toNode);
    return out;
}

std::string jumpDestination(const PipelineNode& node) {
    if (!node.props.is_object()) return {};
    // The keys are tried in this order and the first one that holds a string wins. With "pipeline"
    // set to 5 and "target" set to "B", the number is passed over and the result is "B".
    for (const char* key : {"pipeline", "target", "pipelineId"}) {
        const auto it = node.props.find(key);
        if (it != node.props.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

// The single empty name stands for the default output, so loops over ports need no special case
// for nodes that do not branch.
std::vector<std::string> nodeOutputPorts(PipelineNodeType type) {
    if (type == PipelineNodeType::Switch || type == PipelineNodeType::Expression) return {"true", "false"};
    return {""};
}

// Walks the graph with an explicit stack. The result includes the start node itself and possibly
// ids that edges name but no node carries. It is empty unless the pipeline has exactly one start
// node.
std::set<std::string> reachableNodeIds(const AlarmPipeline& pipeline) {
    std::set<std::string> reached;
    const std::string start = startNodeId(pipeline);
    if (start.empty()) return reached;
    std::vector<std::string> stack{start};
    while (!stack.empty()) {
        const std::string id = std::move(stack.back());
        stack.pop_back();
        // A node reached by two routes can be on the stack twice. Expanding it only on its first
        // insertion also makes the loop end when the graph has cycles.
        if (!reached.insert(id).second) continue;
        const PipelineNode* node = findPipelineNode(pipeline, id);
        if (node == nullptr) continue;
        for (const std::string& port : nodeOutputPorts(node->type))
            for (std::string& next : nodeSuccessors(pipeline, id, port)) stack.push_back(std::move(next));
    }
    return reached;
}

// Each pipeline gets its node and edge checks first, and then, if it has a single start node, the
// checks that walk from there. Jump cycles span pipelines and are therefore searched once at the
// end over the whole set.
std::vector<PipelineIssue> checkPipelineGraphs(const AlarmPipelineSet& set) {
    std::vector<PipelineIssue> issues;
    for (std::size_t i = 0; i < set.pipelines.size(); ++i) {
        const AlarmPipeline& pipeline = set.pipelines[i];
        const std::string p = pipelinePath(i);
        const auto starts = std::count_if(pipeline.nodes.begin(), pipeline.nodes.end(),
                                          [](const auto& n) { return n.type == PipelineNodeType::Start; });
        if (starts == 0)
            addPipelineError(issues, p, pipeline.id, "", "pipeline has no start node, so it can never run");
        else if (starts > 1)
            addPipelineError(issues, p, pipeline.id, "",
                             "pipeline has " + std::to_string(starts) + " start nodes; which one runs is ambiguous");
        for (std::size_t j = 0; j < pipeline.nodes.size(); ++j) {
            const PipelineNode& node = pipeline.nodes[j];
            const std::string np = p + ".nodes[" + std::to_string(j) + "]";
            if (node.type == PipelineNodeType::Unknown) {
                addPipelineError(issues, np, pipeline.id, node.id, "unknown node type '" + node.typeName + "'");
            } else if (node.type == PipelineNodeType::Jump) {
                const std::string d = jumpDestination(node);
                if (d.empty())
                    addPipelineError(issues, np, pipeline.id, node.id, "jump node names no destination pipeline");
                else if (findAlarmPipeline(set, d) == nullptr)
                    addPipelineError(issues, np, pipeline.id, node.id,
                                     "jump target pipeline '" + d + "' does not exist");
            } else if (node.type == PipelineNodeType::Switch) {
                // Each missing branch is only a warning, so a switch may leave one side
                // unconnected on purpose and still pass.
                if (nodeSuccessors(pipeline, node.id, "true").empty())
                    addPipelineWarning(issues, np, pipeline.id, node.id, "switch has no 'true' branch");
                if (nodeSuccessors(pipeline, node.id, "false").empty())
                    addPipelineWarning(issues, np, pipeline.id, node.id, "switch has no 'false' branch");
            }
        }
        for (std::size_t k = 0; k < pipeline.edges.size(); ++k) {
            const PipelineEdge& edge = pipeline.edges[k];
            const std::string ep = p + ".edges[" + std::to_string(k) + "]";
            if (findPipelineNode(pipeline, edge.fromNode) == nullptr)
                addPipelineError(issues, ep, pipeline.id, edge.fromNode,
                                 "edge starts at node '" + edge.fromNode + "', which does not exist");
            if (findPipelineNode(pipeline, edge.toNode) == nullptr)
                addPipelineError(issues, ep, pipeline.id, edge.toNode,
                                 "edge ends at node '" + edge.toNode + "', which does not exist");
        }
        // The walks below need one definite starting point. With none or several, the error is
        // already recorded, and reachability would wrongly flag every node.
        if (starts != 1) continue;
        std::map<std::string, Mark> marks;
        std::string cycleNode;
        // The search covers only what the start node can reach. A loop among detached nodes is not
        // reported as a cycle; its nodes get the unreachable warning below instead.
        if (findNodeCycle(pipeline, startNodeId(pipeline), marks, cycleNode))
            addPipelineError(issues, p, pipeline.id, cycleNode,
                             "pipeline contains a cycle through node '" + cycleNode + "', so it would never finish");
        const std::set<std::string> reached = reachableNodeIds(pipeline);
        for (std::size_t j = 0; j < pipeline.nodes.size(); ++j)
            if (!reached.count(pipeline.nodes[j].id))
                addPipelineWarning(issues, p + ".nodes[" + std::to_string(j) + "]", pipeline.id,
                                   pipeline.nodes[j].id, "node is not reachable from the start node");
        for (const std::string& id : reached) {
            const PipelineNode* node = findPipelineNode(pipeline, id);
            if (node == nullptr || isTerminalNodeType(node->type)) continue;
            // One connected port is enough here. A switch with just a "true" edge is not a dead
            // end, though it has already been given its warning about the missing "false" branch.
            bool anyEdge = false;
            for (const std::string& port : nodeOutputPorts(node->type))
                anyEdge = anyEdge || !nodeSuccessors(pipeline, id, port).empty();
            if (!anyEdge)
                addPipelineWarning(issues, p, pipeline.id, id,
                                   "path ends at node '" + id + "' without reaching an end node");
        }
    }
    for (const AlarmPipeline& pipeline : set.pipelines) {
        std::map<std::string, Mark> marks;
        std::string x;
        // The named pipeline need not be part of the loop: if C jumps to A while A and B jump to
        // each other, starting at C reports that C can reach A again.
        if (findJumpCycle(set, pipeline.id, marks, x)) {
            addPipelineError(issues, "alarmPipelines", pipeline.id, "",
                             "jump cycle: pipeline '" + pipeline.id + "' can reach '" + x +
                                 "' again through jump nodes, so it would never finish");
            // One finding is enough to block a save, and going on would report the same loop again
            // from its other members.
            break;
        }
    }
    return issues;
}

std::vector<PipelineIssue> checkPipelinesForSave(const json& document) {
    const ParsedAlarmPipelines parsed = parseAlarmPipelines(document);
    std::vector<PipelineIssue> issues = parsed.issues;
    // The graph findings own their strings, so moving them out is fine even though the temporary
    // set they were computed from is already gone.
    for (PipelineIssue& issue : checkPipelineGraphs(parsed.set())) issues.push_back(std::move(issue));
    return issues;
}

// The counterpart of ParsedAlarmPipelines::ok for a joined list: a single error blocks, while
// warnings alone or an empty list do not.
bool hasBlockingPipelineFinding(const std::vector<PipelineIssue>& issues) {
    return std::any_of(issues.begin(), issues.end(),
                       [](const PipelineIssue& i) { return i.severity == IssueSeverity::Error; });
}

}  // namespace arvane::notifications
