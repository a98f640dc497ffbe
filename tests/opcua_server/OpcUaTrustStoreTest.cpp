/*
 * Drives a certificate trust store through its public calls and through the JSON file it keeps on
 * disk. Handshake refusals create or count entries, verdicts move them between quarantined,
 * trusted and rejected, and save and load carry them to a file and back. Most tests write a file
 * by hand or through save, load it into a second store, and compare both the entries and the exact
 * log text. The texts and the byte layout are therefore part of the contract checked here. Failure
 * cases look at what survives: the store's entries after a bad load, and the old file after a bad
 * save.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/AtomicFile.h"
#include "opcua_server/ClientCertificateQuarantine.h"
#include "opcua_server/OpcUaCertificate.h"
#include "opcua_server/OpcUaTrustStore.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using namespace arvane::opcua_server;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Binary mode keeps line endings as they are on disk, so the layout can be compared byte for byte.
// A file that cannot be opened reads as an empty string.
std::string trustFileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncation lets a loop reuse one path for several cases without leftovers from a longer earlier
// text. The stream closes on return, so the content is on disk before the caller loads it.
void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The function-local static makes one certificate for the whole process. Comparisons between saved
// and loaded bytes depend on this, because a second generation would give different DER.
const Bytes& clientCertificate() {
    static const Bytes der = OpcUaCert::generateSelfSigned("urn:client:one", "Client One")->certificateDer;
    return der;
}

// Builds an entry with the required fields filled in. `extra` is pasted directly after the attempt
// count, so it has to begin with a comma, as in `,"subject":"x"`. The base64 text AQID stands for
// the bytes 1, 2, 3.
std::string entryText(const std::string& fingerprint, const std::string& extra = "") {
    return R"({"fingerprintSha256":")" + fingerprint +
           R"(","certificateDerBase64":"AQID","state":"quarantined","firstSeenEpochMs":1,"lastSeenEpochMs":2,)"
           R"("attemptCount":3)" +
           extra + "}";
}

}  // namespace

TEST(OpcUaTrustStoreFile, SavesTheDocumentLayoutAndLoadsItBack) {
    kordo::testsupport::TempDir dir("opcua-trust");
    const auto path = dir / "certs" / "opcua-server-trust.json";
    OpcUaTrustStore empty;
    // The "certs" folder has not been made by the test, so save has to create the parent directory
    // itself.
    ASSERT_TRUE(empty.save(path));
    EXPECT_EQ(trustFileText(path), "{\n  \"certificates\": []\n}");

    OpcUaTrustStore store;
    store.recordRejectedHandshake({1, 2, 3, 4}, "aa", "/CN=Caf\xc3\xa9", "urn:x", 100);
    ASSERT_TRUE(store.save(path));
    // Pins keys in alphabetical order, two-space indentation and no newline at the end. Four bytes
    // 01 02 03 04 become AQIDBA==, three bytes filling the first group and the fourth needing two
    // padding signs.
    EXPECT_EQ(trustFileText(path),
              "{\n  \"certificates\": [\n    {\n"
              "      \"applicationUri\": \"urn:x\",\n"
              "      \"attemptCount\": 1,\n"
              "      \"certificateDerBase64\": \"AQIDBA==\",\n"
              "      \"fingerprintSha256\": \"aa\",\n"
              "      \"firstSeenEpochMs\": 100,\n"
              "      \"lastSeenEpochMs\": 100,\n"
              "      \"state\": \"quarantined\",\n"
              "      \"subject\": \"/CN=Caf\xc3\xa9\"\n"
              "    }\n  ]\n}");

    store.recordRejectedHandshake(clientCertificate(), "bb", "/CN=Client One", "urn:client:one", 200);
    // A repeated fingerprint moves the last-seen time and the count and leaves the rest alone:
    // first seen stays 200, last seen becomes 300, attempts become 2, and the subject of the first
    // call is kept.
    store.recordRejectedHandshake(clientCertificate(), "bb", "ignored", "ignored", 300);
    ASSERT_TRUE(store.markTrusted("bb"));
    ASSERT_TRUE(store.save(path));

    // A separate store makes the expectations below depend on the file alone, not on state still
    // held in memory.
    OpcUaTrustStore loaded;
    ASSERT_TRUE(loaded.load(path));
    const auto bb = loaded.find("bb");
    ASSERT_TRUE(bb);
    EXPECT_EQ(bb->certificateDer, clientCertificate());
    EXPECT_EQ(bb->state, ClientCertificateState::Trusted);
    EXPECT_EQ(bb->subject, "/CN=Client One");
    EXPECT_EQ(bb->firstSeenEpochMs, 200);
    EXPECT_EQ(bb->lastSeenEpochMs, 300);
    EXPECT_EQ(bb->attemptCount, 2u);
    // Entry "aa" was given no verdict, so it is listed but stays out of the trusted set: two
    // entries in total, one trusted, one quarantined.
    EXPECT_EQ(loaded.trustedCertificates(), std::vector<Bytes>{clientCertificate()});
    EXPECT_EQ(loaded.list().size(), 2u);
    EXPECT_EQ(loaded.listByState(ClientCertificateState::Quarantined).size(), 1u);
}

// Separates three outcomes of load: a readable store replaces the entries, malformed content
// empties the store and returns false, and a path that is absent or cannot be read leaves the
// entries untouched.
TEST(OpcUaTrustStoreFile, RefusesWholeFilesThatAreNotAStore) {
    kordo::testsupport::TempDir dir("opcua-trust");
    const auto path = dir / "t.json";
    struct Case {
        const char* name;
        std::string text;
        const char* message;  // empty: load succeeds
        // Entries expected after the load, whether it succeeded or not.
        std::size_t entries;
    };
    // Shared by the cases that are valid JSON of the wrong form. It has to outlive the table,
    // which keeps pointers into it through c_str().
    const std::string shape = "has an unexpected shape (expected an object with a 'certificates' array)";
    // Two cases mark the limits. A second JSON value after the first is ignored, so that file
    // loads with its one entry. The cut-short text contains a complete entry a1, yet gives 0
    // entries, because nothing is salvaged from a document that does not parse.
    const Case cases[] = {
        {"empty array", R"({"certificates": []})", "", 0},
        {"two values in a row", "{\"certificates\": [" + entryText("a1") + "]} {\"certificates\": []}", "", 1},
        {"empty file", "", "malformed trust-store file", 0},
        {"cut short", "{\"certificates\": [" + entryText("a1"), "malformed trust-store file", 0},
        {"comment", "// note\n{\"certificates\": []}", "malformed trust-store file", 0},
        {"empty object", "{}", shape.c_str(), 0},
        {"certificates an object", R"({"certificates": {}})", shape.c_str(), 0},
        {"top-level array", "[]", shape.c_str(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps the count of exactly one error from including messages
        // of earlier cases.
        kordo::testsupport::LogCapture log;
        OpcUaTrustStore store;
        // Seeds an entry that must be gone afterwards in both directions. Without it, a failed
        // load that left the store alone would look the same as one that emptied it.
        store.recordRejectedHandshake({9}, "before", "", "", 1);
        writeText(path, c.text);
        const bool ok = store.load(path);
        EXPECT_EQ(ok, std::string(c.message).empty());
        EXPECT_EQ(store.list().size(), c.entries);
        if (!ok) {
            EXPECT_EQ(log.count(spdlog::level::err, c.message), 1u);
            EXPECT_NE(log.lines().at(0).find("refusing the whole file, starting empty."), std::string::npos);
        }
    }

    // No file at all: nothing changes and nothing is logged; a folder in its place cannot be read.
    kordo::testsupport::LogCapture log;
    OpcUaTrustStore store;
    store.recordRejectedHandshake({9}, "kept", "", "", 1);
    EXPECT_TRUE(store.load(dir / "absent.json"));
    EXPECT_TRUE(store.find("kept"));
    EXPECT_TRUE(log.lines().empty());
    std::filesystem::create_directories(dir / "folder.json");
    // Being unable to read is treated differently from reading bad content: load returns false
    // here too, but "kept" survives.
    EXPECT_FALSE(store.load(dir / "folder.json"));
    EXPECT_TRUE(store.find("kept"));
    EXPECT_TRUE(log.has("[OpcUaTrustStore] cannot open '" + (dir / "folder.json").string() + "' for reading."));
}

// One bad entry costs only itself. The load as a whole still returns true, and each refused entry
// leaves one log line naming the field that stopped it.
TEST(OpcUaTrustStoreFile, SkipsBadEntriesOneByOne) {
    kordo::testsupport::TempDir dir("opcua-trust");
    struct Case {
        std::string element;
        const char* message;  // empty: loaded
    };
    // From f1 on, the elements mostly grow by one valid field at a time, so each reaches the next
    // check: certificate, state, first seen, last seen, attempts. 1e3 and 2.0 are refused although
    // their values are whole, since the parser stores them as floating point. The "ok" entry shows
    // what is tolerated: whitespace inside base64, a negative time, zero attempts and an unknown
    // key.
    const Case cases[] = {
        {"42", "[OpcUaTrustStore] a trust-store entry is not an object — skipped."},
        {R"({"fingerprintSha256":""})", "[OpcUaTrustStore] entry missing a non-empty 'fingerprintSha256' — skipped."},
        {R"({"fingerprintSha256":"f1"})", "[OpcUaTrustStore] entry 'f1' missing 'certificateDerBase64' — skipped."},
        {R"({"fingerprintSha256":"f2","certificateDerBase64":"AQ"})",
         "[OpcUaTrustStore] entry 'f2' has malformed base64 in 'certificateDerBase64' — skipped."},
        {R"({"fingerprintSha256":"f3","certificateDerBase64":"AQID"})",
         "[OpcUaTrustStore] entry 'f3' missing a string 'state' — skipped."},
        {R"({"fingerprintSha256":"f4","certificateDerBase64":"AQID","state":"Trusted"})",
         "[OpcUaTrustStore] entry 'f4' has an unrecognized 'state' value 'Trusted' — skipped."},
        {R"({"fingerprintSha256":"f5","certificateDerBase64":"AQID","state":"trusted","firstSeenEpochMs":1.5})",
         "[OpcUaTrustStore] entry 'f5' missing a numeric 'firstSeenEpochMs' — skipped."},
        {R"({"fingerprintSha256":"f6","certificateDerBase64":"AQID","state":"trusted","firstSeenEpochMs":1e3})",
         "[OpcUaTrustStore] entry 'f6' missing a numeric 'firstSeenEpochMs' — skipped."},
        {R"({"fingerprintSha256":"f7","certificateDerBase64":"AQID","state":"trusted","firstSeenEpochMs":1})",
         "[OpcUaTrustStore] entry 'f7' missing a numeric 'lastSeenEpochMs' — skipped."},
        {R"({"fingerprintSha256":"f8","certificateDerBase64":"AQID","state":"trusted","firstSeenEpochMs":1,)"
         R"("lastSeenEpochMs":1,"attemptCount":-1})",
         "[OpcUaTrustStore] entry 'f8' missing a non-negative integer 'attemptCount' — skipped."},
        {R"({"fingerprintSha256":"f9","certificateDerBase64":"AQID","state":"trusted","firstSeenEpochMs":1,)"
         R"("lastSeenEpochMs":1,"attemptCount":2.0})",
         "[OpcUaTrustStore] entry 'f9' missing a non-negative integer 'attemptCount' — skipped."},
        {R"({"fingerprintSha256":"ok","certificateDerBase64":" AQ\nID ","state":"rejected","firstSeenEpochMs":-5,)"
         R"("lastSeenEpochMs":7,"attemptCount":0,"extra":true})",
         ""},
        {entryText("ok", R"(,"subject":"second copy")"), ""},
    };
    std::string document = R"({"certificates": [)";
    // The comma goes before each element but the first, which keeps the array valid JSON whatever
    // the elements hold.
    for (std::size_t i = 0; i < std::size(cases); ++i) document += (i ? "," : "") + cases[i].element;
    document += "]}";
    writeText(dir / "t.json", document);

    kordo::testsupport::LogCapture log;
    OpcUaTrustStore store;
    ASSERT_TRUE(store.load(dir / "t.json"));
    for (const auto& c : cases) {
        if (*c.message) {
            EXPECT_TRUE(log.has(c.message)) << c.message;
        }
    }
    // Of 13 elements, 11 are refused with a line each. The remaining two are the loaded entry and
    // its duplicate, which is dropped silently.
    EXPECT_EQ(log.lines().size(), std::size(cases) - 2);
    ASSERT_EQ(store.list().size(), 1u);
    // The first element with a fingerprint wins; absent texts read as empty.
    const auto ok = store.find("ok");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->certificateDer, (Bytes{1, 2, 3}));
    EXPECT_EQ(ok->state, ClientCertificateState::Rejected);
    EXPECT_EQ(ok->firstSeenEpochMs, -5);
    // An empty subject also proves that the duplicate's "second copy" was not merged into the
    // first entry.
    EXPECT_EQ(ok->subject, "");
    // Fingerprints are matched exactly, with no folding of case.
    EXPECT_FALSE(store.find("OK"));
}

// Fixes the dialect of base64 used for certificates: standard alphabet, padding required,
// whitespace ignored wherever it occurs, and no value for text that holds no data.
TEST(OpcUaTrustStoreFile, Base64FollowsTheReadersRules) {
    using detail::decodeBase64;
    using detail::encodeBase64;
    EXPECT_EQ(encodeBase64({}), "");
    EXPECT_EQ(encodeBase64(bytesOf("f")), "Zg==");
    EXPECT_EQ(encodeBase64(bytesOf("fo")), "Zm8=");
    EXPECT_EQ(encodeBase64(bytesOf("foo")), "Zm9v");
    // The bits of fb ff split into 62, 63 and 60, which reach the two symbols that differ between
    // the standard and the URL alphabet. The decoder below refuses the URL form '-'.
    EXPECT_EQ(encodeBase64({0xfb, 0xff}), "+/8=");
    EXPECT_EQ(decodeBase64("Zm9v"), bytesOf("foo"));
    EXPECT_EQ(decodeBase64("Zm8="), bytesOf("fo"));
    EXPECT_EQ(decodeBase64("Zg=="), bytesOf("f"));
    // A single symbol with three padding signs is accepted. Z is 25, or 011001, and filling up
    // with zero bits gives 01100100, which is 0x64.
    EXPECT_EQ(decodeBase64("Z==="), (Bytes{0x64}));
    EXPECT_EQ(decodeBase64(" Zm\n9v\r\tZg = =\f\v"), bytesOf("foof"));
    // Encoding nothing gives an empty text, but decoding that text gives no value, so an empty
    // certificate does not survive a round trip.
    EXPECT_FALSE(decodeBase64(""));
    EXPECT_FALSE(decodeBase64("  \n"));
    // Two symbols without padding do not complete a group of four.
    EXPECT_FALSE(decodeBase64("Zm"));
    EXPECT_FALSE(decodeBase64("Zm9-"));
    const Bytes& der = clientCertificate();
    EXPECT_EQ(decodeBase64(encodeBase64(der)), der);
}

TEST(OpcUaTrustStoreEntries, RefusalsCountAndVerdictsStick) {
    OpcUaTrustStore store;
    using Outcome = OpcUaTrustStore::RecordOutcome;
    EXPECT_EQ(store.recordRejectedHandshake({1}, "fp", "/CN=a", "urn:a", 10), Outcome::NewEntry);
    EXPECT_EQ(store.recordRejectedHandshake({1}, "fp", "/CN=b", "urn:b", 20), Outcome::Counted);
    EXPECT_EQ(store.recordRejectedHandshake({1}, "fp", "", "", 30), Outcome::Counted);
    // Held by value, so it shows the entry as it was after three refusals; the later checks call
    // find again to see new states.
    auto entry = *store.find("fp");
    EXPECT_EQ(entry.attemptCount, 3u);
    EXPECT_EQ(entry.firstSeenEpochMs, 10);
    EXPECT_EQ(entry.lastSeenEpochMs, 30);
    EXPECT_EQ(entry.subject, "/CN=a");
    EXPECT_EQ(entry.state, ClientCertificateState::Quarantined);

    EXPECT_TRUE(store.markRejected("fp"));
    // Repeating a verdict still reports success. The result tells whether the fingerprint is
    // known, not whether its state changed.
    EXPECT_TRUE(store.markRejected("fp"));
    // A further refusal of a judged certificate must not put it back into quarantine.
    store.recordRejectedHandshake({1}, "fp", "", "", 40);
    EXPECT_EQ(store.find("fp")->state, ClientCertificateState::Rejected);
    EXPECT_TRUE(store.markTrusted("fp"));
    EXPECT_EQ(store.find("fp")->state, ClientCertificateState::Trusted);
    EXPECT_FALSE(store.markTrusted("FP"));
    EXPECT_FALSE(store.markRejected("unknown"));

    // A value outside the enumeration falls back to the name of the state that grants nothing.
    EXPECT_EQ(clientCertificateStateName(static_cast<ClientCertificateState>(7)), "quarantined");
    EXPECT_EQ(parseClientCertificateState("trusted"), ClientCertificateState::Trusted);
    EXPECT_FALSE(parseClientCertificateState("Trusted"));
    EXPECT_FALSE(parseClientCertificateState(" rejected"));
}

// The cap bounds how many undecided strangers the store holds. Entries with a verdict do not count
// towards it.
TEST(OpcUaTrustStoreEntries, QuarantineIsCapped) {
    OpcUaTrustStore store;
    using Outcome = OpcUaTrustStore::RecordOutcome;
    for (std::size_t i = 0; i < OpcUaTrustStore::kMaxQuarantined; ++i)
        ASSERT_EQ(store.recordRejectedHandshake({1}, "fp" + std::to_string(i), "", "", 1), Outcome::NewEntry);
    EXPECT_EQ(store.recordRejectedHandshake({1}, "stranger", "", "", 2), Outcome::QuarantineFull);
    // Known certificates are still counted; a verdict makes room for a new one.
    EXPECT_EQ(store.recordRejectedHandshake({1}, "fp0", "", "", 3), Outcome::Counted);
    ASSERT_TRUE(store.markRejected("fp0"));
    // Rejecting fp0 freed one place and this entry takes it, so the quarantine is full again for
    // the next call. That call still answers CertificateTooLarge, which shows that the size is
    // checked before the cap.
    EXPECT_EQ(store.recordRejectedHandshake({1}, "stranger", "", "", 4), Outcome::NewEntry);
    EXPECT_EQ(store.recordRejectedHandshake(Bytes(OpcUaTrustStore::kMaxCertificateBytes + 1), "huge", "", "", 5),
              Outcome::CertificateTooLarge);
    EXPECT_FALSE(store.find("huge"));
}

namespace {
// A plain function cannot capture a local, so the switch that makes it fail sits at namespace
// scope.
std::atomic<bool> failRename{false};
int failingRename(const char* from, const char* to) {
    // Fails without touching either path, as when the system refuses the final step of replacing
    // the file.
    if (failRename) return -1;
    return std::rename(from, to);
}
}  // namespace

TEST(OpcUaTrustStoreFile, AFailedSaveLeavesThePreviousFileWhole) {
    kordo::testsupport::TempDir dir("opcua-trust");
    const auto path = dir / "t.json";
    OpcUaTrustStore store;
    store.recordRejectedHandshake({1}, "first", "", "", 1);
    ASSERT_TRUE(store.save(path));
    const std::string before = trustFileText(path);

    // Makes the state in memory differ from the file; otherwise an overwritten file could not be
    // told from an untouched one.
    store.recordRejectedHandshake({2}, "second", "", "", 2);
    kordo::testsupport::LogCapture log;
    failRename = true;
    const bool saved = store.save(path, failingRename);
    // Reset before any check, so the switch does not stay on for later saves.
    failRename = false;
    EXPECT_FALSE(saved);
    EXPECT_TRUE(log.has("[OpcUaTrustStore] cannot open '" + path.string() + "' for writing."));
    EXPECT_EQ(trustFileText(path), before);
    // Exactly one name in the folder means the temporary file was removed as well.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    // A regular file standing where a directory is needed makes creating the parent fail. The
    // expected text stops at the colon, leaving the system's own wording open.
    writeText(dir / "plainfile", "x");
    EXPECT_FALSE(store.save(dir / "plainfile" / "t.json"));
    EXPECT_EQ(log.count(spdlog::level::err, "[OpcUaTrustStore] cannot create directory '" +
                                                (dir / "plainfile").string() + "': "),
              1u);
}

// Four threads each add 25 entries and save after every one to the same path. If a save with an
// older snapshot could land after a newer one, the final file would lack entries.
TEST(OpcUaTrustStoreFile, OverlappingSavesEndAtTheNewestState) {
    kordo::testsupport::TempDir dir("opcua-trust");
    const auto path = dir / "t.json";
    OpcUaTrustStore store;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Thread and step together make each fingerprint unique, giving 4 x 25 = 100
                // entries. They all stay quarantined, so the cap must be at least 100 for this
                // test to hold.
                store.recordRejectedHandshake({1}, "t" + std::to_string(t) + "-" + std::to_string(i), "", "", i);
                EXPECT_TRUE(store.save(path));
            }
        });
    for (auto& thread : threads) thread.join();
    OpcUaTrustStore reloaded;
    ASSERT_TRUE(reloaded.load(path));
    EXPECT_EQ(reloaded.list().size(), 100u);
}
