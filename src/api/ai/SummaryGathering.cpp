/*
 * Builds the function that collects the facts behind a tag-folder or UDT-instance summary. The
 * gatherer walks the tree breadth first from the scope's id, browsing and reading as the
 * requesting user, so that the tag service decides what that user may see. Values it can read go
 * into a JSON list and their paths into a set. A refused or empty listing of the scope itself ends
 * with an error code, while later trouble just leaves something out. Limits on folders, tags and
 * time bound the walk, and reaching one marks the result as truncated.
 */
#include "api/ai/SummaryGathering.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>

#include "ai/AiStore.h"
#include "core/tags/TagSample.h"
#include "services/Caller.h"
#include "services/TagAddress.h"
#include "services/TagService.h"
#include "services/TagValueJson.h"

namespace arvane::api {

using json = nlohmann::json;

namespace {

// Compared with the number of tags read successfully, so entries that cannot be read do not use up
// this allowance.
constexpr std::size_t kMaxTags = 200;
constexpr std::size_t kMaxFolders = 100;
constexpr auto kBudget = std::chrono::seconds(30);

ai::Gathered failure(std::string code, std::string message) {
    ai::Gathered g;
    g.errorCode = std::move(code);
    g.errorMessage = std::move(message);
    return g;
}

std::string timeText(core::TimePoint ms) {
    return ai::formatUtcTimestamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

}  // namespace

// The lambda keeps the raw pointer, so the tag service must outlive the gatherer. Null is accepted
// and gives NOT_CONFIGURED when the gatherer runs.
ai::SummaryGatherer makeTagFolderGatherer(services::TagService* tags) {
    return [tags](const ai::Principal& principal, const ai::SummaryScope& scope,
                  std::chrono::system_clock::time_point requestTime, const std::function<bool()>& cancelled) {
        if (scope.kind != "tagFolder" && scope.kind != "udtInstance")
            return failure("NOT_CONFIGURED", "Summaries of devices, screens and alarm groups are not available on this "
                                             "gateway yet.");
        if (tags == nullptr) return failure("NOT_CONFIGURED", "The tag engine is not available.");
        security::auth::TokenClaims claims;
        claims.username = principal.name;
        claims.role = principal.role;
        const services::Caller caller =
            services::Caller::signedInAs(claims, services::CallerSource::Rest, principal.clientAddress);
        const auto until = std::chrono::steady_clock::now() + kBudget;

        ai::Gathered g;
        g.scopeId = scope.id;
        json tagList = json::array();
        std::deque<std::string> folders{scope.id};
        std::size_t foldersSeen = 0;
        bool truncated = false;
        while (!folders.empty()) {
            // Checked between folders: one that has been started is finished first, and what was
            // gathered so far is still returned.
            if (cancelled() || std::chrono::steady_clock::now() > until) {
                truncated = true;
                break;
            }
            const std::string folder = folders.front();
            folders.pop_front();
            const auto listing = tags->browse(caller, folder);
            if (listing.outcome != services::Outcome::Ok) {
                // Once the scope itself has been listed, a subfolder that cannot be browsed is
                // skipped and the walk goes on. The error answers below concern the scope alone.
                if (foldersSeen > 0) continue;
                if (listing.outcome == services::Outcome::NotFound)
                    return failure("NOT_FOUND", "No tag folder '" + scope.id + "'.");
                if (listing.outcome == services::Outcome::Forbidden || listing.outcome == services::Outcome::SignInRequired)
                    return failure("FORBIDDEN", "Your role may not browse tags.");
                return failure("NOT_FOUND", "The folder '" + scope.id + "' could not be read: " + listing.reason);
            }
            // Browsing a path that names nothing lists nothing: with no
            // entries at the scope itself there is nothing to summarise.
            if (foldersSeen == 0 && listing.entries.empty())
                return failure("NOT_FOUND", "No tag folder '" + scope.id + "' with tags you may read.");
            ++foldersSeen;
            truncated = truncated || listing.truncated;
            for (const auto& entry : listing.entries) {
                if (entry.kind == "folder" || entry.kind == "udtInstance") {
                    // Counts folders already browsed plus those waiting: with 40 seen and 60
                    // queued the sum is 100, so the next one is dropped and the result marked
                    // truncated.
                    if (foldersSeen + folders.size() < kMaxFolders) folders.push_back(entry.path);
                    else truncated = true;
                    continue;
                }
                if (entry.kind != "tag") continue;
                if (g.tagPaths.size() >= kMaxTags) {
                    truncated = true;
                    continue;
                }
                const auto reading = tags->read(caller, services::TagAddress(entry.path));
                if (reading.outcome != services::Outcome::Ok || !reading.sample) continue;
                g.tagPaths.insert(reading.path);
                tagList.push_back(json{{"path", reading.path},
                                       {"value", services::tagValueToJson(reading.sample->value)},
                                       {"quality", core::qualityName(reading.sample->quality)},
                                       {"timestamp", timeText(reading.sample->timestamp)},
                                       {"dataType", entry.dataType}});
            }
        }
        g.data = json{{"scope", {{"kind", scope.kind}, {"id", scope.id}}},
                      {"requestedAt", ai::formatUtcTimestamp(requestTime)},
                      {"tags", std::move(tagList)}};
        // The member is present just when something was cut, so its absence means that no limit
        // was reached.
        if (truncated) g.data["truncatedLists"] = json::array({"tags"});
        g.dataClasses = {"Tag values and quality"};
        return g;
    };
}

}  // namespace arvane::api
