/*
 * Works out which optional workspaces are withheld, from an override file or else a folder of
 * marker files, and writes or removes the override. The constant catalogue underlies it all: ids
 * are checked against it, and core entries are never withheld. Sources that cannot be used yield
 * the empty set, so a damaged file leaves workspaces installed. Because an empty set can also be a
 * real choice, the readers report `usable` separately.
 */
#include "api/workspaces/Workspaces.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/base/AtomicFile.h"

namespace arvane::api {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Written into each file and also the highest version the parser accepts, so a build with a lower
// value ignores files from one with a higher value.
constexpr int kInstallStateVersion = 1;
constexpr const char* kSentinel = "workspaces.installed";

// Returning the empty set lets a reader warn and give up in one statement. The loop in
// parseInstallState calls it for the warning alone and drops the result.
WithheldSet refuse(std::vector<std::string>* warnings, std::string text) {
    if (warnings != nullptr) warnings->push_back(std::move(text));
    return {};
}

// symlink_status does not follow links, so a link whose target is missing still counts as present.
// A path that cannot be examined counts as absent.
bool entryExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

}  // namespace

// Built once on first use and never changed, so the pointers returned by the find functions stay
// valid for later callers.
const std::vector<WorkspaceEntry>& workspaceCatalog() {
    static const std::vector<WorkspaceEntry> catalog = {
        {"vantrell", "Vantrell HMI runtime", "vantrell", false},
        {"scripting", "Scripting", std::nullopt, true},
        {"alarm-pipeline", "Alarm Pipeline", "alarms", false},
        {"reporting", "Reporting", "reporting", false},
        {"named-queries", "Named Queries", std::nullopt, false},
        {"twilio", "Twilio Notifications", "alarmNotification", false},
    };
    return catalog;
}

const WorkspaceEntry* findWorkspace(std::string_view id) {
    for (const auto& entry : workspaceCatalog())
        if (entry.id == id) return &entry;
    return nullptr;
}

const WorkspaceEntry* findWorkspaceByModule(std::string_view module) {
    if (module.empty()) return nullptr;
    // Entries without a module, such as scripting and named-queries, can never match here.
    for (const auto& entry : workspaceCatalog())
        if (entry.module && *entry.module == module) return &entry;
    return nullptr;
}

fs::path installStatePath(const fs::path& dataDirectory) {
    return dataDirectory.empty() ? fs::path() : dataDirectory / "arvane_install.json";
}

bool installStateExists(const fs::path& path) { return !path.empty() && entryExists(path); }

// Structural faults reject the document, while a bad entry costs only itself. With version 1 and
// {"reporting": false, "scripting": false, "twilio": true} the result is {reporting}, plus a
// warning that scripting is core. Version 2 is refused before its workspaces are looked at.
WithheldSet parseInstallState(const json& document, std::vector<std::string>* warnings, bool* usable) {
    if (usable != nullptr) *usable = false;
    if (!document.is_object())
        return refuse(warnings, "install-state document is not an object; assuming every workspace installed");
    const auto version = document.find("version");
    if (version == document.end() || !version->is_number_integer())
        return refuse(warnings,
                      "install-state document has no integer \"version\"; assuming every workspace installed");
    const auto number = version->get<std::int64_t>();
    if (number > kInstallStateVersion)
        return refuse(warnings, "install-state document is version " + std::to_string(number) +
                                    " but this build understands " + std::to_string(kInstallStateVersion) +
                                    "; assuming every workspace installed");
    const auto workspaces = document.find("workspaces");
    if (workspaces == document.end() || !workspaces->is_object())
        return refuse(warnings,
                      "install-state document has no \"workspaces\" object; assuming every workspace installed");
    // From here on the document decides, even if each entry below is skipped and the set stays
    // empty.
    if (usable != nullptr) *usable = true;
    WithheldSet withheld;
    for (const auto& [id, flag] : workspaces->items()) {
        if (!flag.is_boolean()) {
            refuse(warnings, "workspace '" + id + "' has a non-boolean install flag; treating it as installed");
            continue;
        }
        // Tested before the lookup, so an unknown id set to true passes without a warning.
        if (flag.get<bool>()) continue;
        const WorkspaceEntry* entry = findWorkspace(id);
        if (entry == nullptr) {
            refuse(warnings, "unknown workspace '" + id + "' in install state; ignored");
        } else if (entry->core) {
            refuse(warnings, "workspace '" + id + "' is core and cannot be deselected; treating it as installed");
        } else {
            withheld.insert(entry->id);
        }
    }
    return withheld;
}

WithheldSet readInstallStateFile(const fs::path& path, std::vector<std::string>* warnings, bool* usable) {
    if (usable != nullptr) *usable = false;
    // A missing file is the normal case without an override: no warning, and `usable` stays false.
    if (!installStateExists(path)) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return refuse(warnings,
                      "cannot open install-state file '" + path.string() + "'; assuming every workspace installed");
    std::ostringstream text;
    text << in.rdbuf();
    try {
        return parseInstallState(json::parse(text.str()), warnings, usable);
    } catch (const json::parse_error& e) {
        return refuse(warnings, std::string("install-state file is not valid JSON (") + e.what() +
                                    "); assuming every workspace installed");
    }
}

// Here a missing file means withheld. With the sentinel, vantrell.workspace and
// reporting.workspace present, the result is {alarm-pipeline, named-queries, twilio}. A missing
// folder is silently ignored.
WithheldSet readWorkspaceMarkerDirectory(const fs::path& directory, std::vector<std::string>* warnings) {
    std::error_code ec;
    if (directory.empty() || !fs::is_directory(directory, ec)) return {};
    // Without this check an empty or unrelated folder would withhold every optional workspace.
    if (!entryExists(directory / kSentinel))
        return refuse(warnings, std::string("workspace marker directory has no '") + kSentinel +
                                    "' sentinel; ignoring it and assuming every workspace installed");
    WithheldSet withheld;
    for (const auto& entry : workspaceCatalog())
        if (!entry.core && !entryExists(directory / (entry.id + ".workspace"))) withheld.insert(entry.id);
    return withheld;
}

bool writeInstallStateFile(const fs::path& path, const WithheldSet& withheld, bool removeWhenEmpty,
                           std::string* error) {
    const auto fail = [&](std::string text) {
        if (error != nullptr) *error = std::move(text);
        return false;
    };
    if (path.empty()) return fail("no install-state path configured");
    // Removing the file hands the decision back to the marker folder; without removeWhenEmpty an
    // empty set is written out as an explicit choice.
    if (withheld.empty() && removeWhenEmpty) {
        std::error_code ec;
        const bool removed = fs::remove(path, ec);
        if (ec) return fail("could not remove '" + path.string() + "': " + ec.message());
        // Syncing the folder makes the removal itself durable, so the override does not return
        // after a power loss.
        if (removed) core::fsyncDirectory(path.parent_path());
        return true;
    }
    json flags = json::object();
    // Each optional workspace gets an explicit flag: for {twilio}, twilio is false and the other
    // four are true. Ids that are core or not in the catalogue are dropped.
    for (const auto& entry : workspaceCatalog())
        if (!entry.core) flags[entry.id] = withheld.count(entry.id) == 0;
    const std::string text = json{{"version", kInstallStateVersion}, {"workspaces", flags}}.dump(4) + "\n";
    try {
        core::atomicWriteFile(path, text);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return true;
}

// Follows catalogue order, and core entries report installed even if the set names them.
std::vector<WorkspaceStatus> workspaceStates(const WithheldSet& withheld) {
    std::vector<WorkspaceStatus> states;
    for (const auto& entry : workspaceCatalog())
        states.push_back({entry.id, entry.name, entry.core || withheld.count(entry.id) == 0});
    return states;
}

WithheldSet resolveWorkspaceSelection(const fs::path& dataDirectory, std::vector<std::string>& warnings) {
    bool usable = false;
    WithheldSet withheld = readInstallStateFile(installStatePath(dataDirectory), &warnings, &usable);
    // Testing `usable` and not emptiness keeps a file that withholds nothing in charge. A broken
    // file falls through to the markers, and its warnings stay in the list.
    if (usable) return withheld;
    return readWorkspaceMarkerDirectory(dataDirectory.empty() ? fs::path() : dataDirectory / "workspaces", &warnings);
}

}  // namespace arvane::api
