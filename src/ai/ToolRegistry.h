#pragma once
// The registry of the tools a model or an outside AI client may call. The
// argument check lives here so every call path refuses the same shapes the
// same way before any handler spends work on them.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/AiRecords.h"
#include "ai/AiWorkPool.h"

namespace arvane::ai {

// One line naming where an argument problem is and what it is.
std::string schemaProblem(const std::string& path, const std::string& text);

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD, so a
// page built from device or file text can always be serialised.
std::string validUtf8(std::string_view text);
// The same for every string and member name inside a JSON value.
void makeValidUtf8(nlohmann::json& value);
// At most maxBytes of text, never cutting a character in two.
std::string cutUtf8(std::string_view text, std::size_t maxBytes);

// Cursor texts are "o" and the decimal offset of the next page's first item.
std::string encodeCursor(std::uint64_t offset);
std::optional<std::uint64_t> decodeCursor(std::string_view text);

struct ResultPage {
    nlohmann::json items = nlohmann::json::array();
    std::optional<std::string> nextCursor;
    std::size_t total = 0;
    bool truncatedByBytes = false;
};

class ToolRegistry;

enum class ToolClass { read = 0, propose = 1, act = 2 };
std::string toolClassName(ToolClass toolClass);

struct ToolResult {
    bool ok = true;
    nlohmann::json value = nlohmann::json::object();
    std::string errorCode;
    std::string message;
};
ToolResult toolErrorResult(std::string code, std::string message);

struct ToolContext {
    const Principal& principal;
    std::size_t maxResponseBytes = 0;
    AiWorkPool::Deadline* deadline = nullptr;  // null when the tool runs inline on the caller's thread
    ToolRegistry* registry = nullptr;
};

struct ToolEntry {
    std::string name;
    std::string title;
    std::string description;
    nlohmann::json inputSchema = {{"type", "object"}, {"properties", nlohmann::json::object()}};
    ToolClass toolClass = ToolClass::read;
    std::vector<Capability> capabilities;
    bool supportsDryRun = false;
    std::size_t maxResponseBytes = 262144;
    std::int64_t timeoutMs = 10000;
    std::function<ToolResult(const nlohmann::json&, ToolContext&)> handler;
    std::function<bool()> isEnabled;
    bool isUserTool = false;
};

// The caller questions the tool layer asks; kept free of the authentication code.
// An empty function answers "no".
struct ToolGates {
    std::function<bool(const Principal&, Capability)> hasCapability;
    std::function<bool()> tagAccessRestricted;
};

enum class ToolDeny {
    NONE = 0,
    UNKNOWN_TOOL,
    OUT_OF_SCOPE,
    CAPABILITY,
    WRITES_NOT_ALLOWED,
    TAG_ACCESS_OPEN,
    SWITCHED_OFF
};

struct ToolProblem {
    std::string name;
    std::string message;
};

enum class ToolOutcome { OK = 0, TOOL_ERROR, UNKNOWN_TOOL, BAD_ARGUMENTS, BUSY, TIMEOUT, RESPONSE_TOO_LARGE, FAILED };
std::string toolOutcomeName(ToolOutcome code);

struct ToolCallOutcome {
    ToolOutcome code = ToolOutcome::OK;
    nlohmann::json result;
    std::string errorCode;
    std::string message;
    std::size_t bytes = 0;
    std::int64_t ms = 0;
};

inline constexpr std::size_t kToolCallsPerCaller = 8;
inline constexpr std::size_t kMaxToolResponseBytes = 1048576;
inline constexpr std::size_t kRetiredUserToolsKept = 512;

class ToolRegistry {
public:
    ToolRegistry(ToolGates gates, std::function<void(const AuditRow&)> auditSink, std::shared_ptr<AiWorkPool> pool);

    void add(ToolEntry entry);
    void addUserTool(std::vector<ToolEntry> entries, std::vector<ToolProblem>* problems = nullptr);
    // Handles share ownership: an entry stays whole while anyone holds it,
    // however many reloads retire it meanwhile.
    std::shared_ptr<const ToolEntry> find(std::string_view name) const;
    std::vector<std::shared_ptr<const ToolEntry>> list() const;
    std::vector<std::shared_ptr<const ToolEntry>> listFor(const Principal& caller) const;
    ToolDeny checkAccess(const ToolEntry& entry, const Principal& caller) const;
    static std::string denyReasonCode(ToolDeny deny);

    // Runs one call on the AI tool pool; the callback gets exactly one outcome.
    // Refusals are answered on the calling thread before this returns.
    void callAsync(const Principal& caller, const std::string& name, const nlohmann::json& arguments,
                   std::function<void(ToolCallOutcome)> callback);
    // The same for a caller whose answer is cheap to send once it is made:
    // `prepare` gets the outcome as soon as it is known (on the pool thread,
    // before the call's audit row is committed) and makes the answer; the
    // function it returns sends it once the row is committed, on the thread
    // where the commit ends, so the answer takes no further hand-off. That
    // function must not block. A refusal runs both at once.
    using PreparedAnswer = std::function<void()>;
    void callAsyncPrepared(const Principal& caller, const std::string& name, const nlohmann::json& arguments,
                           std::function<PreparedAnswer(ToolCallOutcome)> prepare);
    // Blocks until the outcome arrives, at the latest at the tool's time limit.
    ToolCallOutcome call(const Principal& caller, const std::string& name, const nlohmann::json& arguments);
    // Runs a built-in tool on the calling thread on behalf of a user tool.
    ToolResult callInline(const Principal& caller, const std::string& name, const nlohmann::json& arguments,
                          const std::string& parentLabel);
    void audit(const Principal& caller, const std::string& name, const nlohmann::json& arguments,
               const ToolCallOutcome& outcome, ToolDeny deny) const;

    struct InFlight {
        std::mutex mutex;
        std::map<std::string, std::size_t> counts;
        std::size_t perCallerCap = kToolCallsPerCaller;
    };

    // Where the rows of pool calls go when their answer may wait for the
    // commit without a thread waiting with it: `stored` runs once the row is
    // written or its write has failed. Set once while wiring, before any
    // call; without it those rows go to the blocking sink as well.
    using AuditThenSink = std::function<void(const AuditRow&, std::function<void()> stored)>;
    void setAuditThenSink(AuditThenSink sink) { auditThenSink_ = std::move(sink); }

    const ToolGates& gates() const { return gates_; }
    const std::shared_ptr<AiWorkPool>& pool() const { return pool_; }

    // {offset, limit} from "cursor" and "limit"; empty (error set) for a cursor this server did not issue.
    static std::optional<std::pair<std::uint64_t, std::uint64_t>> pagingArgs(const nlohmann::json& arguments,
                                                                             std::uint64_t defaultLimit,
                                                                             std::uint64_t maxLimit,
                                                                             std::string* error = nullptr);
    // One page under a count limit and a byte budget. Callers that add members of their
    // own to the page object take those members' size off the budget first.
    static ResultPage pageOf(const nlohmann::json& items, std::uint64_t offset, std::uint64_t limit,
                             std::uint64_t byteBudget);
    static nlohmann::json pageJson(ResultPage&& page, const std::string& itemsKey);

    // Checks a whole argument object against a tool's input schema; empty when it passes.
    static std::optional<std::string> checkArguments(const nlohmann::json& schema, const nlohmann::json& arguments);

    // Checks one value against one schema node; stops at the first problem.
    static std::optional<std::string> validateArguments(const nlohmann::json& schema, const nlohmann::json& value,
                                                        const std::string& path);

private:
    // The one of the two that is set answers the call.
    struct Answer {
        std::function<void(ToolCallOutcome)> callback;
        std::function<PreparedAnswer(ToolCallOutcome)> prepare;
    };
    void startCall(const Principal& caller, const std::string& name, const nlohmann::json& arguments, Answer answer);
    AuditRow auditRow(const Principal& caller, const std::string& name, const nlohmann::json& arguments,
                      const ToolCallOutcome& outcome, ToolDeny deny) const;

    ToolGates gates_;
    std::function<void(const AuditRow&)> auditSink_;
    AuditThenSink auditThenSink_;
    std::shared_ptr<AiWorkPool> pool_;
    mutable std::shared_mutex mutex_;
    std::vector<std::shared_ptr<const ToolEntry>> tools_;
    std::vector<std::shared_ptr<const ToolEntry>> retiredUserTools_;
    std::shared_ptr<InFlight> inFlight_ = std::make_shared<InFlight>();
};

}  // namespace arvane::ai
