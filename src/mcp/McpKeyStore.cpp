/*
 * Keeps API keys and server settings in memory, backed by one JSON file, and checks presented keys
 * against stored hashes. The constructor loads the file once; a file that does not load leaves the
 * store empty and blocks later writes. Creating, switching and revoking keys and changing settings
 * take writeMutex_, copy the state under stateMutex_, edit and save the copy, and touch the live
 * state only after the save succeeded. Plain lookups need stateMutex_ alone, so they do not wait
 * for a file write. Where both locks are held, writeMutex_ is taken first.
 */
#include "mcp/McpKeyStore.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "ai/AiStore.h"
#include "core/base/AtomicFile.h"
#include "core/base/StorageFull.h"
#include "security/CryptoUtils.h"

namespace arvane::mcp {

using json = nlohmann::json;

namespace {

// Made up of 4 for "qmx_", 8 for the id, 1 for the underscore and 64 for the secret part: 4 + 8 +
// 1 + 64 = 77. parseKeyId tests it first, which makes its fixed indexes valid.
constexpr std::size_t kKeyLength = 77;
constexpr auto kSaveEvery = std::chrono::seconds(60);

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool allLowerHex(std::string_view text) { return std::all_of(text.begin(), text.end(), isLowerHex); }

// The unsigned cast keeps UTF-8 bytes from 0x80 up from turning negative and being taken for
// control characters.
bool hasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

// Only A to Z change. Accented letters keep their bytes, so names that differ in the case of such
// a letter count as different.
std::string asciiLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Trims spaces and tabs only, so a line break at the end stays and createKey then rejects it as a
// control character.
std::string stripBlanks(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March so that the leap day falls last. For 1970-01-01 that gives year
    // 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads exactly count decimal digits, with no sign or blanks. The value is an int, so count must
// stay at 9 or below; parseIsoUtc keeps to that.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

struct ReadError {
    std::string text;
};

// An absent member reads as empty, but one of another type, null included, fails the whole load.
std::string stringMember(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end()) return {};
    if (!it->is_string()) throw ReadError{"a key record is malformed"};
    return it->get<std::string>();
}

bool boolMember(const json& object, const char* name, bool fallback) {
    const auto it = object.find(name);
    if (it == object.end()) return fallback;
    if (!it->is_boolean()) throw ReadError{"a key record is malformed"};
    return it->get<bool>();
}

// An absent id, name, role or hash reads as empty and fails the check below, so these four are
// required. When the file leaves them out, allowWrites is false and enabled is true.
McpKeyRecord readRecord(const json& element) {
    if (!element.is_object()) throw ReadError{"a key record is malformed"};
    McpKeyRecord r;
    r.id = stringMember(element, "id");
    r.name = stringMember(element, "name");
    r.role = stringMember(element, "role");
    r.hash = stringMember(element, "hash");
    r.createdAt = stringMember(element, "createdAt");
    r.createdBy = stringMember(element, "createdBy");
    r.lastUsedAt = stringMember(element, "lastUsedAt");
    r.expiresAt = stringMember(element, "expiresAt");
    if (r.id.size() != 8 || !allLowerHex(r.id) || r.hash.size() != 64 || r.name.empty() || r.role.empty())
        throw ReadError{"a key record is malformed"};
    r.allowWrites = boolMember(element, "allowWrites", false);
    r.enabled = boolMember(element, "enabled", true);
    // Absent and null both leave tools unset, which toJson writes back as null; an empty array
    // becomes an empty set and stays distinct from that.
    if (const auto it = element.find("tools"); it != element.end() && !it->is_null()) {
        if (!it->is_array()) throw ReadError{"a key record is malformed"};
        std::set<std::string> tools;
        for (const auto& name : *it) {
            if (!name.is_string()) throw ReadError{"a key record is malformed"};
            tools.insert(name.get<std::string>());
        }
        r.tools = std::move(tools);
    }
    return r;
}

}  // namespace

std::optional<std::string> parseKeyId(std::string_view text) {
    if (text.size() != kKeyLength || text.substr(0, 4) != "qmx_" || text[12] != '_') return std::nullopt;
    if (!allLowerHex(text.substr(4, 8)) || !allLowerHex(text.substr(13))) return std::nullopt;
    return std::string(text.substr(4, 8));
}

std::optional<std::chrono::system_clock::time_point> parseIsoUtc(std::string_view t) {
    // The form without a fraction has 20 characters, such as 2027-01-01T00:00:00Z; 30 allows nine
    // fraction digits. The lower bound also makes the fixed indexes below valid.
    if (t.size() < 20 || t.size() > 30 || t.back() != 'Z') return std::nullopt;
    if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return std::nullopt;
    const auto year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
    const auto hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    std::int64_t millis = 0;
    if (t.size() > 20) {
        const std::size_t fraction = t.size() - 21;  // digits between "." and "Z"
        if (t[19] != '.' || fraction < 1 || fraction > 9 || !digits(t, 20, fraction)) return std::nullopt;
        // Pads or cuts the fraction to milliseconds: .5 gives 500 and .123456 gives 123.
        for (std::size_t i = 0; i < 3; ++i) millis = millis * 10 + (i < fraction ? t[20 + i] - '0' : 0);
    }
    // February has 29 here; the leap test below rejects that day in common years, so 2100-02-29
    // fails and 2000-02-29 passes.
    static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (*month < 1 || *month > 12 || *day < 1 || static_cast<unsigned>(*day) > kDays[*month - 1]) return std::nullopt;
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    if (*month == 2 && *day == 29 && !leap) return std::nullopt;
    // Second 60 is accepted and rolls over: 23:59:60 equals 00:00:00 of the following day.
    if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    const std::int64_t days = daysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    const std::int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + *second;
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(secs) + std::chrono::milliseconds(millis)));
}

std::string formatIsoUtc(std::chrono::system_clock::time_point t) { return ai::formatUtcTimestamp(t); }

// Leaves the hash out; serialise adds it for the file. The prefix is derived from the id, and
// readRecord does not read it back.
json McpKeyRecord::toJson() const {
    json j{{"id", id},
           {"name", name},
           {"role", role},
           {"prefix", "qmx_" + id + "_\u2026"},
           {"createdAt", createdAt},
           {"createdBy", createdBy},
           {"lastUsedAt", lastUsedAt},
           {"allowWrites", allowWrites},
           {"enabled", enabled},
           {"expiresAt", expiresAt}};
    j["tools"] = tools ? json(*tools) : json(nullptr);
    return j;
}

McpKeyStore::McpKeyStore(std::filesystem::path keyFile, Clock clock, core::RenameFn rename)
    : keyFile_(std::move(keyFile)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      rename_(std::move(rename)) {
    load();
}

// All or nothing: the file is read into next, and state_ is replaced only when all of it was
// accepted, so one bad record leaves no keys at all. Without a path the store starts empty and
// usable.
void McpKeyStore::load() {
    if (keyFile_.empty()) return;
    std::error_code ec;
    const auto status = std::filesystem::status(keyFile_, ec);
    if (ec || !std::filesystem::exists(status)) return;
    std::string text;
    {
        std::ifstream in(keyFile_, std::ios::binary);
        // If reading fails, text stays empty, which the parser rejects, so the result is a load
        // error and not an empty store that could be saved over the file.
        if (in) {
            std::ostringstream buffer;
            buffer << in.rdbuf();
            if (in.good() || in.eof()) text = buffer.str();
        }
    }
    State next;
    try {
        const json doc = json::parse(text, nullptr, true, false);
        if (!doc.is_object()) throw ReadError{"top level is not an object"};
        if (const auto s = doc.find("settings"); s != doc.end()) {
            if (!s->is_object()) throw ReadError{"'settings' is not an object"};
            if (const auto e = s->find("enabled"); e != s->end()) {
                if (!e->is_boolean()) throw ReadError{"'settings.enabled' is not a boolean"};
                next.settings.enabled = e->get<bool>();
            }
            if (const auto o = s->find("allowedOrigins"); o != s->end()) {
                if (!o->is_array()) throw ReadError{"'settings.allowedOrigins' is not an array"};
                for (const auto& origin : *o) {
                    if (!origin.is_string()) throw ReadError{"an allowed origin is not a string"};
                    next.settings.allowedOrigins.push_back(origin.get<std::string>());
                }
            }
        }
        if (const auto k = doc.find("keys"); k != doc.end()) {
            if (!k->is_array()) throw ReadError{"'keys' is not an array"};
            for (const auto& element : *k) {
                McpKeyRecord record = readRecord(element);
                // Copied before the record is moved from. If two records share an id, the later
                // one wins.
                std::string id = record.id;
                next.keys[id] = std::move(record);
            }
        }
    } catch (const ReadError& e) {
        loadError_ = e.text;
    } catch (const std::exception& e) {
        loadError_ = e.what();
    }
    if (!loadError_.empty()) {
        spdlog::error("[McpServer] {} could not be loaded ({}). MCP serves nobody until it is fixed; the file is left "
                      "untouched.",
                      keyFile_.string(), loadError_);
        return;
    }
    state_ = std::move(next);
    spdlog::info("[McpServer] Loaded {} API key(s); MCP is {}.", state_.keys.size(),
                 state_.settings.enabled ? "enabled" : "disabled");
}

std::string McpKeyStore::serialise(const State& state) const {
    json keys = json::array();
    for (const auto& [id, record] : state.keys) {
        json j = record.toJson();
        j["hash"] = record.hash;
        keys.push_back(std::move(j));
    }
    const json doc{{"keys", std::move(keys)},
                   {"settings", {{"enabled", state.settings.enabled}, {"allowedOrigins", state.settings.allowedOrigins}}}};
    return doc.dump(2);
}

// Call with writeMutex_ held. It leaves state_ alone, so a caller that gets false has nothing to
// undo. Without a file path it reports success and the store lives in memory only.
bool McpKeyStore::save(const State& next) {
    if (keyFile_.empty()) return true;
    if (!loadError_.empty()) {
        spdlog::error("[McpServer] Refusing to write {}: it failed to load ({}), and writing would discard whatever it "
                      "holds.",
                      keyFile_.string(), loadError_);
        return false;
    }
    try {
        core::noteStoreWrite(false);
        core::atomicWriteFile(keyFile_, serialise(next), true, rename_);
        return true;
    } catch (const std::exception& e) {
        core::noteStoreWrite(e);
        spdlog::error("[McpServer] Could not write {}: {}", keyFile_.string(), e.what());
        return false;
    }
}

McpSettings McpKeyStore::settings() const {
    const std::lock_guard lock(stateMutex_);
    return state_.settings;
}

std::string McpKeyStore::loadError() const { return loadError_; }

// Copies under the lock and sorts after releasing it, so verifyKey is not held up by the sort.
std::vector<McpKeyRecord> McpKeyStore::listKeys() const {
    std::vector<McpKeyRecord> records;
    {
        const std::lock_guard lock(stateMutex_);
        for (const auto& [id, record] : state_.keys) records.push_back(record);
    }
    std::sort(records.begin(), records.end(),
              [](const McpKeyRecord& a, const McpKeyRecord& b) { return asciiLower(a.name) < asciiLower(b.name); });
    return records;
}

std::optional<McpKeyRecord> McpKeyStore::findKey(const std::string& id) const {
    const std::lock_guard lock(stateMutex_);
    const auto it = state_.keys.find(id);
    if (it == state_.keys.end()) return std::nullopt;
    return it->second;
}

// Returns either the new record with its secret or a message saying why not. Only the hash of the
// key is stored, so the full key cannot be read back later.
std::variant<McpKeyCreated, std::string> McpKeyStore::createKey(const McpKeyRequest& request) {
    const std::string name = stripBlanks(request.name);
    if (name.empty() || name.size() > 64) return std::string("A key needs a name of 1 to 64 characters.");
    if (hasControl(name)) return std::string("A key name cannot contain control characters.");
    if (request.role.empty()) return std::string("A key needs a role.");
    if (!request.expiresAt.empty() && !parseIsoUtc(request.expiresAt))
        return std::string("'expiresAt' must be ISO-8601 UTC, e.g. 2027-01-01T00:00:00Z.");

    const std::lock_guard writer(writeMutex_);
    if (!loadError_.empty())
        return "The key file failed to load (" + loadError_ + "). Fix it before adding keys.";
    State next;
    {
        const std::lock_guard lock(stateMutex_);
        next = state_;
    }
    const std::string lowered = asciiLower(name);
    for (const auto& [id, record] : next.keys)
        if (asciiLower(record.name) == lowered) return "A key named '" + record.name + "' already exists.";
    std::string id;
    // Draws again while the id is taken, because the id is the map key and a repeat would replace
    // another key's record.
    do id = security::CryptoUtils::randomHex(4);
    while (next.keys.count(id) != 0);
    McpKeyCreated created;
    created.secret = "qmx_" + id + "_" + security::CryptoUtils::randomHex(32);
    McpKeyRecord& r = created.record;
    r.id = id;
    r.name = name;
    r.role = request.role;
    r.tools = request.tools;
    r.allowWrites = request.allowWrites;
    r.createdBy = request.createdBy;
    r.hash = security::CryptoUtils::sha256Hex(created.secret);
    r.createdAt = formatIsoUtc(clock_());
    r.expiresAt = request.expiresAt;
    next.keys[id] = r;
    if (!save(next)) return std::string("The key could not be saved.");
    const std::lock_guard lock(stateMutex_);
    // Only this entry is added: assigning next would undo any lastUsedAt that verifyKey set while
    // the file was being written.
    state_.keys[id] = r;
    return created;
}

// False means an unknown id or a failed save; the live flag is then unchanged.
bool McpKeyStore::setKeyEnabled(const std::string& id, bool enabled) {
    const std::lock_guard writer(writeMutex_);
    State next;
    {
        const std::lock_guard lock(stateMutex_);
        next = state_;
    }
    const auto it = next.keys.find(id);
    if (it == next.keys.end()) return false;
    it->second.enabled = enabled;
    if (!save(next)) return false;
    const std::lock_guard lock(stateMutex_);
    if (const auto live = state_.keys.find(id); live != state_.keys.end()) live->second.enabled = enabled;
    return true;
}

// The key stops verifying only once the file no longer holds it, so a revocation reported as done
// is not undone by a restart. If the save fails, the key stays in use.
bool McpKeyStore::revokeKey(const std::string& id) {
    const std::lock_guard writer(writeMutex_);
    State next;
    {
        const std::lock_guard lock(stateMutex_);
        next = state_;
    }
    if (next.keys.erase(id) == 0) return false;
    if (!save(next)) return false;
    const std::lock_guard lock(stateMutex_);
    state_.keys.erase(id);
    lastSavedAt_.erase(id);
    return true;
}

// Replaces the settings as a whole, not field by field. The keys are copied into next as well
// because the file holds both.
bool McpKeyStore::updateSettings(const McpSettings& settings) {
    const std::lock_guard writer(writeMutex_);
    State next;
    {
        const std::lock_guard lock(stateMutex_);
        next = state_;
    }
    next.settings = settings;
    if (!save(next)) return false;
    const std::lock_guard lock(stateMutex_);
    state_.settings = settings;
    return true;
}

// Finds the record by the id inside the key, then compares hashes. Each refusal gives the same
// empty result, whatever the reason.
std::optional<McpKeyRecord> McpKeyStore::verifyKey(const std::string& presented,
                                                   std::chrono::system_clock::time_point now) {
    const auto id = parseKeyId(presented);
    if (!id) return std::nullopt;
    const std::string digest = security::CryptoUtils::sha256Hex(presented);
    McpKeyRecord copy;
    bool saveDue = false;
    {
        const std::lock_guard lock(stateMutex_);
        const auto it = state_.keys.find(*id);
        if (it == state_.keys.end()) return std::nullopt;
        McpKeyRecord& record = it->second;
        // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must match
        // first. Its time does not depend on where they differ.
        if (digest.size() != record.hash.size() ||
            CRYPTO_memcmp(digest.data(), record.hash.data(), digest.size()) != 0)
            return std::nullopt;
        if (!record.enabled) return std::nullopt;
        if (!record.expiresAt.empty()) {
            const auto expiry = parseIsoUtc(record.expiresAt);
            // The expiry moment itself is already too late. A stored date that cannot be parsed
            // refuses the key, so a damaged value does not turn into no expiry.
            if (!expiry || now >= *expiry) return std::nullopt;
        }
        record.lastUsedAt = formatIsoUtc(now);
        // A key with no entry yet gets the epoch, so its first use is due at once. Uses at 0, 30
        // and 61 seconds are saved at 0 and 61 if no writer is busy.
        auto& saved = lastSavedAt_.try_emplace(*id, std::chrono::system_clock::time_point{}).first->second;
        saveDue = now - saved >= kSaveEvery;
        copy = record;
    }
    // The use is recorded at most once a minute per key, and only when no
    // other write is under way: verification never waits for the disk.
    if (saveDue && loadError_.empty()) {
        // When a writer is busy the save is skipped and lastSavedAt_ stays as it was, so the next
        // use tries again.
        std::unique_lock writer(writeMutex_, std::try_to_lock);
        if (writer.owns_lock()) {
            State next;
            {
                const std::lock_guard lock(stateMutex_);
                // Copied anew under writeMutex_, because an older copy could write a key back that
                // was revoked since the check above. The time is set before the save, so a failed
                // one is retried after a minute and not on each use.
                next = state_;
                lastSavedAt_[*id] = now;
            }
            save(next);
        }
    }
    return copy;
}

}  // namespace arvane::mcp
