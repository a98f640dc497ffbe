/*
 * Talks to a child process that takes one JSON command per line and answers with JSON lines.
 * Answers and change events arrive on the same stream, so whatever is read while waiting for one
 * of them is queued for a later call to find. The queue has no lock, so one peer belongs to one
 * thread.
 */
#pragma once

// The node-opcua client of tests/peers/opcua_client.js, one command at a time.

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "drivers/TestPeers.h"

namespace kordo::test {

class OpcUaClientPeer final {
public:
    OpcUaClientPeer() {
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/node", peersDir() + "/opcua_client.js"}, true);
        ready_ = !process_->waitForLine("{\"ready\"", std::chrono::seconds(60)).empty();
    }
    bool ready() const { return ready_; }

    // Sends a command and waits for its answer; a JSON null on time-out.
    nlohmann::json run(nlohmann::json command, std::chrono::seconds limit = std::chrono::seconds(30)) {
        // The id ties an answer to its command: one that arrives after its command timed out stays
        // queued and is never taken for the next command's.
        const int id = nextId_++;
        command["id"] = id;
        if (!process_->writeLine(command.dump())) return nullptr;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (auto it = pending_.begin(); it != pending_.end(); ++it)
                if (it->contains("id") && (*it)["id"] == id) {
                    auto r = *it;
                    pending_.erase(it);
                    return r;
                }
            if (!pull(deadline)) return nullptr;
        }
    }

    // Waits for a data-change event of `nodeId` whose value satisfies `match`.
    template <class Match>
    nlohmann::json waitForChange(const std::string& nodeId, Match match,
                                 std::chrono::seconds limit = std::chrono::seconds(15)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (auto it = pending_.begin(); it != pending_.end(); ++it)
                if (it->value("event", "") == "change" && it->value("nodeId", "") == nodeId) {
                    auto r = *it;
                    // Removed before `match` sees it, so an older value is dropped for good; the
                    // scan then starts afresh, as the erase invalidated the iterator.
                    pending_.erase(it);
                    if (match(r)) return r;
                    break;
                }
            // Queued changes of this node are used up before the stream is read again.
            bool again = false;
            for (const auto& e : pending_)
                if (e.value("event", "") == "change" && e.value("nodeId", "") == nodeId) again = true;
            if (!again && !pull(deadline)) return nullptr;
        }
    }

private:
    bool pull(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const auto line = process_->waitForLine("{", left);
        if (line.empty()) return false;
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        // A line that does not parse is dropped but still counts as progress, so the caller scans
        // again within the same deadline.
        if (!parsed.is_discarded()) pending_.push_back(std::move(parsed));
        return true;
    }

    std::unique_ptr<ChildProcess> process_;
    std::deque<nlohmann::json> pending_;
    int nextId_ = 1;
    bool ready_ = false;
};

}  // namespace kordo::test
