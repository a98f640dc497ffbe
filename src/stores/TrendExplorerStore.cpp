/*
 * Stores, lists and deletes trend notes and charts by editing a JSON document in memory. Each
 * public operation checks its arguments first, then takes the project's lock, loads the document
 * and works on it; changes end in writeDocument. The lock has to span everything from load to
 * write, or two changes to one project could each start from the same document and the later write
 * would drop the earlier one. Listings load through loadForRead, which leaves the disk alone, and
 * changes through loadForChange, which may rename a corrupt file. Refusals and storage failures
 * come back as a TrendStoreResult.
 */
#include "stores/TrendExplorerStore.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>

#include <spdlog/spdlog.h>

#include "core/base/AtomicFile.h"

namespace arvane::stores {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Text and chart names are limited in code points, tag paths in bytes. The error messages below
// repeat these limits as plain text, so the two have to be changed together.
constexpr std::size_t kMaxTextCodePoints = 500;
constexpr std::size_t kMaxTagPaths = 20;
constexpr std::size_t kMaxTagPathBytes = 512;
constexpr std::size_t kMaxChartNameCodePoints = 80;
// Below 2^53 (about 9.007e15), so whole numbers in this range are exact in a double, and the cast
// to a 64-bit integer in addNote cannot overflow.
constexpr double kMaxAbsTs = 9e15;
constexpr int kMoveAsideCandidates = 100;

// Ok also covers a file that does not exist yet. Corrupt means the content was read but has the
// wrong shape, so it may be moved aside; Unreadable means the content is unknown, so nothing may
// be written over it.
enum class ReadOutcome { Ok, Corrupt, Unreadable };

TrendStoreResult result(TrendStoreErrorKind kind, std::string message) { return {kind, std::move(message)}; }

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). The letter é is stored as C3
// A9: C3 counts, A9 is skipped, so the result is 1. The encoding itself is not validated.
std::size_t codePoints(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

json emptyStoreDocument() { return json{{"notes", json::array()}, {"charts", json::object()}}; }

// An absent member reads as empty text, while a member that is not a string makes get throw.
std::string textMember(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? std::string() : it->get<std::string>();
}

// Absent reads as 0, and fractions are cut toward zero: 1700.9 gives 1700 and -1.5 gives -1. Any
// other type, null included, throws with the key in the message.
std::int64_t numberMember(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return 0;
    if (it->is_number_float()) return static_cast<std::int64_t>(std::trunc(it->get<double>()));
    if (!it->is_number()) throw std::runtime_error(std::string("\"") + key + "\" is not a number");
    return it->get<std::int64_t>();
}

std::string noteIdOf(const json& note) { return textMember(note, "id"); }

// A chart stored without an owner falls back to its author. The two can differ, since saveChart
// keeps the owner but records whoever saved last as the author.
std::string chartOwnerOf(const json& chart) {
    std::string owner = textMember(chart, "owner");
    return owner.empty() ? textMember(chart, "author") : owner;
}

ReadOutcome readDocument(const fs::path& path, json& document, std::string& reason) {
    // Set first so that the caller holds a usable empty document on every outcome; loadForRead
    // relies on this when the file is corrupt.
    document = emptyStoreDocument();
    try {
        std::error_code ec;
        const auto status = fs::status(path, ec);
        // A missing file is also reported through ec. It is let through here and becomes an empty
        // store below.
        if (ec && ec != std::errc::no_such_file_or_directory) {
            reason = ec.message();
            return ReadOutcome::Unreadable;
        }
        if (!fs::exists(status)) return ReadOutcome::Ok;
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            reason = "could not be opened";
            return ReadOutcome::Unreadable;
        }
        std::ostringstream text;
        text << in.rdbuf();
        // With exceptions turned off, a syntax error yields a discarded value, which is not an
        // object. Broken text, an empty file and a valid array therefore all end as Corrupt.
        json parsed = json::parse(text.str(), nullptr, false);
        if (!parsed.is_object()) {
            reason = "not a JSON object";
            return ReadOutcome::Corrupt;
        }
        if (parsed.contains("notes") && !parsed["notes"].is_array()) {
            reason = "\"notes\" is not an array";
            return ReadOutcome::Corrupt;
        }
        if (parsed.contains("charts") && !parsed["charts"].is_object()) {
            reason = "\"charts\" is not an object";
            return ReadOutcome::Corrupt;
        }
        // Both members are filled in so that callers can index "notes" and "charts" without
        // checking for them.
        if (!parsed.contains("notes")) parsed["notes"] = json::array();
        if (!parsed.contains("charts")) parsed["charts"] = json::object();
        document = std::move(parsed);
        return ReadOutcome::Ok;
    } catch (const std::exception& e) {
        document = emptyStoreDocument();
        reason = e.what();
        return ReadOutcome::Unreadable;
    }
}

// The format has no colons or spaces, so it can go straight into a file name. It resolves to one
// second, which is why loadForChange also needs a counter.
std::string utcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

TrendNote noteFrom(const json& n) {
    TrendNote note;
    note.id = noteIdOf(n);
    note.ts = numberMember(n, "ts");
    note.text = textMember(n, "text");
    note.author = textMember(n, "author");
    note.created = numberMember(n, "created");
    // Tag paths are read leniently: a value that is not an array gives none, and entries that are
    // not strings are skipped.
    if (const auto paths = n.find("tagPaths"); paths != n.end() && paths->is_array())
        for (const auto& p : *paths)
            if (p.is_string()) note.tagPaths.push_back(p.get<std::string>());
    return note;
}

}  // namespace

// The folder is not created here; writeDocument makes it on the first change.
TrendExplorerStore::TrendExplorerStore(const fs::path& base)
    : directory_(base / "trend-explorer"), ids_(std::random_device{}()) {}

// Does not check the name, so callers must have passed it through isSafeProjectName first.
fs::path TrendExplorerStore::projectFilePath(const std::string& project) const { return directory_ / (project + ".json"); }

// The name becomes a file name, so separators, colons, control bytes and any ".." are refused,
// even inside a name such as "a..b". Comparing as unsigned char keeps UTF-8 bytes from 0x80 up
// from looking negative and being taken for control bytes.
bool TrendExplorerStore::isSafeProjectName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find("..") != std::string::npos) return false;
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || c == ':' || b < 0x20 || b == 0x7F) return false;
    }
    return true;
}

// A chart name is only a key inside the JSON document, not a path, so colons and ".." are allowed
// here. The limit counts code points: 80 two-byte letters pass although they take 160 bytes.
bool TrendExplorerStore::isValidChartName(const std::string& name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || b < 0x20 || b == 0x7F) return false;
    }
    return codePoints(name) <= kMaxChartNameCodePoints;
}

// The same name always maps to the same mutex. Two projects that share a stripe merely wait for
// each other, and since no method holds two stripes at once, they cannot deadlock.
std::mutex& TrendExplorerStore::lockFor(const std::string& project) {
    return stripes_[std::hash<std::string>{}(project) % stripes_.size()];
}

TrendStoreResult TrendExplorerStore::loadForRead(const fs::path& path, json& document) const {
    std::string reason;
    switch (readDocument(path, document, reason)) {
        case ReadOutcome::Ok:
            return {};
        // A corrupt file counts as success, with the empty document that readDocument left behind.
        // The file stays in place, because a listing must not change the disk.
        case ReadOutcome::Corrupt:
            spdlog::warn("[TrendExplorer] '{}' is corrupt ({}); listing it as empty. It will be moved aside, not "
                         "overwritten, on the next change",
                         path.string(), reason);
            return {};
        case ReadOutcome::Unreadable:
            break;
    }
    spdlog::error("[TrendExplorer] Could not read '{}': {}", path.string(), reason);
    return result(TrendStoreErrorKind::StorageError, "Could not read the Trend Explorer store");
}

// On success the document is ready to edit and the path is free to write. An unreadable file stops
// the change, because writing would replace content nobody has seen.
TrendStoreResult TrendExplorerStore::loadForChange(const fs::path& path, json& document) const {
    std::string reason;
    const auto outcome = readDocument(path, document, reason);
    if (outcome == ReadOutcome::Ok) return {};
    if (outcome == ReadOutcome::Unreadable) {
        spdlog::error("[TrendExplorer] Could not read '{}' ({}); refusing to write over it", path.string(), reason);
        return result(TrendStoreErrorKind::StorageError, "Could not read the Trend Explorer store");
    }
    const std::string first = path.string() + ".corrupt-" + utcStamp();
    std::string lastError;
    for (int n = 1; n <= kMoveAsideCandidates; ++n) {
        // The first try uses the bare stamp, later ones add "-2", "-3" and so on, for files moved
        // aside within the same second.
        const std::string candidate = n == 1 ? first : first + "-" + std::to_string(n);
        std::error_code ec;
        // A rename can silently replace an existing file, so a name already in use is skipped to
        // keep the earlier corrupt copy.
        const bool taken = fs::exists(candidate, ec);
        if (ec) {
            lastError = ec.message();
            continue;
        }
        if (taken) {
            // A name in use is not an error, so an older message is dropped and the final log does
            // not blame it.
            lastError.clear();
            continue;
        }
        fs::rename(path, candidate, ec);
        if (ec) {
            lastError = ec.message();
            break;
        }
        spdlog::error("[TrendExplorer] '{}' was corrupt ({}); moved it aside as '{}' and started a fresh store",
                      path.string(), reason, candidate);
        document = emptyStoreDocument();
        return {};
    }
    spdlog::error("[TrendExplorer] '{}' is corrupt ({}) and could not be moved aside{}; refusing to overwrite it",
                  path.string(), reason, lastError.empty() ? std::string() : " (" + lastError + ")");
    return result(TrendStoreErrorKind::StorageError,
                  "The Trend Explorer store is corrupt and could not be moved aside; nothing was changed");
}

bool TrendExplorerStore::writeDocument(const fs::path& path, const json& document) const {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        spdlog::error("[TrendExplorer] Could not create '{}': {}", path.parent_path().string(), ec.message());
        return false;
    }
    try {
        // dump throws on text that is not valid UTF-8. Inside the try block, that becomes a failed
        // write like any disk error, and the file is left as it was.
        core::atomicWriteFile(path, document.dump());
        return true;
    } catch (const std::exception& e) {
        spdlog::error("[TrendExplorer] Write of '{}' failed: {}", path.string(), e.what());
        return false;
    }
}

std::string TrendExplorerStore::generateNoteId(const json& notes) {
    // The generator is shared by all projects, and the caller's project lock does not keep other
    // projects out, so it needs its own mutex. It is taken while the project lock is held, never
    // the other way round.
    std::lock_guard lock(idMutex_);
    for (int attempt = 0; attempt < 8; ++attempt) {
        char text[20];
        // The letter, 16 hex digits and the terminator take 18 of the 20 bytes.
        std::snprintf(text, sizeof text, "n%016llx", static_cast<unsigned long long>(ids_()));
        const std::string candidate = text;
        const bool taken = std::any_of(notes.begin(), notes.end(), [&](const json& n) { return noteIdOf(n) == candidate; });
        if (!taken) return candidate;
    }
    // After eight taken candidates a counter is used instead. The dash after "n" keeps this form,
    // such as "n-1-2000", distinct from the hex ids.
    return "n-" + std::to_string(++fallbackIds_) + "-" + std::to_string(notes.size());
}

TrendStoreResult TrendExplorerStore::listNotes(const std::string& project, std::optional<std::int64_t> from,
                                               std::optional<std::int64_t> to, std::vector<TrendNote>& notes) {
    notes.clear();
    if (!isSafeProjectName(project)) return result(TrendStoreErrorKind::InvalidProject, "Invalid project name");
    std::lock_guard lock(lockFor(project));
    json document;
    if (auto loaded = loadForRead(projectFilePath(project), document); !loaded.ok()) return loaded;
    for (const json& n : document["notes"]) {
        if (!n.is_object()) continue;
        TrendNote note = noteFrom(n);
        // Both bounds are inclusive: from 100 to 200 keeps notes at 100 and at 200. An absent
        // bound leaves that side open, and a note without "ts" is treated as 0.
        if ((from && note.ts < *from) || (to && note.ts > *to)) continue;
        notes.push_back(std::move(note));
    }
    // Notes with the same time are ordered by creation, and those equal in both keep their order
    // in the file.
    std::stable_sort(notes.begin(), notes.end(), [](const TrendNote& a, const TrendNote& b) {
        return a.ts != b.ts ? a.ts < b.ts : a.created < b.created;
    });
    return {};
}

TrendStoreResult TrendExplorerStore::listCharts(const std::string& project, std::vector<TrendChart>& charts) {
    charts.clear();
    if (!isSafeProjectName(project)) return result(TrendStoreErrorKind::InvalidProject, "Invalid project name");
    std::lock_guard lock(lockFor(project));
    json document;
    if (auto loaded = loadForRead(projectFilePath(project), document); !loaded.ok()) return loaded;
    // Iteration follows the JSON object's key order, so charts come out sorted by name. Entries
    // that are not objects are left out of the list but stay in the file.
    for (const auto& [name, value] : document["charts"].items()) {
        if (!value.is_object()) continue;
        TrendChart chart;
        chart.name = name;
        if (const auto config = value.find("config"); config != value.end() && config->is_object()) chart.config = *config;
        chart.owner = chartOwnerOf(value);
        chart.author = textMember(value, "author");
        chart.updated = numberMember(value, "updated");
        charts.push_back(std::move(chart));
    }
    return {};
}

TrendStoreResult TrendExplorerStore::addNote(const std::string& project, const std::string& text,
                                             const std::vector<std::string>& tagPaths, const std::string& author,
                                             double ts, std::int64_t created, TrendNote& note) {
    if (!isSafeProjectName(project)) return result(TrendStoreErrorKind::InvalidProject, "Invalid project name");
    // NaN compares false with everything and would slip past the range check, so finiteness is
    // tested separately.
    if (!std::isfinite(ts) || std::fabs(ts) > kMaxAbsTs)
        return result(TrendStoreErrorKind::InvalidArgument, "ts must be a finite unix-ms number");
    const std::size_t length = codePoints(text);
    if (length < 1 || length > kMaxTextCodePoints)
        return result(TrendStoreErrorKind::InvalidArgument, "text must be 1-500 characters");
    if (tagPaths.size() > kMaxTagPaths)
        return result(TrendStoreErrorKind::InvalidArgument, "tagPaths may hold at most 20 entries");
    for (const auto& p : tagPaths)
        if (p.empty() || p.size() > kMaxTagPathBytes)
            return result(TrendStoreErrorKind::InvalidArgument, "tagPaths entries must be 1-512 characters");

    std::lock_guard lock(lockFor(project));
    const auto path = projectFilePath(project);
    json document;
    if (auto loaded = loadForChange(path, document); !loaded.ok()) return loaded;
    json& notes = document["notes"];
    // Counts every stored entry, including malformed ones that listNotes skips.
    if (notes.size() >= kMaxNotes)
        return result(TrendStoreErrorKind::LimitReached, "Note limit reached (2000 per project); delete old notes first");
    TrendNote built;
    built.id = generateNoteId(notes);
    built.ts = static_cast<std::int64_t>(std::trunc(ts));
    built.text = text;
    built.author = author;
    built.created = created;
    built.tagPaths = tagPaths;
    notes.push_back(json{{"author", built.author},
                         {"created", built.created},
                         {"id", built.id},
                         {"tagPaths", built.tagPaths},
                         {"text", built.text},
                         {"ts", built.ts}});
    if (!writeDocument(path, document)) return result(TrendStoreErrorKind::StorageError, "Could not store note");
    // The caller's note is filled only after the write succeeded, so it never describes a note
    // that was not stored.
    note = std::move(built);
    return {};
}

TrendStoreResult TrendExplorerStore::deleteNote(const std::string& project, const std::string& id,
                                                const std::string& user, bool isDeveloper) {
    if (!isSafeProjectName(project)) return result(TrendStoreErrorKind::InvalidProject, "Invalid project name");
    std::lock_guard lock(lockFor(project));
    const auto path = projectFilePath(project);
    json document;
    // On a corrupt file the move aside happens here, and the search then runs over an empty
    // document and ends in NotFound.
    if (auto loaded = loadForChange(path, document); !loaded.ok()) return loaded;
    json& notes = document["notes"];
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (!notes[i].is_object() || noteIdOf(notes[i]) != id) continue;
        if (!isDeveloper && textMember(notes[i], "author") != user)
            return result(TrendStoreErrorKind::Forbidden, "Only the note's author or a developer can delete it");
        // Erasing shifts the later indexes, which is harmless because the method returns without
        // continuing the loop.
        notes.erase(i);
        if (!writeDocument(path, document)) return result(TrendStoreErrorKind::StorageError, "Could not store change");
        return {};
    }
    return result(TrendStoreErrorKind::NotFound, "Note not found");
}

TrendStoreResult TrendExplorerStore::saveChart(const std::string& project, const std::string& name, const json& config,
                                               const std::string& user, bool isDeveloper, std::int64_t updated,
                                               TrendChart& chart) {
    if (!isSafeProjectName(project)) return result(TrendStoreErrorKind::InvalidProject, "Invalid project name");
    if (!isValidChartName(name))
        return result(TrendStoreErrorKind::InvalidArgument,
                      "Chart name must be 1-80 characters with no control characters or slashes");
    if (!config.is_object()) return result(TrendStoreErrorKind::InvalidArgument, "config must be an object");
    // Measured in bytes of the compact JSON text; exactly 65536 is still accepted.
    if (config.dump().size() > kMaxConfigBytes)
        return result(TrendStoreErrorKind::InvalidArgument, "config exceeds 64 KB");

    std::lock_guard lock(lockFor(project));
    const auto path = projectFilePath(project);
    json document;
    if (auto loaded = loadForChange(path, document); !loaded.ok()) return loaded;
    json& charts = document["charts"];
    std::string owner = user;
    // The limit applies to new names only, so a full project can still update its existing charts.
    if (const auto existing = charts.find(name); existing == charts.end()) {
        if (charts.size() >= kMaxCharts)
            return result(TrendStoreErrorKind::LimitReached,
                          "Chart limit reached (200 per project); delete old charts first");
    } else if (existing->is_object()) {
        // The stored owner survives an overwrite: when a developer saves over another user's
        // chart, that user stays the owner and the developer becomes the author. An entry with no
        // owner or author passes to whoever saves it.
        if (std::string stored = chartOwnerOf(*existing); !stored.empty()) owner = std::move(stored);
    }
    if (owner != user && !isDeveloper)
        return result(TrendStoreErrorKind::Forbidden,
                      "A chart with this name belongs to '" + owner +
                          "'; only its owner or a developer can overwrite it. Save it under another name");
    charts[name] = json{{"config", config}, {"owner", owner}, {"author", user}, {"updated", updated}};
    if (!writeDocument(path, document)) return result(TrendStoreErrorKind::StorageError, "Could not store chart");
    chart = TrendChart{name, config, owner, user, updated};
    return {};
}

TrendStoreResult TrendExplorerStore::deleteChart(const std::string& project, const std::string& name,
                                                 const std::string& user, bool isDeveloper) {
    if (!isSafeProjectName(project)) return result(TrendStoreErrorKind::InvalidProject, "Invalid project name");
    std::lock_guard lock(lockFor(project));
    const auto path = projectFilePath(project);
    json document;
    if (auto loaded = loadForChange(path, document); !loaded.ok()) return loaded;
    json& charts = document["charts"];
    const auto existing = charts.find(name);
    if (existing == charts.end()) return result(TrendStoreErrorKind::NotFound, "Chart not found");
    // An entry that is not an object has no owner to compare with, so only a developer can delete
    // it.
    if (!isDeveloper && !(existing->is_object() && chartOwnerOf(*existing) == user))
        return result(TrendStoreErrorKind::Forbidden, "Only the chart's owner or a developer can delete it");
    charts.erase(existing);
    if (!writeDocument(path, document)) return result(TrendStoreErrorKind::StorageError, "Could not store change");
    return {};
}

}  // namespace arvane::stores
