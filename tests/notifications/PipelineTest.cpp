/*
 * Pins how alarm pipelines are read from project JSON, checked as graphs and walked node by node.
 * The parser tests feed in documents with bad items and compare the findings as text, in order;
 * the graph tests pass parsed sets through the drawing and save checks. The engine tests keep a
 * parsed set and a run state together in a small struct that feeds the state returned by one
 * advance into the next, so waiting and resuming show across calls. Time is a nanosecond number
 * handed in by the test, so nothing sleeps.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "NotifyTestTime.h"
#include "notifications/AlarmPipelines.h"
#include "notifications/PipelineEngine.h"

namespace arvane::notifications {
namespace {

using json = nlohmann::json;

// Flattens each finding to one line, such as "E alarmPipelines.enabled: must be a boolean", so
// that a whole list is compared at once. Order is part of that comparison, and a severity other
// than Warning shows as E.
std::vector<std::string> findings(const std::vector<PipelineIssue>& issues) {
    std::vector<std::string> out;
    for (const auto& i : issues)
        out.push_back(std::string(i.severity == IssueSeverity::Warning ? "W " : "E ") + i.path + ": " + i.message);
    return out;
}

// For documents that have to parse. The text streamed after EXPECT_TRUE is evaluated only when the
// check fails, so front() is not reached while ok() holds. A failure is recorded but does not end
// the test.
AlarmPipelineSet parse(const char* text) {
    const auto parsed = parseAlarmPipelines(json::parse(text));
    EXPECT_TRUE(parsed.ok()) << findings(parsed.issues).front();
    return parsed.set();
}

TEST(PipelineParser, DropsBadItemsWithFindingsAndKeepsTheRest) {
    const auto parsed = parseAlarmPipelines(json::parse(R"({"alarmPipelines": {"enabled": 1, "pipelines": [5,
        {"id": "a", "nodes": [{"id": "s", "type": "Start", "props": [1, 2]}, {"id": "l", "type": "log"},
                              {"id": "l", "type": "end"}, {"type": "end"}, {"id": "w", "type": "switch"}],
         "edges": [{"fromNode": "l", "toNode": "w", "fromPort": "out3"}, {"fromNode": "w", "toNode": "l", "fromPort": "out3"},
                   {"fromNode": "x", "toNode": "l", "fromPort": "out"}, {"fromNode": "a"}, {"fromNode": "l", "toNode": "w"}]},
        {"id": "a", "nodes": [7]}, {"id": 7}]}})"));
    // Indices count positions in the document, not kept items: the missing id is reported at
    // nodes[3] although nodes[2] was dropped before it. The 7 among the nodes of the second "a"
    // gives no finding, as that pipeline is refused for its id.
    EXPECT_EQ(findings(parsed.issues),
              (std::vector<std::string>{"E alarmPipelines.enabled: must be a boolean",
                                        "E alarmPipelines.pipelines[0]: must be an object",
                                        "E alarmPipelines.pipelines[1].nodes[2].id: duplicate node id 'l'",
                                        "E alarmPipelines.pipelines[1].nodes[3].id: missing or empty node id",
                                        "E alarmPipelines.pipelines[1].edges[3]: edge must name both fromNode and toNode",
                                        "E alarmPipelines.pipelines[2].id: duplicate pipeline id 'a'",
                                        "E alarmPipelines.pipelines[3].id: missing or empty pipeline id"}));
    // The number 1 is refused rather than read as true, and the flag ends up false.
    EXPECT_FALSE(parsed.enabled);
    ASSERT_EQ(parsed.pipelines.size(), 1u);
    const AlarmPipeline& a = parsed.pipelines[0];
    // Type names are case-sensitive, so "Start" becomes Unknown. The node is kept and the parser
    // reports nothing; the graph checks report unknown types. Its array props are replaced by an
    // empty object.
    EXPECT_EQ(a.nodes[0].type, PipelineNodeType::Unknown);
    EXPECT_EQ(a.nodes[0].props, json::object());
    // Five edges less the one without toNode. The edge from "x" survives although no node has that
    // id.
    ASSERT_EQ(a.edges.size(), 4u);
    // The port "out3" is cleared on the edge leaving the log node but kept on the one leaving the
    // switch.
    EXPECT_EQ(a.edges[0].fromPort, "");
    EXPECT_EQ(a.edges[1].fromPort, "out3");
    EXPECT_EQ(a.edges[2].fromPort, "out");
    // Both edges from l to w carry an empty port, the first by clearing and the last by default.
    // Parallel edges are not merged, so w comes back twice.
    EXPECT_EQ(nodeSuccessors(a, "l", ""), (std::vector<std::string>{"w", "w"}));
    EXPECT_EQ(startNodeId(a), "");

    // The fault is in the document root, which has an empty path, hence the gap after E.
    EXPECT_EQ(findings(parseAlarmPipelines(json::array()).issues),
              std::vector<std::string>{"E : project document must be an object"});
    EXPECT_EQ(findings(parseAlarmPipelines(json::parse(R"({"alarmPipelines": null})")).issues),
              std::vector<std::string>{"E alarmPipelines: must be an object"});
    EXPECT_TRUE(parseAlarmPipelines(json::parse(R"({"alarmPipelines": {"enabled": true}})")).enabled);
}

TEST(PipelineParser, JumpDestinationTakesTheFirstStringMember) {
    PipelineNode node;
    // A member that is not a string is passed over, so the search goes on from target to
    // pipelineId.
    node.props = {{"target", 5}, {"pipelineId", "p2"}};
    EXPECT_EQ(jumpDestination(node), "p2");
    // An empty string still counts as a string: the search stops there and does not fall through
    // to target.
    node.props = {{"pipeline", ""}, {"target", "p2"}};
    EXPECT_EQ(jumpDestination(node), "");
    node.props = {{"pipeline", 5}, {"target", "B"}};
    EXPECT_EQ(jumpDestination(node), "B");
}

TEST(PipelineGraphChecks, ReportDrawingsThatCannotRunOrFinish) {
    // In "line", s leads to l, which has no way on, and to w, which has no false edge and points
    // at the absent x; nothing leads to j. In "loop", a and b feed each other and j is
    // unreachable, yet its jump to p2 still counts towards the cycle loop, p2, loop.
    const auto set = parseAlarmPipelines(json::parse(R"({"alarmPipelines": {"pipelines": [
        {"id": "empty"},
        {"id": "two", "nodes": [{"id": "a", "type": "start"}, {"id": "b", "type": "start"}, {"id": "c", "type": "Start"}]},
        {"id": "line", "nodes": [{"id": "s", "type": "start"}, {"id": "l", "type": "log"}, {"id": "e", "type": "end"},
                                 {"id": "w", "type": "switch"}, {"id": "j", "type": "jump", "props": {"pipeline": "zz"}}],
         "edges": [{"fromNode": "s", "toNode": "l"}, {"fromNode": "s", "toNode": "w"}, {"fromNode": "w", "toNode": "e", "fromPort": "true"},
                   {"fromNode": "w", "toNode": "x"}]},
        {"id": "loop", "nodes": [{"id": "s", "type": "start"}, {"id": "a", "type": "log"}, {"id": "b", "type": "log"},
                                 {"id": "j", "type": "jump", "props": {"pipeline": "p2"}}],
         "edges": [{"fromNode": "s", "toNode": "a"}, {"fromNode": "a", "toNode": "b"}, {"fromNode": "b", "toNode": "a"}]},
        {"id": "p2", "nodes": [{"id": "s", "type": "start"}, {"id": "j", "type": "jump", "props": {"target": "loop"}}],
         "edges": [{"fromNode": "s", "toNode": "j"}]}]}})"));
    // Within a pipeline, findings on single nodes come first, then edges, then what a walk from
    // the start shows; jump cycles between pipelines close the list. "two" counts 2 starts because
    // "Start" is an unknown type, and it gets no reachability warnings, since there is no single
    // start to walk from.
    EXPECT_EQ(findings(checkPipelineGraphs(set.set())),
              (std::vector<std::string>{
                  "E alarmPipelines.pipelines[0]: pipeline has no start node, so it can never run",
                  "E alarmPipelines.pipelines[1]: pipeline has 2 start nodes; which one runs is ambiguous",
                  "E alarmPipelines.pipelines[1].nodes[2]: unknown node type 'Start'",
                  "W alarmPipelines.pipelines[2].nodes[3]: switch has no 'false' branch",
                  "E alarmPipelines.pipelines[2].nodes[4]: jump target pipeline 'zz' does not exist",
                  "E alarmPipelines.pipelines[2].edges[3]: edge ends at node 'x', which does not exist",
                  "W alarmPipelines.pipelines[2].nodes[4]: node is not reachable from the start node",
                  "W alarmPipelines.pipelines[2]: path ends at node 'l' without reaching an end node",
                  "E alarmPipelines.pipelines[3]: pipeline contains a cycle through node 'a', so it would never finish",
                  "W alarmPipelines.pipelines[3].nodes[3]: node is not reachable from the start node",
                  "E alarmPipelines: jump cycle: pipeline 'loop' can reach 'loop' again through jump nodes, so it "
                  "would never finish"}));
    EXPECT_TRUE(checkPipelineGraphs({}).empty());
}

TEST(PipelineGraphChecks, ASaveIsRefusedOnlyForErrors) {
    // The save check takes the raw document, so its result holds both the parser's findings and
    // those of the graph checks.
    const auto saveFindings = [](const char* document) { return checkPipelinesForSave(json::parse(document)); };
    const auto warnOnly = saveFindings(R"({"alarmPipelines": {"pipelines": [{"id": "p", "nodes": [
        {"id": "s", "type": "start"}, {"id": "w", "type": "switch"}, {"id": "e", "type": "end"}],
        "edges": [{"fromNode": "s", "toNode": "w"}, {"fromNode": "w", "toNode": "e", "fromPort": "true"}]}]}})");
    EXPECT_EQ(findings(warnOnly), std::vector<std::string>{"W alarmPipelines.pipelines[0].nodes[1]: switch has no 'false' branch"});
    EXPECT_FALSE(hasBlockingPipelineFinding(warnOnly));
    // A shape error does not cut the check short: the graph of the same document is still
    // examined, and its finding follows the parser's.
    const auto shapeAndGraph = saveFindings(R"({"alarmPipelines": {"enabled": "yes", "pipelines": [{"id": "p"}]}})");
    EXPECT_EQ(findings(shapeAndGraph),
              (std::vector<std::string>{"E alarmPipelines.enabled: must be a boolean",
                                        "E alarmPipelines.pipelines[0]: pipeline has no start node, so it can never run"}));
    EXPECT_TRUE(hasBlockingPipelineFinding(shapeAndGraph));
}

// One pipeline run driven by hand. It owns its set, so a test can edit the drawing between two
// advances, and it collects the steps of all advances in stepNodes while last holds just the
// newest result.
struct Walk {
    AlarmPipelineSet set;
    PipelineRunState state;
    std::vector<std::string> stepNodes;
    PipelineWalkResult last;

    Walk(const char* document, const std::string& pipeline) : set(parse(document)) {
        state = startPipelineRun(set, pipeline, "A1");
    }
    // Storing the returned state is what moves the run on; without it the next call would start
    // again from the old position. A null evaluator is a case the tests use on purpose.
    void run(NotifyTime now, ConditionEvaluator evaluator = nullptr) {
        last = advancePipelineRun(set, state, now, evaluator, nullptr);
        state = last.state;
        // A step without a node id is recorded by its message, so it still shows in the list.
        for (const auto& s : last.steps) stepNodes.push_back(s.nodeId.empty() ? s.message : s.nodeId);
    }
};

using kordo::notifications_test::kSecond;

TEST(PipelineEngine, SplitsWaitsAtDelaysAndResumesOnTime) {
    Walk w(R"({"alarmPipelines": {"pipelines": [{"id": "P", "nodes": [
        {"id": "S", "type": "start"}, {"id": "X", "type": "splitter"}, {"id": "L1", "type": "log"},
        {"id": "D", "type": "delay", "props": {"seconds": 60}}, {"id": "N", "type": "notification"},
        {"id": "D2", "type": "delay", "props": {"delayMs": 500}}, {"id": "L2", "type": "log"}, {"id": "E", "type": "end"}],
      "edges": [{"fromNode": "S", "toNode": "X"}, {"fromNode": "X", "toNode": "L1"}, {"fromNode": "X", "toNode": "D"},
                {"fromNode": "X", "toNode": "D2"}, {"fromNode": "D2", "toNode": "L2"},
                {"fromNode": "D", "toNode": "N"}, {"fromNode": "N", "toNode": "E"}]}]}})",
           "P");
    const NotifyTime t = 1000 * kSecond;
    // Visits are S, X, L1, D and D2, five in all, but of these only the log yields a step. Both
    // delays now wait, and the wake-up is the earlier one: 500 ms, or 500'000'000 ns, after t.
    w.run(t);
    EXPECT_EQ(w.stepNodes, std::vector<std::string>{"L1"});
    ASSERT_TRUE(w.last.hasWakeUp);
    EXPECT_EQ(w.last.wakeUpAt, t + 500'000'000);
    EXPECT_EQ(w.state.visits, 5);
    w.run(t + 500'000'000);  // exactly at the first wake-up: only the earlier branch goes on
    EXPECT_EQ(w.stepNodes, (std::vector<std::string>{"L1", "L2"}));
    EXPECT_EQ(w.last.wakeUpAt, t + 60 * kSecond);
    // The 60 seconds of D count from t, when the walk reached it, not from the advance in between.
    // The end node adds no step, so N is the last entry.
    w.run(t + 60 * kSecond);
    EXPECT_EQ(w.stepNodes, (std::vector<std::string>{"L1", "L2", "N"}));
    EXPECT_TRUE(w.state.finished);
    EXPECT_EQ(w.last.steps[0].kind, PipelineStepKind::Notify);
    // Advancing a finished run must be harmless: same state, no steps.
    const auto again = advancePipelineRun(w.set, w.state, t + 100 * kSecond, nullptr, nullptr);
    EXPECT_EQ(again.state, w.state);
    EXPECT_TRUE(again.steps.empty());
}

TEST(PipelineEngine, DelayMembersAndTheirBounds) {
    const auto delay = [](json props) {
        PipelineNode node;
        node.type = PipelineNodeType::Delay;
        node.props = std::move(props);
        return nodeDelayMs(node);
    };
    // Zero is a valid delay and wins over the seconds beside it; it is not treated as absent.
    EXPECT_EQ(delay({{"delayMs", 0}, {"seconds", 10}}), 0);
    // Text is not converted to a number. With no other member the delay is 0, and with a numeric
    // one, as in the next case, that one is used.
    EXPECT_EQ(delay({{"delayMs", "500"}}), 0);
    EXPECT_EQ(delay({{"delayMs", "500"}, {"ms", 20}}), 20);
    EXPECT_EQ(delay({{"delaySec", -3}}), 0);
    EXPECT_EQ(delay({{"seconds", 2}}), 2000);
    // duration is in seconds and rounds to the nearest millisecond: 0.0004 s is 0.4 ms and gives
    // 0, 0.0006 s is 0.6 ms and gives 1.
    EXPECT_EQ(delay({{"duration", 0.0004}}), 0);
    EXPECT_EQ(delay({{"duration", 0.0006}}), 1);
    // Ten million seconds is about 115 days; the cap is 31 * 86'400 * 1000 = 2'678'400'000 ms.
    EXPECT_EQ(delay({{"duration", 10000000}}), 2'678'400'000);
    // Every form is held to 31 days, so no wake-up time can overflow.
    EXPECT_EQ(delay({{"delayMs", INT64_MAX}}), 2'678'400'000);
    // Multiplying this by 1000 would overflow 64 bits, so the cap has to hold without that product
    // being formed as an integer.
    EXPECT_EQ(delay({{"seconds", INT64_MAX}}), 2'678'400'000);
    EXPECT_EQ(delay(json::array()), 0);
}

bool alwaysTrue(const PipelineNode&, const ConditionContext*) { return true; }

TEST(PipelineEngine, ConditionsPickTheirPortsOnly) {
    const char* doc = R"({"alarmPipelines": {"pipelines": [{"id": "P", "nodes": [
        {"id": "S", "type": "start"}, {"id": "W", "type": "switch"}, {"id": "T", "type": "log"},
        {"id": "F", "type": "log"}, {"id": "Y", "type": "log"}],
      "edges": [{"fromNode": "S", "toNode": "W"}, {"fromNode": "W", "toNode": "T", "fromPort": "true"},
                {"fromNode": "W", "toNode": "F", "fromPort": "false"}, {"fromNode": "W", "toNode": "Y", "fromPort": "yes"}]}]}})";
    Walk yes(doc, "P");
    // A true condition follows the port named "true" alone; "yes" is no synonym, so Y stays
    // unvisited.
    yes.run(0, alwaysTrue);
    EXPECT_EQ(yes.stepNodes, std::vector<std::string>{"T"});
    Walk no(doc, "P");
    // Without an evaluator the condition counts as false, and the run takes the "false" branch
    // instead of stopping.
    no.run(0);
    EXPECT_EQ(no.stepNodes, std::vector<std::string>{"F"});
}

TEST(PipelineEngine, StopsLoopsAndJumpCycles) {
    Walk loop(R"({"alarmPipelines": {"pipelines": [{"id": "P", "nodes": [
        {"id": "S", "type": "start"}, {"id": "A", "type": "log"}, {"id": "B", "type": "log"}],
      "edges": [{"fromNode": "S", "toNode": "A"}, {"fromNode": "A", "toNode": "B"}, {"fromNode": "B", "toNode": "A"}]}]}})",
              "P");
    loop.run(0);
    // The first visit is S, which yields no step, and the other 999 are logs. Visit 1001 breaks
    // the limit and adds the stop as step 1000.
    ASSERT_EQ(loop.last.steps.size(), 1000u);
    EXPECT_EQ(loop.last.steps.back().kind, PipelineStepKind::BudgetExhausted);
    EXPECT_EQ(loop.last.steps.back().message, "pipeline run exceeded 1000 node visits and was stopped");
    EXPECT_TRUE(loop.state.finished);
    EXPECT_EQ(loop.state.visits, 1001);

    Walk jumps(R"({"alarmPipelines": {"pipelines": [
        {"id": "A", "nodes": [{"id": "s", "type": "start"}, {"id": "l", "type": "log"}, {"id": "j", "type": "jump", "props": {"pipeline": "B"}}],
         "edges": [{"fromNode": "s", "toNode": "l"}, {"fromNode": "l", "toNode": "j"}]},
        {"id": "B", "nodes": [{"id": "s", "type": "start"}, {"id": "j", "type": "jump", "props": {"target": "A"}}],
         "edges": [{"fromNode": "s", "toNode": "j"}]}]}})",
               "A");
    jumps.run(0);
    // A is entered at depths 0, 2, 4 and so on up to 16, nine times in all. The jump out of the
    // ninth pass would make the depth 17, and the counter keeps that value.
    EXPECT_EQ(jumps.state.jumpDepth, 17);
    EXPECT_EQ(jumps.last.steps.back().message,
              "pipeline run exceeded a jump depth of 16 and was stopped (likely a jump cycle)");
    EXPECT_EQ(jumps.last.steps.size(), 10u);  // the log of A before each of its nine passes, then the stop

    // An unknown pipeline id gives a run that is finished from the outset, so it never needs
    // advancing.
    EXPECT_TRUE(startPipelineRun(jumps.set, "missing", "A1").finished);
}

TEST(PipelineEngine, DropsEntriesWhoseNodeWasRemoved) {
    Walk w(R"({"alarmPipelines": {"pipelines": [{"id": "P", "nodes": [
        {"id": "S", "type": "start"}, {"id": "D", "type": "delay", "props": {"delayMs": 10}}],
      "edges": [{"fromNode": "S", "toNode": "D"}]}]}})",
           "P");
    w.run(0);
    ASSERT_FALSE(w.state.finished);
    // Removes D, the node the run is waiting at, while the edge to it stays.
    w.set.pipelines[0].nodes.pop_back();
    // The wake-up was due at 10 ms and now is 100 ms. S and D took a visit each, and taking up the
    // entry of the missing node costs the third; then nothing is left and the run finishes.
    w.run(100'000'000);
    EXPECT_TRUE(w.state.finished);
    EXPECT_EQ(w.state.visits, 3);
}

}  // namespace
}  // namespace arvane::notifications
