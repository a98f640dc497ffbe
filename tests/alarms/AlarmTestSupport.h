/*
 * Builds a test bench in which a written tag value passes through a real tag manager to an alarm
 * manager, whose events land in a log and whose rows land in a journal file in a temporary
 * directory. Time moves only by hand, and the rig's advance also runs the timer pass. Journal
 * contents are read from outside by the sqlite3 tool, so queued jobs must be flushed first.
 * Calling start() again stands for a restart: the manager is new, while journal, clock, tags and
 * recorded events stay.
 */
#pragma once

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "alarms/AlarmClock.h"
#include "alarms/AlarmManager.h"
#include "core/tags/TagManager.h"
#include "support/ShellQuote.h"
#include "support/TagManagerSupport.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace kordo::alarmtest {

using namespace arvane::core;
using namespace arvane::alarms;

// A clock that moves only when the test says so.
class ManualClock final : public AlarmClock {
public:
    AlarmTime systemNow() const override { return system_.load(); }
    std::chrono::steady_clock::time_point steadyNow() const override {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steady_.load()));
    }
    // Both clocks move by the same amount, but in two steps, so another thread may briefly see
    // only the first one moved.
    void advance(std::chrono::milliseconds ms) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(ms).count();
        system_ += ns;
        steady_ += ns;
    }

private:
    // Both values are nanoseconds: the system clock starts 1'700'000'000 s after the epoch, the
    // steady one at 1'000 s. They are atomic so that other threads can read while the test
    // advances them.
    std::atomic<std::int64_t> system_{1'700'000'000'000'000'000};
    std::atomic<std::int64_t> steady_{1'000'000'000'000};
};

// Rows of a query run by the sqlite3 command-line tool, columns joined by '|'.
inline std::vector<std::string> sqliteRows(const std::string& file, const std::string& sql) {
    std::vector<std::string> rows;
    // Error output is merged into the rows, so a failing statement shows up as text and a check
    // for an empty result also catches it.
    const std::string command = "sqlite3 -batch -separator '|' " + testsupport::shellQuote(file) + " " +
                                testsupport::shellQuote(sql) + " 2>&1";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::string line;
        char buffer[4096];
        // One read yields at most 4095 characters, so a longer row is put together over several
        // reads until its newline arrives.
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
            line += buffer;
            if (!line.empty() && line.back() == '\n') {
                line.pop_back();
                rows.push_back(line);
                line.clear();
            }
        }
        if (!line.empty()) rows.push_back(line);
        ::pclose(pipe);
    }
    return rows;
}

// One provider DEFAULT whose tags carry the given alarm blocks.
inline nlohmann::json projectWithAlarms(const std::vector<std::pair<std::string, nlohmann::json>>& tags) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [path, alarms] : tags) list.push_back({{"path", path}, {"alarms", alarms}});
    // The name is lower case while the tags live under DEFAULT; the alarms fire only because
    // provider names match regardless of case.
    return {{"providers", nlohmann::json::array({{{"name", "default"}, {"tags", list}}})}};
}

// Records every alarm event it is handed.
class EventLog {
public:
    AlarmManager::EventCallback callback() {
        return [this](const AlarmRecord& r) {
            std::lock_guard lock(mutex_);
            events_.push_back(r);
        };
    }
    // Returns a copy, so the caller can look through it without the lock while more events come
    // in.
    std::vector<AlarmRecord> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<AlarmRecord> events_;
};

// A real tag manager with memory tags feeding a manager on a manual clock.
struct AlarmRig {
    // Declared first, so it is destroyed last: the directory outlasts both managers that keep
    // files in it.
    testsupport::TempDir dir{"alarms"};
    ManualClock clock;
    std::unique_ptr<TagManager> tags = tagsupport::makeTagManager(dir);
    std::unique_ptr<AlarmManager> alarms;
    EventLog events;

    AlarmRig() { start(); }
    ~AlarmRig() {
        // The alarm manager is declared after the tag manager and goes first, so the tag manager
        // must drop its raw pointer before that.
        tags->setAlarmManager(nullptr);
    }
    std::string journal() const { return dir.file("arvane_alarms.db"); }
    void start() {
        tags->setAlarmManager(nullptr);
        // Assigning the new manager alone would build it while the old one still had the journal
        // open. Resetting first lets the old one write its queued jobs and close.
        alarms.reset();
        alarms = std::make_unique<AlarmManager>(journal(), AlarmManager::Options{&clock, false});
        // Set before the tags are connected, so no tag change can raise an event unrecorded.
        alarms->setEventCallback(events.callback());
        tags->setAlarmManager(alarms.get());
    }
    void addTag(const std::string& path, TagValue initial = 0.0) {
        tags->createTag("DEFAULT", path, tagsupport::good(std::move(initial)));
    }
    void write(const std::string& path, TagValue value) { tags->writeTag("[DEFAULT]" + path, tagsupport::good(std::move(value))); }
    void advance(std::chrono::milliseconds ms) {
        clock.advance(ms);
        alarms->runDelayTimerPass();
    }
    std::optional<AlarmRecord> current(const std::string& path, const std::string& limit) const {
        // Shelved alarms are searched too; an alarm both cleared and acknowledged has left memory
        // and gives nullopt.
        for (auto& r : alarms->getActiveAlarms(true))
            if (r.tagPath == "[DEFAULT]" + path && r.limitKey == limit) return r;
        return std::nullopt;
    }
    std::vector<std::string> journalRows(const std::string& sql) {
        alarms->flushJournal();
        return sqliteRows(journal(), sql);
    }
};

}  // namespace kordo::alarmtest
