/*
 * Keeps the registry's user tools in step with the project document. Everything leads to reload,
 * which reads the document, judges each definition, hands the usable ones to the registry and then
 * swaps in the new list; the worker and list() call it when something may have changed, put and
 * remove force it after a save. reloadMutex_ lets one reload run at a time, while stateMutex_
 * guards the list, the verdict cache and the recheck flag and is held only briefly, not during an
 * engine check. Project access has to be set before a reload does anything.
 */
#include "mcp/UserToolService.h"

#include <future>
#include <set>

#include <spdlog/spdlog.h>

#include "mcp/UserToolRun.h"
#include "mcp/UserToolsCheck.h"
#include "scripting/ScriptEngine.h"

namespace arvane::mcp {

using nlohmann::json;

namespace {

constexpr std::size_t kProblemCacheEntries = 256;
constexpr std::size_t kCompileErrorBytes = 300;
const char* const kNoProjectText = "There is no project to keep the tool in. Create a project first.";

// Answers that say the check could not run rather than what the handler is:
// they are not remembered, so the next pass checks again.
bool temporaryCheckFailure(const std::string& message) {
    for (const char* prefix : {"script engine not running", "the gateway is stopping", "the script could not run:",
                               "the script host", "Timeout:", "no script host could start"})
        if (message.starts_with(prefix)) return true;
    return false;
}

// Visits the definition objects of the document in project order, then array
// order, until `visit` returns true.
template <typename Visit>
bool forEachStoredDefinition(json& document, Visit&& visit) {
    // The result tells whether a visit stopped the walk. Projects or tool lists of the wrong shape
    // are passed over, so a damaged part of the document does not hide the tools in the rest.
    if (!document.is_object()) return false;
    const auto projects = document.find("projects");
    if (projects == document.end() || !projects->is_array()) return false;
    for (auto& project : *projects) {
        if (!project.is_object()) continue;
        const auto tools = project.find("mcpTools");
        if (tools == project.end() || !tools->is_array()) continue;
        // The visitor gets the array and an index so that it can replace or erase in place. After
        // an erase it must return true: the next element moves into slot i, and going on with i +
        // 1 would skip it.
        for (std::size_t i = 0; i < tools->size(); ++i)
            if (visit(*tools, i)) return true;
    }
    return false;
}

// Elements that are not objects or have no text name simply do not match, so a search can pass
// over broken entries without an exception.
bool namedAs(const json& element, const std::string& name) {
    if (!element.is_object()) return false;
    const auto it = element.find("name");
    return it != element.end() && it->is_string() && it->get_ref<const std::string&>() == name;
}

// Counts broken and disabled entries as well, which is also how reload measures the limit.
std::size_t storedCount(json& document) {
    std::size_t count = 0;
    forEachStoredDefinition(document, [&count](json&, std::size_t) {
        ++count;
        return false;
    });
    return count;
}

}  // namespace

// Both lists are built once and live as long as the program, so the returned reference stays
// valid. The propose list starts as a copy of the read list, which therefore has to be declared
// first. A class other than propose gets the read list.
const std::vector<std::string>& facadeMethods(ai::ToolClass toolClass) {
    static const std::vector<std::string> read = {"read_tags",          "list_tags",           "search_tags",
                                                  "query_history",      "list_active_alarms", "query_alarm_journal",
                                                  "list_named_queries"};
    static const std::vector<std::string> propose = [] {
        std::vector<std::string> names = read;
        names.push_back("propose_tag_write");
        names.push_back("propose_resource_change");
        return names;
    }();
    return toolClass == ai::ToolClass::propose ? propose : read;
}

UserToolService::UserToolService(ai::ToolRegistry& registry)
    : registry_(&registry), shared_(std::make_shared<Shared>()) {
    shared_->registry = &registry;
}

UserToolService::~UserToolService() {
    stop();
    // Registered handlers share ownership of this object and may outlive the service. With the
    // engine pointer cleared, a run started later answers UNAVAILABLE instead of using an engine
    // that may be gone.
    shared_->engine.exchange(nullptr);
}

void UserToolService::setProjectAccess(ReadProject readProject, EditProject editProject,
                                       ProjectGeneration projectGeneration) {
    // After the swap this local holds the old functions. It is declared before the lock and so
    // destroyed after it, which means their destructors run without the mutex held.
    Hooks next{std::move(readProject), std::move(editProject), std::move(projectGeneration)};
    std::lock_guard lock(hooksMutex_);
    std::swap(hooks_, next);
}

UserToolService::Hooks UserToolService::hooks() const {
    std::lock_guard lock(hooksMutex_);
    // Callers get a copy, so they can run the functions without holding the mutex and are not
    // disturbed when the functions are replaced meanwhile.
    return hooks_;
}

void UserToolService::setScriptEngine(scripting::ScriptEngine* engine) {
    // The engine is swapped before the flag is set, so a reload that sees the flag also sees the
    // new engine. The flag makes the next pass run even though the project has not changed, since
    // tools may have been turned down only for want of an engine.
    shared_->engine.exchange(engine);
    std::lock_guard lock(stateMutex_);
    recheck_ = true;
}

void UserToolService::start() {
    std::lock_guard lock(workerMutex_);
    // A second call while the worker exists does nothing. After a stop that joined it, the flag is
    // reset and a new worker starts.
    if (worker_.joinable()) return;
    stopping_ = false;
    worker_ = std::thread([this] { work(); });
}

void UserToolService::stop() {
    {
        std::lock_guard lock(workerMutex_);
        stopping_ = true;
    }
    workerWake_.notify_all();
    // The join happens outside the lock because the worker needs workerMutex_ to leave its wait,
    // and holding it here would deadlock. A thread cannot join itself, hence the comparison of
    // ids.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void UserToolService::work() {
    std::unique_lock lock(workerMutex_);
    while (!stopping_) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        // The predicate ends the wait early only for a stop; otherwise the second runs out and a
        // pass follows. The first pass thus comes about one second after start.
        workerWake_.wait_until(lock, deadline, [this] { return stopping_; });
        if (stopping_) break;
        // The mutex is released during the reload so that stop() can set its flag meanwhile. A
        // reload already under way is finished before the thread ends.
        lock.unlock();
        // An exception leaving a thread function would terminate the process, so it is logged and
        // the next pass tries again.
        try {
            reload(false);
        } catch (const std::exception& e) {
            spdlog::warn("[UserTools] reload failed: {}", e.what());
        }
        lock.lock();
    }
}

void UserToolService::reload(bool force) {
    // Held for the whole pass, so an older reading of the document cannot replace the result of a
    // newer one when the worker and a caller meet here.
    std::lock_guard reloadLock(reloadMutex_);
    const Hooks h = hooks();
    if (!h.readProject) return;
    // The generation is read before the document. A save that lands between the two is then
    // recorded under the older number and simply loaded again on the next pass; in the opposite
    // order it could be missed.
    const std::int64_t generation = h.projectGeneration ? h.projectGeneration() : -1;
    {
        std::lock_guard lock(stateMutex_);
        // Without a generation function there is no way to see a change, so every pass is due.
        // With one, a pass that finds the same number again, no force and no recheck ends here.
        const bool due = force || recheck_ || !h.projectGeneration || generation != lastGeneration_;
        if (!due) return;
        // Cleared before the work starts, so that a new engine set during the pass raises the flag
        // again and is not lost.
        recheck_ = false;
    }
    std::shared_ptr<const json> read;
    try {
        read = h.readProject();
    } catch (const std::exception& e) {
        std::lock_guard lock(stateMutex_);
        // The same error is logged once, not every second. The last list and the registered tools
        // stay in place while the project cannot be read.
        if (readError_ != e.what()) spdlog::warn("[UserTools] Could not read the project to load tools: {}", e.what());
        readError_ = e.what();
        // Tried again on the next pass, since the generation was not taken.
        recheck_ = true;
        return;
    }

    // A verdict is logged when it is new, not on every pass that repeats it.
    std::map<std::string, std::string> logged;
    {
        std::lock_guard lock(stateMutex_);
        for (const auto& d : definitions_) logged.emplace(d.project + "\n" + d.name, d.problem);
    }
    std::vector<UserToolDefinition> loaded;
    std::set<std::string> names;
    bool recheckDue = false;
    // A null document is treated as one without tools, so the list becomes empty rather than
    // keeping its old content.
    static const json kNothing;
    const json& document = read ? *read : kNothing;
    if (const auto projects = document.is_object() ? document.find("projects") : document.end();
        projects != document.end() && projects->is_array()) {
        for (const auto& project : *projects) {
            if (!project.is_object()) continue;
            const auto tools = project.find("mcpTools");
            if (tools == project.end() || !tools->is_array()) continue;
            const std::string projectName = project.value("name", std::string());
            for (std::size_t i = 0; i < tools->size(); ++i) {
                ParsedUserTool parsed = parseUserToolDefinition((*tools)[i], registry_);
                UserToolDefinition d = std::move(parsed.definition);
                d.project = projectName;
                if (d.name.empty()) d.name = "tool-" + std::to_string(i);
                // The order of the tests decides which reason is shown. Every entry counts towards
                // the limit, even an invalid one, so the 65th is ignored whatever came before it.
                if (loaded.size() >= kMaxUserTools) {
                    d.markInvalid("more than 64 user tools; this one is ignored");
                } else if (!parsed.problems.empty()) {
                    // The parser's verdict stands.
                } else if (names.contains(d.name)) {
                    d.markInvalid("another tool already has the name '" + d.name + "'; this one is ignored");
                } else {
                    // The name is taken before the handler is checked. A tool whose handler fails
                    // therefore still blocks later ones of the same name, while one the parser
                    // rejected does not.
                    names.insert(d.name);
                    // This step comes last because it may wait for the engine. Handlers with a
                    // remembered verdict cost only a lookup.
                    if (std::string problem = compileProblem(d.source); !problem.empty()) {
                        // An answer that was not cached is a check that could not run: due again.
                        {
                            std::lock_guard lock(stateMutex_);
                            if (!problemCache_.contains(d.source)) recheckDue = true;
                        }
                        d.markInvalid(std::move(problem));
                    }
                }
                const auto seen = logged.find(d.project + "\n" + d.name);
                if (!d.valid && (seen == logged.end() || seen->second != d.problem))
                    spdlog::warn("[UserTools] Tool '{}' is invalid and not offered: {}", d.name, d.problem);
                loaded.push_back(std::move(d));
            }
        }
    }

    std::vector<ai::ToolEntry> entries;
    for (const auto& d : loaded)
        if (d.valid && d.enabled) entries.push_back(makeEntry(d));
    std::vector<ai::ToolProblem> refused;
    registry_->addUserTool(std::move(entries), &refused);
    // The registry can turn down entries that passed here, and its reason becomes their verdict.
    // Only a tool still valid is marked, so an ignored duplicate of the same name keeps its own
    // reason.
    for (const auto& refusal : refused)
        for (auto& d : loaded)
            if (d.name == refusal.name && d.valid) d.markInvalid(refusal.message);

    // Declared outside the block so that the old definitions are destroyed after the mutex is
    // released.
    std::vector<UserToolDefinition> previous;
    {
        std::lock_guard lock(stateMutex_);
        previous.swap(definitions_);
        definitions_ = std::move(loaded);
        lastGeneration_ = generation;
        readError_.clear();
        // Keeps a flag raised by setScriptEngine during this pass and adds the checks that could
        // not run. Plain assignment would drop the former.
        recheck_ = recheck_ || recheckDue;
    }
}

std::vector<UserToolDefinition> UserToolService::list() {
    // Picks up a save that the worker has not noticed yet. The call can take a while when new
    // handlers have to be checked, whereas find() only looks at the present list.
    reload(false);
    std::lock_guard lock(stateMutex_);
    return definitions_;
}

std::optional<UserToolDefinition> UserToolService::find(const std::string& name) const {
    std::lock_guard lock(stateMutex_);
    for (const auto& d : definitions_)
        if (d.name == name) return d;
    return std::nullopt;
}

std::string UserToolService::readError() const {
    std::lock_guard lock(stateMutex_);
    return readError_;
}

std::string UserToolService::compileProblem(const std::string& source) {
    {
        // The lock covers only the lookup. Holding it during the engine's check would block list()
        // and find() for up to the full wait.
        std::lock_guard lock(stateMutex_);
        if (const auto it = problemCache_.find(source); it != problemCache_.end()) return it->second;
    }
    scripting::ScriptEngine* engine = shared_->engine.load();
    // This answer, the one for a missed deadline and the temporary failures return without being
    // cached, which is how reload knows to check again.
    if (engine == nullptr) return "the script engine is not running, so the handler could not be checked";

    // Shared with the callback, which may still set the value after the wait below has given up.
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = promise->get_future();
    engine->checkStrict(source, [promise](bool ok, std::string message) {
        promise->set_value({ok, std::move(message)});
    });
    if (future.wait_until(std::chrono::steady_clock::now() + checkWait_) != std::future_status::ready)
        return "the handler could not be checked in time";
    auto [ok, message] = future.get();
    if (!ok && temporaryCheckFailure(message))
        return "the handler could not be checked: " + truncateText(message, kCompileErrorBytes);
    std::string problem;
    // Compiling is not enough: the source must also define the function that runUserToolHandler
    // names as the entry point.
    if (ok)
        problem = source.find("def handle") != std::string::npos ? "" : "handler: it must define def handle(args, arvane):";
    else
        problem = "handler: " + truncateText(message, kCompileErrorBytes);
    std::lock_guard lock(stateMutex_);
    // The cache is emptied before the new verdict goes in, not after. reload looks the source up
    // right after this call, and a missing entry would be taken for a check that could not run. An
    // empty text is cached too, as the verdict for a good handler.
    if (problemCache_.size() > kProblemCacheEntries) problemCache_.clear();
    problemCache_[source] = problem;
    return problem;
}

ai::ToolEntry UserToolService::makeEntry(const UserToolDefinition& definition) const {
    ai::ToolEntry entry;
    entry.name = definition.name;
    entry.title = definition.name;
    entry.description = definition.description;
    entry.inputSchema = definition.inputSchema;
    entry.toolClass = definition.toolClass;
    entry.capabilities = {security::auth::Capability::RuntimeAccess};
    if (definition.toolClass == ai::ToolClass::propose) entry.capabilities.push_back(security::auth::Capability::AiUse);
    entry.supportsDryRun = false;
    entry.maxResponseBytes = definition.maxResultBytes;
    // The registry's limit is one second above the handler's own, so a definition with 5000 ms
    // gives 6000 here.
    entry.timeoutMs = static_cast<std::int64_t>(definition.timeoutMs) + 1000;
    // Captures the shared part and a copy of the definition instead of this, so the handler
    // depends neither on the service's lifetime nor on definitions_, which the next reload
    // replaces.
    entry.handler = [shared = shared_, definition](const json& arguments, ai::ToolContext& context) {
        return runUserToolHandler(shared, definition, arguments, context);
    };
    entry.isUserTool = true;
    return entry;
}

json UserToolService::describe(const UserToolDefinition& definition) const {
    json out = userToolToJson(definition);
    // These fields are added to the form that put stores; the verdict and the method list are
    // worked out by the service.
    out["project"] = definition.project;
    out["valid"] = definition.valid;
    out["problem"] = definition.problem;
    out["facadeMethods"] = facadeMethods(definition.toolClass);
    return out;
}

UserToolOutcome UserToolService::put(const std::string& name, const json& body) {
    UserToolOutcome outcome;
    // Returns a copy of the outcome with whatever was filled in before, so problems must be set
    // before this is called.
    const auto refuse = [&outcome](services::Outcome ended, std::string error, std::string message) {
        outcome.outcome = ended;
        outcome.error = std::move(error);
        outcome.message = std::move(message);
        return outcome;
    };
    if (!isValidUserToolName(name))
        return refuse(services::Outcome::Invalid, "BAD_REQUEST",
                      "The tool name must be 1-48 characters of a-z, 0-9 and '_', starting with a letter.");
    if (!body.is_object()) return refuse(services::Outcome::Invalid, "BAD_REQUEST", "Body must be a JSON object.");
    // The name may be missing from the body, but one that differs is refused, since it would
    // otherwise be silently overwritten below.
    if (const auto it = body.find("name"); it != body.end() && (!it->is_string() || it->get<std::string>() != name))
        return refuse(services::Outcome::Invalid, "BAD_REQUEST", "The name in the body must match the name in the URL.");
    json copy = body;
    copy["name"] = name;
    ParsedUserTool parsed = parseUserToolDefinition(copy, registry_);
    if (!parsed.problems.empty()) {
        outcome.problems = std::move(parsed.problems);
        return refuse(services::Outcome::Invalid, "BAD_REQUEST", "The definition is not valid.");
    }
    // Any text refuses the save, also one that says the check could not run, so a handler is
    // stored only after the engine has accepted it.
    if (std::string problem = compileProblem(parsed.definition.source); !problem.empty()) {
        outcome.problems = {std::move(problem)};
        return refuse(services::Outcome::Invalid, "BAD_REQUEST", "The definition is not valid.");
    }
    const Hooks h = hooks();
    if (!h.editProject) return refuse(services::Outcome::Unavailable, "UNAVAILABLE", "The project cannot be written here.");

    // What goes into the project is the parsed definition written back as JSON, not the body as it
    // was sent.
    const json stored = userToolToJson(parsed.definition);
    std::string refusal;
    std::string refusalCode;
    std::string saveError;
    // Not read here, but it must live until editProject returns: it marks this thread as making a
    // user tool edit. The mark is per thread, so it covers only work done on this one.
    const UserToolEditScope reviewed;
    const bool saved = h.editProject(
        [&](json& document) {
            if (!document.is_object() || !document.contains("projects") || !document["projects"].is_array() ||
                document["projects"].empty()) {
                refusalCode = "NO_PROJECT";
                refusal = kNoProjectText;
                return false;
            }
            // The first entry with this name is replaced where it stands, so a tool keeps its
            // project and position. This comes before the limit, so a full gateway can still
            // change its tools.
            const bool replaced = forEachStoredDefinition(document, [&](json& tools, std::size_t i) {
                if (!namedAs(tools[i], name)) return false;
                tools[i] = stored;
                return true;
            });
            if (replaced) return true;
            // A new tool past the limit is refused rather than pushing a
            // stored one out of the offered set.
            if (storedCount(document) >= kMaxUserTools) {
                refusalCode = "TOO_MANY_TOOLS";
                refusal = "A gateway keeps at most 64 user tools. Remove one before adding another.";
                return false;
            }
            // New tools go into the first project. A null there becomes an object, but any other
            // kind of value throws instead of being overwritten.
            json& first = document["projects"][0];
            if (first.is_null()) first = json::object();
            if (!first.is_object()) throw std::runtime_error("the first project is not a JSON object");
            if (!first.contains("mcpTools") || !first["mcpTools"].is_array()) first["mcpTools"] = json::array();
            first["mcpTools"].push_back(stored);
            return true;
        },
        &saveError);
    if (saved) {
        // Reloading at once means the registry has been brought up to date before the caller gets
        // its answer. If the tool is not in the list afterwards, the parsed definition is
        // returned.
        reload(true);
        outcome.ok = true;
        outcome.tool = find(name).value_or(parsed.definition);
        return outcome;
    }
    // A code set inside the edit means the edit itself declined, which is a conflict. Without one,
    // the save failed.
    if (!refusalCode.empty()) return refuse(services::Outcome::Conflict, refusalCode, refusal);
    return refuse(services::Outcome::Failed, "SAVE_FAILED", saveError.empty() ? "The project could not be saved." : saveError);
}

UserToolOutcome UserToolService::remove(const std::string& name) {
    UserToolOutcome outcome;
    const Hooks h = hooks();
    if (!h.editProject) {
        outcome.outcome = services::Outcome::Unavailable;
        outcome.error = "UNAVAILABLE";
        outcome.message = "The project cannot be written here.";
        return outcome;
    }
    std::string saveError;
    const UserToolEditScope reviewed;
    const bool removed = h.editProject(
        [&](json& document) {
            // Returning false when nothing matched tells editProject that the edit did not apply.
            // Only the first match is erased.
            return forEachStoredDefinition(document, [&](json& tools, std::size_t i) {
                if (!namedAs(tools[i], name)) return false;
                tools.erase(tools.begin() + static_cast<std::ptrdiff_t>(i));
                return true;
            });
        },
        &saveError);
    // Taken out of a copy but not saved is not removed: the failure is reported.
    if (removed) {
        reload(true);
        outcome.ok = true;
        return outcome;
    }
    if (!saveError.empty()) {
        outcome.outcome = services::Outcome::Failed;
        outcome.error = "SAVE_FAILED";
        outcome.message = saveError;
        return outcome;
    }
    // No save and no error text means that the edit found no entry with this name.
    outcome.outcome = services::Outcome::NotFound;
    outcome.error = "NOT_FOUND";
    outcome.message = "No tool with that name.";
    return outcome;
}

}  // namespace arvane::mcp
