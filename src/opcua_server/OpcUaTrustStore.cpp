/*
 * Holds client certificates in a map keyed by fingerprint, each with a verdict, and mirrors the
 * map to a JSON file. A refused handshake adds a quarantined entry or raises the count of a known
 * one; mark then changes its state, and trustedCertificates hands out the bytes of the accepted
 * ones. One mutex guards the map, a second one the file write. Changes reach the disk only when
 * save is called, and a successful read of a file by load replaces the map instead of merging into
 * it.
 */
#include "opcua_server/OpcUaTrustStore.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <array>
#include <fstream>
#include <system_error>

#include "core/base/AtomicFile.h"
#include "opcua/crypto/Certificate.h"

namespace arvane::opcua_server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using opcua::crypto::printableText;

// A character's position is its 6-bit value: encodeBase64 indexes the text and decodeBase64
// searches it, so the order must not change. The padding sign is absent, which is why the decoder
// tests for it first.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The member names and the state text must stay those parseEntry looks for, or saved entries are
// skipped at the next load.
json entryJson(const TrustStoreEntry& entry) {
    return json{{"fingerprintSha256", entry.fingerprintSha256},
                {"subject", entry.subject},
                {"applicationUri", entry.applicationUri},
                {"certificateDerBase64", detail::encodeBase64(entry.certificateDer)},
                {"state", clientCertificateStateName(entry.state)},
                {"firstSeenEpochMs", entry.firstSeenEpochMs},
                {"lastSeenEpochMs", entry.lastSeenEpochMs},
                {"attemptCount", entry.attemptCount}};
}

// A missing or non-string member gives an empty text instead of costing the entry, as these texts
// only describe it. What is kept is the printableText form, so a later save writes that form back.
std::string optionalText(const json& element, const char* member) {
    const auto it = element.find(member);
    return it != element.end() && it->is_string() ? printableText(it->get<std::string>()) : std::string();
}

// One file element as an entry, or no value after logging why it is skipped.
std::optional<TrustStoreEntry> parseEntry(const json& element) {
    if (!element.is_object()) {
        spdlog::error("[OpcUaTrustStore] a trust-store entry is not an object — skipped.");
        return std::nullopt;
    }
    // The fingerprint becomes the map key, so an entry without one could not be looked up or
    // marked.
    const auto fp = element.find("fingerprintSha256");
    if (fp == element.end() || !fp->is_string() || fp->get_ref<const std::string&>().empty()) {
        spdlog::error("[OpcUaTrustStore] entry missing a non-empty 'fingerprintSha256' — skipped.");
        return std::nullopt;
    }
    TrustStoreEntry entry;
    entry.fingerprintSha256 = fp->get<std::string>();
    // Only the copy for the log goes through printableText; the key keeps the exact text from the
    // file, which lookups compare against.
    const std::string shown = printableText(entry.fingerprintSha256);
    const auto der = element.find("certificateDerBase64");
    if (der == element.end() || !der->is_string()) {
        spdlog::error("[OpcUaTrustStore] entry '{}' missing 'certificateDerBase64' — skipped.", shown);
        return std::nullopt;
    }
    // An empty text is refused here as well, because decodeBase64 gives no value for it.
    auto decoded = detail::decodeBase64(der->get_ref<const std::string&>());
    if (!decoded) {
        spdlog::error("[OpcUaTrustStore] entry '{}' has malformed base64 in 'certificateDerBase64' — skipped.", shown);
        return std::nullopt;
    }
    // The limit counts decoded bytes, as in recordRejectedHandshake: 65536 bytes pass, 65537 do
    // not.
    if (decoded->size() > OpcUaTrustStore::kMaxCertificateBytes) {
        spdlog::error("[OpcUaTrustStore] entry '{}' holds a certificate larger than {} bytes — skipped.", shown,
                      OpcUaTrustStore::kMaxCertificateBytes);
        return std::nullopt;
    }
    entry.certificateDer = std::move(*decoded);
    entry.subject = optionalText(element, "subject");
    entry.applicationUri = optionalText(element, "applicationUri");
    const auto state = element.find("state");
    if (state == element.end() || !state->is_string()) {
        spdlog::error("[OpcUaTrustStore] entry '{}' missing a string 'state' — skipped.", shown);
        return std::nullopt;
    }
    // An unknown state costs the entry instead of falling back to a default, so no verdict is made
    // up for it.
    const auto parsed = parseClientCertificateState(state->get_ref<const std::string&>());
    if (!parsed) {
        spdlog::error("[OpcUaTrustStore] entry '{}' has an unrecognized 'state' value '{}' — skipped.", shown,
                      printableText(state->get<std::string>()));
        return std::nullopt;
    }
    entry.state = *parsed;
    // Each pair joins a member name to the field it fills, so both times share one check. A
    // fraction such as 1.5 is not an integer to the JSON library and is refused.
    for (const auto& [member, target] : {std::pair{"firstSeenEpochMs", &entry.firstSeenEpochMs},
                                         std::pair{"lastSeenEpochMs", &entry.lastSeenEpochMs}}) {
        const auto it = element.find(member);
        if (it == element.end() || !it->is_number_integer()) {
            spdlog::error("[OpcUaTrustStore] entry '{}' missing a numeric '{}' — skipped.", shown, member);
            return std::nullopt;
        }
        *target = it->get<std::int64_t>();
    }
    // is_number_integer holds for signed and unsigned numbers alike, so the sign needs its own
    // test: -1 read as a 64-bit unsigned count would become 18446744073709551615.
    const auto count = element.find("attemptCount");
    if (count == element.end() || !count->is_number_integer() ||
        (!count->is_number_unsigned() && count->get<std::int64_t>() < 0)) {
        spdlog::error("[OpcUaTrustStore] entry '{}' missing a non-negative integer 'attemptCount' — skipped.", shown);
        return std::nullopt;
    }
    entry.attemptCount = count->get<std::uint64_t>();
    return entry;
}

}  // namespace

std::string clientCertificateStateName(ClientCertificateState state) {
    switch (state) {
        case ClientCertificateState::Trusted: return "trusted";
        case ClientCertificateState::Rejected: return "rejected";
        default: return "quarantined";
    }
}

std::optional<ClientCertificateState> parseClientCertificateState(std::string_view text) {
    if (text == "quarantined") return ClientCertificateState::Quarantined;
    if (text == "trusted") return ClientCertificateState::Trusted;
    if (text == "rejected") return ClientCertificateState::Rejected;
    return std::nullopt;
}

// Returns true with the map untouched when there is no file, as on a first start. A file that
// cannot be opened gives false and also leaves the map alone, while one that is opened and then
// refused as a whole gives false and empties it.
bool OpcUaTrustStore::load(const fs::path& path) {
    std::error_code ec;
    // A missing file may also set the error code, so the file type is tested before ec is looked
    // at.
    const auto status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found) return true;
    std::ifstream in;
    // Only regular files are opened, since opening a pipe could block the caller. The status
    // follows symbolic links, so a link to a regular file works.
    if (!ec && status.type() == fs::file_type::regular) in.open(path, std::ios::binary);
    if (!in.is_open()) {
        spdlog::error("[OpcUaTrustStore] cannot open '{}' for reading.", printableText(path.string()));
        return false;
    }
    // Checked before parsing, so an oversized file never gets expanded in memory. A size that
    // cannot be read is handled the same way.
    const auto size = fs::file_size(path, ec);
    if (ec || size > kMaxFileBytes) {
        spdlog::error("[OpcUaTrustStore] trust-store file '{}' is larger than {} bytes — refusing the whole file, "
                      "starting empty.",
                      printableText(path.string()), kMaxFileBytes);
        std::lock_guard lock(mutex_);
        entries_.clear();
        return false;
    }

    json document;
    try {
        // Reads the first JSON value and leaves whatever follows it unread.
        in >> document;
    } catch (const json::exception& e) {
        spdlog::error("[OpcUaTrustStore] malformed trust-store file '{}': {} — refusing the whole file, starting empty.",
                      printableText(path.string()), e.what());
        std::lock_guard lock(mutex_);
        entries_.clear();
        return false;
    }
    // The order of the tests matters: the iterator is dereferenced only once it is known to point
    // at a member.
    const auto certificates = document.is_object() ? document.find("certificates") : document.end();
    if (!document.is_object() || certificates == document.end() || !certificates->is_array()) {
        spdlog::error("[OpcUaTrustStore] trust-store file '{}' has an unexpected shape (expected an object with a "
                      "'certificates' array) — refusing the whole file, starting empty.",
                      printableText(path.string()));
        std::lock_guard lock(mutex_);
        entries_.clear();
        return false;
    }

    // Entries are gathered in a local map without the lock, so other threads see either the old
    // set or the complete new one, and parsing does not hold them up.
    std::unordered_map<std::string, TrustStoreEntry> loaded;
    std::size_t index = 0;
    for (const auto& element : *certificates) {
        // Counts elements, not accepted entries: the 4097th ends the loop even when earlier ones
        // were skipped.
        if (++index > kMaxEntries) {
            spdlog::error("[OpcUaTrustStore] trust-store file '{}' holds more than {} entries — the rest are skipped.",
                          printableText(path.string()), kMaxEntries);
            break;
        }
        auto entry = parseEntry(element);
        // try_emplace keeps the first of several entries with the same fingerprint; later ones are
        // dropped without a log line.
        if (entry) loaded.try_emplace(entry->fingerprintSha256, std::move(*entry));
    }
    std::lock_guard lock(mutex_);
    entries_ = std::move(loaded);
    return true;
}

// Works in three steps: copy the map into a document under mutex_, turn it into text with no lock
// held, then write under saveMutex_. The two mutexes are never held together, so a slow disk does
// not block handshakes or queries and no lock order has to be kept.
bool OpcUaTrustStore::save(const fs::path& path, const core::RenameFn& rename) {
    json document{{"certificates", json::array()}};
    std::uint64_t snapshot = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [fingerprint, entry] : entries_) document["certificates"].push_back(entryJson(entry));
        // The number is drawn under the same lock as the copy, so a higher number never stands for
        // an older state.
        snapshot = ++snapshots_;
    }
    // With the replace handler, bytes that are not valid UTF-8, say in a subject, become
    // replacement characters; the default handler would throw and nothing would be saved.
    const std::string text = document.dump(2, ' ', false, json::error_handler_t::replace);

    const fs::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        // A directory that already exists is no error, so only ec decides.
        if (ec) {
            spdlog::error("[OpcUaTrustStore] cannot create directory '{}': {}", printableText(parent.string()),
                          ec.message());
            return false;
        }
    }
    // Overlapping saves may get here out of order. If save 2 has written first, save 1 finds 1 < 2
    // and returns true without writing, since the newer file already covers it.
    std::lock_guard saveLock(saveMutex_);
    // A newer state is on disk already: writing this one would undo it.
    if (snapshot < writtenSnapshot_) return true;
    try {
        core::atomicWriteFile(path, text, false, rename);
    } catch (const std::exception& e) {
        spdlog::error("[OpcUaTrustStore] cannot open '{}' for writing.", printableText(path.string()));
        spdlog::debug("[OpcUaTrustStore] write of '{}' failed: {}", printableText(path.string()), e.what());
        return false;
    }
    // Set only after a successful write, so when save 2 fails, a waiting save 1 may still put its
    // state on disk.
    writtenSnapshot_ = snapshot;
    return true;
}

// A known fingerprint is handled before the limits, so it is counted even when the store is full.
// Only its count and last-seen time change: a rejected entry stays rejected, and the subject, URI
// and bytes of the first sighting are kept.
OpcUaTrustStore::RecordOutcome OpcUaTrustStore::recordRejectedHandshake(const std::vector<std::uint8_t>& certificateDer,
                                                                        const std::string& fingerprint,
                                                                        const std::string& subject,
                                                                        const std::string& applicationUri,
                                                                        std::int64_t nowEpochMs) {
    std::lock_guard lock(mutex_);
    if (const auto it = entries_.find(fingerprint); it != entries_.end()) {
        ++it->second.attemptCount;
        it->second.lastSeenEpochMs = nowEpochMs;
        return RecordOutcome::Counted;
    }
    if (certificateDer.size() > kMaxCertificateBytes) return RecordOutcome::CertificateTooLarge;
    // Adds 1 for each quarantined entry. With 255 waiting, one more is taken; with 256 the answer
    // is QuarantineFull. The second limit covers entries of all states and equals the one in load,
    // so a saved store is never too long to be read back whole.
    std::size_t waiting = 0;
    for (const auto& [key, entry] : entries_) waiting += entry.state == ClientCertificateState::Quarantined;
    if (waiting >= kMaxQuarantined || entries_.size() >= kMaxEntries) return RecordOutcome::QuarantineFull;
    // The values follow the field order of TrustStoreEntry; first and last seen start equal, and
    // this handshake is attempt 1.
    TrustStoreEntry entry{fingerprint, subject, applicationUri, certificateDer, ClientCertificateState::Quarantined,
                          nowEpochMs, nowEpochMs, 1};
    entries_.emplace(fingerprint, std::move(entry));
    return RecordOutcome::NewEntry;
}

// Allows a change between any two states, so a verdict can be reversed later. It touches memory
// only; the caller has to save.
bool OpcUaTrustStore::mark(const std::string& fingerprint, ClientCertificateState state) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(fingerprint);
    if (it == entries_.end()) return false;
    it->second.state = state;
    return true;
}

bool OpcUaTrustStore::markTrusted(const std::string& fingerprint) {
    return mark(fingerprint, ClientCertificateState::Trusted);
}

bool OpcUaTrustStore::markRejected(const std::string& fingerprint) {
    return mark(fingerprint, ClientCertificateState::Rejected);
}

// Returns copies made under the lock, so the caller may use them freely while handshakes go on.
// The order is that of the hash map and may differ between calls.
std::vector<TrustStoreEntry> OpcUaTrustStore::list() const {
    std::lock_guard lock(mutex_);
    std::vector<TrustStoreEntry> out;
    out.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) out.push_back(entry);
    return out;
}

std::vector<TrustStoreEntry> OpcUaTrustStore::listByState(ClientCertificateState state) const {
    std::lock_guard lock(mutex_);
    std::vector<TrustStoreEntry> out;
    for (const auto& [key, entry] : entries_)
        if (entry.state == state) out.push_back(entry);
    return out;
}

// A snapshot of the DER bytes: a verdict given afterwards does not alter a list already handed
// out.
std::vector<std::vector<std::uint8_t>> OpcUaTrustStore::trustedCertificates() const {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& [key, entry] : entries_)
        if (entry.state == ClientCertificateState::Trusted) out.push_back(entry.certificateDer);
    return out;
}

// Gives a copy, because a pointer into the map could see changes by other threads once the lock is
// released.
std::optional<TrustStoreEntry> OpcUaTrustStore::find(const std::string& fingerprint) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(fingerprint);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

namespace detail {

std::string encodeBase64(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form one 24-bit number that is cut into four 6-bit indexes: 4D 61 6E gives
        // 19, 22, 5, 46, which is "TWFu".
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (const int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 0x3f]);
    }
    const std::size_t rest = bytes.size() - i;
    // One byte left fills two characters, the second padded with zero bits: 4D gives 19 and 16, so
    // "TQ==". Two bytes left fill three: 4D 61 gives "TWE=".
    if (rest == 1) {
        const std::uint32_t v = bytes[i] << 16;
        out.push_back(kAlphabet[(v >> 18) & 0x3f]);
        out.push_back(kAlphabet[(v >> 12) & 0x3f]);
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out.push_back(kAlphabet[(v >> 18) & 0x3f]);
        out.push_back(kAlphabet[(v >> 12) & 0x3f]);
        out.push_back(kAlphabet[(v >> 6) & 0x3f]);
        out.push_back('=');
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
    std::string compact;
    compact.reserve(text.size());
    for (const char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') compact.push_back(c);
    // Checked after white space is gone, so line breaks do not count. The loop below relies on
    // whole groups of four.
    if (compact.empty() || compact.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(compact.size() / 4 * 3);
    for (std::size_t i = 0; i < compact.size(); i += 4) {
        std::uint32_t v = 0;
        int pads = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = compact[i + j];
            std::uint32_t value = 0;
            if (c == '=') {
                ++pads;
            } else {
                const auto pos = kAlphabet.find(c);
                if (pos == std::string_view::npos) return std::nullopt;
                value = static_cast<std::uint32_t>(pos);
            }
            // Padding shifts in six zero bits, so the real bits keep their place in the 24-bit
            // number.
            v = (v << 6) | value;
        }
        // Each padding sign takes one byte off the group's three: "TQ==" gives 4D0000 with two
        // pads, so only 4D is written.
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (pads <= 1) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (pads == 0) out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

}  // namespace detail
}  // namespace arvane::opcua_server
