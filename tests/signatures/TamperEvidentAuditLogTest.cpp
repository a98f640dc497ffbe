// The signature chain on a real SQLite file: what append stores, how a
// reopened chain resumes, and which hand edits a verification finds.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "signatures/TamperEvidentAuditLog.h"
#include "support/TempDir.h"

namespace {

using arvane::signatures::ChainRecord;
using arvane::signatures::ChainVerificationResult;
using arvane::signatures::ChainViolationKind;
using arvane::signatures::kChainGenesisHash;
using arvane::signatures::TamperEvidentAuditLog;
using kordo::testsupport::TempDir;

const std::string kKey = "chain-key-for-tests-0123456789abcdef0123456789";

// Fills in what a caller supplies. The id, the previous hash, the current hash and the time stay
// empty, since append sets them.
ChainRecord signing(const std::string& signer, const std::string& newValue) {
    ChainRecord r;
    r.signerUsername = signer;
    r.signerRole = "Operator";
    r.action = "tagWrite";
    r.targetPath = "[PLANT]Line1/Speed";
    r.meaning = "approved";
    r.newValue = newValue;
    r.result = "success";
    return r;
}

// The part of a violation the tests compare: its kind and the record it points at, without the
// explaining text. The defaulted comparison lets whole lists be checked with one EXPECT_EQ.
struct Violation {
    ChainViolationKind kind;
    std::int64_t entryId;
    bool operator==(const Violation&) const = default;
};

// Runs the report with the default logger swapped for one that writes to a string, and returns the
// text. The default logger is global to the process, so the old one is put back before returning.
std::string capturedReport(const ChainVerificationResult& result, const std::string& trigger) {
    std::ostringstream out;
    auto captured = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    // Only the message, with no time or level, so one logged message is one line and the tests can
    // count line ends.
    captured->set_pattern("%v");
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", captured));
    TamperEvidentAuditLog::reportVerification(result, trigger);
    spdlog::set_default_logger(previous);
    return out.str();
}

// Keeps the order in which verification reported the violations; the expected lists rely on it.
std::vector<Violation> found(const ChainVerificationResult& result) {
    std::vector<Violation> out;
    for (const auto& v : result.violations) out.push_back({v.kind, v.entryId});
    return out;
}

class ChainTest : public ::testing::Test {
protected:
    std::string dbPath() const { return dir_.file("chain.db"); }
    std::string headPath() const { return dir_.file("chain.head"); }
    // Appends records with the new values "1" to count and closes the chain on return, leaving
    // both the database and the head file behind. A failed assertion here leaves this function but
    // not the test that called it.
    void fill(int count) {
        TamperEvidentAuditLog chain(dbPath(), kKey, headPath());
        for (int i = 1; i <= count; ++i) ASSERT_TRUE(chain.append(signing("op", std::to_string(i))));
    }
    // An operator's edit with another connection, as the sqlite3 tool would make it.
    void edit(const std::string& sql) {
        SQLite::Database db(dbPath(), SQLite::OPEN_READWRITE);
        db.exec(sql);
    }
    TempDir dir_{"chain"};
};

TEST(ChainRecordText, LengthPrefixesEveryItemInOrder) {
    ChainRecord r;
    r.entryId = 1;
    r.prevHash = std::string(kChainGenesisHash);
    r.timestamp = "2026-03-01T08:15:00Z";
    r.signerUsername = "operator1";
    r.signerRole = "Operator";
    r.action = "tagWrite";
    r.targetPath = "Line1/Pump/Speed";
    r.meaning = "approved";
    r.oldValue = "40";
    r.newValue = "55";
    r.result = "success";
    // Each item is written as its length, a colon and its text, with empty items as "0:". The
    // expected text starts with "1:1" for the id and then "64:" with the genesis hash, and
    // "2:402:55" reads as "2:40" and "2:55". Records already stored were authenticated over this
    // exact text, so a change in order or format makes them fail verification.
    EXPECT_EQ(arvane::signatures::canonicalRecordText(r),
              "1:164:" + std::string(64, '0') +
                  "20:2026-03-01T08:15:00Z9:operator18:Operator0:0:8:tagWrite16:Line1/Pump/Speed8:approved0:2:402:"
                  "557:success0:");

    // Items that concatenate alike but split differently never share a MAC.
    ChainRecord a = r, b = r;
    a.signerUsername = "ab";
    a.signerRole = "c";
    b.signerUsername = "a";
    b.signerRole = "bc";
    EXPECT_NE(arvane::signatures::computeRecordHmac(kKey, a), arvane::signatures::computeRecordHmac(kKey, b));
    EXPECT_NE(arvane::signatures::computeRecordHmac(kKey, r), arvane::signatures::computeRecordHmac("other key", r));
    EXPECT_TRUE(std::regex_match(arvane::signatures::computeRecordHmac(kKey, r), std::regex("[0-9a-f]{64}")));
}

TEST_F(ChainTest, AppendLinksRecordsAndAReopenedChainResumesAtItsTail) {
    std::string lastHash;
    {
        TamperEvidentAuditLog chain(dbPath(), kKey);
        ChainRecord first = signing("op", "55");
        // A caller's id and previous hash are ignored: the stored record gets id 1 and the genesis
        // hash. A timestamp that is given, however, is kept.
        first.entryId = 99;
        first.prevHash = "forged";
        first.timestamp = "2026-03-01T08:15:00Z";
        const auto stored = chain.append(first);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->entryId, 1);
        EXPECT_EQ(stored->prevHash, kChainGenesisHash);
        EXPECT_EQ(stored->timestamp, "2026-03-01T08:15:00Z");
        lastHash = stored->currentHash;
    }
    // A new object on the same file has to find the tail by reading it: the next record must be 2
    // and carry the hash of record 1.
    TamperEvidentAuditLog chain(dbPath(), kKey);
    EXPECT_EQ(chain.lastEntryId(), 1);
    const auto second = chain.append(signing("op", "56"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->entryId, 2);
    EXPECT_EQ(second->prevHash, lastHash);
    // No time was given this time, so append stamps the record itself, in UTC and to the second.
    EXPECT_TRUE(std::regex_match(second->timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

    // Empty items are stored as empty text, not NULL.
    SQLite::Database db(dbPath(), SQLite::OPEN_READONLY);
    // In SQL a comparison of NULL with '' is not true, so a row with NULL in either column would
    // be left out and the count would fall short of 2.
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM signature_audit_chain WHERE witness_username = '' AND comment = ''")
                  .getInt(),
              2);
    const auto records = chain.allRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].currentHash, second->currentHash);
    EXPECT_TRUE(chain.verifyAll().ok());
}

TEST_F(ChainTest, RefusesAnEmptyKeyBeforeTouchingTheFile) {
    EXPECT_THROW(TamperEvidentAuditLog(dbPath(), ""), std::runtime_error);
    // No file means the key is checked before the database is opened, as opening it would create
    // one.
    EXPECT_FALSE(std::filesystem::exists(dbPath()));
}

TEST_F(ChainTest, RefusesToRestartAtOneWhenTheTailCannotBeRead) {
    {
        SQLite::Database db(dbPath(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // The table has a record but lacks the columns the chain needs. Taking it for an empty
        // chain would start a second record 1, so the constructor has to throw.
        db.exec("CREATE TABLE signature_audit_chain (entry_id INTEGER PRIMARY KEY, prev_hash TEXT)");
        db.exec("INSERT INTO signature_audit_chain VALUES (1, 'x')");
    }
    EXPECT_THROW(TamperEvidentAuditLog(dbPath(), kKey), std::runtime_error);
}

TEST_F(ChainTest, AFailedInsertLeavesTheTailSoTheNextAppendReusesTheId) {
    TamperEvidentAuditLog chain(dbPath(), kKey);
    ASSERT_TRUE(chain.append(signing("op", "1")));
    // The trigger fires for one comment only, so a refused append can be followed by a good one on
    // the same open chain.
    edit("CREATE TRIGGER refuse BEFORE INSERT ON signature_audit_chain WHEN NEW.comment = 'boom' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    ChainRecord refused = signing("op", "2");
    refused.comment = "boom";
    // A failed insert is reported by an empty result and not by an exception, so callers must
    // check what append returns.
    EXPECT_FALSE(chain.append(refused));
    EXPECT_EQ(chain.lastEntryId(), 1);
    const auto next = chain.append(signing("op", "3"));
    ASSERT_TRUE(next);
    // The refused record used up no id. Had the tail moved on, this one would be 3 and
    // verification would report a gap.
    EXPECT_EQ(next->entryId, 2);
    EXPECT_TRUE(chain.verifyAll().ok());
}

TEST_F(ChainTest, VerificationFindsEachKindOfHandEdit) {
    using K = ChainViolationKind;
    struct Case {
        const char* name;
        std::string sql;
        // Order counts too. With record 7 deleted, record 8 gives both a gap and a broken link.
        // With the first deleted, record 2 gives only the broken link, as no record stands before
        // it to count from.
        std::vector<Violation> expected;
    };
    // An edit to a comment breaks that record's MAC alone, because its stored hash is untouched
    // and record 8 still links to it. An edit to the hash breaks the link as well; 'z' is no hex
    // digit, so the replaced hash is sure to differ. Records cut from the end leave an intact
    // shorter chain, so only the head file gives them away, and the violation names the head's id,
    // 10, not the last record left.
    const std::vector<Case> cases = {
        {"untouched", "SELECT 1", {}},
        {"comment changed", "UPDATE signature_audit_chain SET comment = 'x' WHERE entry_id = 7", {{K::HashMismatch, 7}}},
        {"hash changed",
         "UPDATE signature_audit_chain SET current_hash = replace(current_hash, substr(current_hash, 1, 1), 'z') "
         "WHERE entry_id = 7",
         {{K::HashMismatch, 7}, {K::ChainBreak, 8}}},
        {"middle deleted", "DELETE FROM signature_audit_chain WHERE entry_id = 7",
         {{K::SequenceGap, 8}, {K::ChainBreak, 8}}},
        {"first deleted", "DELETE FROM signature_audit_chain WHERE entry_id = 1", {{K::ChainBreak, 2}}},
        {"last deleted", "DELETE FROM signature_audit_chain WHERE entry_id = 10", {{K::HeadMismatch, 10}}},
        {"last three deleted", "DELETE FROM signature_audit_chain WHERE entry_id > 7", {{K::HeadMismatch, 10}}},
        {"all deleted", "DELETE FROM signature_audit_chain", {{K::HeadMismatch, 10}}},
        {"last replaced by a copy of the one before",
         "UPDATE signature_audit_chain SET current_hash = (SELECT current_hash FROM signature_audit_chain WHERE "
         "entry_id = 9) WHERE entry_id = 10",
         {{K::HashMismatch, 10}, {K::HeadMismatch, 10}}},
        {"action renamed", "UPDATE signature_audit_chain SET action = 'resourceChange' WHERE entry_id = 4",
         {{K::HashMismatch, 4}}},
        {"action unknown", "UPDATE signature_audit_chain SET action = 'bogus' WHERE entry_id = 4",
         {{K::HashMismatch, 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files must go. With the old head left in place, the new chain would go on from its
        // id instead of starting at 1.
        std::filesystem::remove(dbPath());
        std::filesystem::remove(headPath());
        fill(10);
        edit(c.sql);
        // Opened after the edit, so the damage is already there when the chain reads its tail and
        // head.
        TamperEvidentAuditLog chain(dbPath(), kKey, headPath());
        const auto result = chain.verifyAll();
        EXPECT_EQ(found(result), c.expected);
        EXPECT_FALSE(result.readFailed);
    }
}

// Binary mode on both sides, so a head file that is read and written back is the same byte for
// byte.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST_F(ChainTest, ATruncatedChainStaysReportedAfterItIsReopenedAndAppendedTo) {
    using K = ChainViolationKind;
    fill(10);
    // Seven records stay in the table, while the head file still names 10 as the last.
    edit("DELETE FROM signature_audit_chain WHERE entry_id > 7");
    TamperEvidentAuditLog chain(dbPath(), kKey, headPath());
    // New records go on from the recorded head, so the gap never closes.
    EXPECT_EQ(chain.lastEntryId(), 10);
    const auto next = chain.append(signing("op", "11"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->entryId, 11);
    // Record 11 follows 7 in the table, which is a gap, and its previous hash is that of the
    // deleted record 10, which is a broken link. The head now agrees with record 11, so it is no
    // longer what gives the deletion away.
    EXPECT_EQ(found(chain.verifyAll()), (std::vector<Violation>{{K::SequenceGap, 11}, {K::ChainBreak, 11}}));

    // Every record gone, then one appended: the first one left no longer starts the chain.
    edit("DELETE FROM signature_audit_chain");
    TamperEvidentAuditLog wiped(dbPath(), kKey, headPath());
    EXPECT_EQ(found(wiped.verifyAll()), (std::vector<Violation>{{K::HeadMismatch, 11}}));
    ASSERT_TRUE(wiped.append(signing("op", "12")));
    // Record 12 is now the first in the table but does not link to the genesis hash. There is no
    // gap to report, as nothing stands before it.
    EXPECT_EQ(found(wiped.verifyAll()), (std::vector<Violation>{{K::ChainBreak, 12}}));
}

TEST_F(ChainTest, AHeadFileThatIsGoneOrForgedIsReported) {
    using K = ChainViolationKind;
    fill(3);
    {
        TamperEvidentAuditLog chain(dbPath(), kKey, headPath());
        EXPECT_TRUE(chain.verifyAll().ok());
        std::filesystem::remove(headPath());
        // Id 0 means there is no head that can be relied on, because it is missing or its MAC
        // fails. A valid head that the table does not match is reported under the head's own id
        // instead.
        EXPECT_EQ(found(chain.verifyAll()), (std::vector<Violation>{{K::HeadMismatch, 0}}));
        // An append records the head again.
        ASSERT_TRUE(chain.append(signing("op", "4")));
        EXPECT_TRUE(chain.verifyAll().ok());
    }
    // A head moved back to hide the last record, its MAC left as it was.
    std::string forged = fileText(headPath());
    // The id stands on a line of its own in the head file. If that layout changes, the assertion
    // below stops the test before it forges nothing.
    const auto idLine = forged.find("\n4\n");
    ASSERT_NE(idLine, std::string::npos) << forged;
    forged.replace(idLine, 3, "\n3\n");
    writeText(headPath(), forged);
    // Now the table and the forged head agree on 3 as the last record, so nothing but the head's
    // MAC can show the change.
    edit("DELETE FROM signature_audit_chain WHERE entry_id = 4");
    TamperEvidentAuditLog chain(dbPath(), kKey, headPath());
    EXPECT_EQ(found(chain.verifyAll()), (std::vector<Violation>{{K::HeadMismatch, 0}}));
    // Found when the chain was opened: still reported once a new head is written.
    ASSERT_TRUE(chain.append(signing("op", "5")));
    // The append replaced the forged head with a good one, so the finding can no longer come from
    // the file: the open chain object has to remember it.
    EXPECT_EQ(found(chain.verifyAll()), (std::vector<Violation>{{K::HeadMismatch, 0}}));
}

TEST_F(ChainTest, AHeadOneRecordBehindIsAStopBetweenRecordAndHeadNotTampering) {
    fill(9);
    // The head as it stood after record 9, put back once record 10 is stored. That is what a stop
    // between the two writes leaves behind.
    const std::string behind = fileText(headPath());
    {
        TamperEvidentAuditLog chain(dbPath(), kKey, headPath());
        ASSERT_TRUE(chain.append(signing("op", "10")));
    }
    writeText(headPath(), behind);
    TamperEvidentAuditLog chain(dbPath(), kKey, headPath());
    EXPECT_EQ(chain.lastEntryId(), 10);
    EXPECT_TRUE(chain.verifyAll().ok());
    // The head file has been brought up to date, so the chain does not stay one record behind.
    EXPECT_NE(fileText(headPath()), behind);
}

TEST_F(ChainTest, TheStateStampMovesWithAppendsAndWithEditsByOtherWriters) {
    fill(2);
    TamperEvidentAuditLog chain(dbPath(), kKey, headPath());
    const std::string first = chain.stateStamp();
    // Two calls with nothing in between must agree, or a caller comparing stamps would see a
    // change each time.
    EXPECT_EQ(chain.stateStamp(), first);
    ASSERT_TRUE(chain.append(signing("op", "3")));
    const std::string appended = chain.stateStamp();
    EXPECT_NE(appended, first);
    // Made through another connection, so the stamp cannot rest on a count kept by this object's
    // own appends.
    edit("DELETE FROM signature_audit_chain WHERE entry_id = 3");
    EXPECT_NE(chain.stateStamp(), appended);
}

TEST_F(ChainTest, AWrongKeyFailsEveryRecordAndPagesCoverLongChains) {
    {
        TamperEvidentAuditLog chain(dbPath(), kKey);
        // 501 records: pages of 500 and 1.
        for (int i = 1; i <= 501; ++i) ASSERT_TRUE(chain.append(signing("op", std::to_string(i))));
        const auto result = chain.verifyAll();
        EXPECT_TRUE(result.ok());
        // The count shows that the second page was read; a check that stopped after the first
        // would report 500 and still find no violation.
        EXPECT_EQ(result.recordsChecked, 501u);
    }
    // Opening with another key works; it is verification that shows the difference. The stored
    // hashes still link to each other, so each record fails on its MAC alone: 501 violations for
    // 501 records, not twice as many.
    TamperEvidentAuditLog wrong(dbPath(), "another key that is long enough 0123456789");
    const auto result = wrong.verifyAll();
    EXPECT_EQ(result.violations.size(), 501u);
    EXPECT_EQ(result.recordsChecked, 501u);
}

TEST(ChainVerifier, KeepsAThousandViolationsAndCountsTheRest) {
    std::vector<ChainRecord> records(1500);
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i].entryId = static_cast<std::int64_t>(i + 1);
        // The previous and the current hash are both the genesis hash, so the links and the ids
        // from 1 to 1500 are in order and each record fails exactly once.
        records[i].prevHash = std::string(kChainGenesisHash);
        records[i].currentHash = std::string(kChainGenesisHash);
    }
    const auto result = TamperEvidentAuditLog::verifyRecords(records, kKey);
    EXPECT_EQ(result.recordsChecked, 1500u);
    EXPECT_EQ(result.violations.size(), 1000u);
    // 1500 failures less the 1000 kept. The check still runs to the end of the chain, as
    // recordsChecked shows.
    EXPECT_EQ(result.droppedViolations, 500u);
    EXPECT_FALSE(result.ok());
    // The first record links to the genesis; every later one links to a hash
    // of all zeros too, so only its MAC fails.
    EXPECT_EQ(result.violations.front().kind, ChainViolationKind::HashMismatch);
    EXPECT_EQ(result.violations.front().entryId, 1);

    const std::string report = capturedReport(result, "manual");
    // Ten violations in full, one line for the rest and one summary line. Entry 10 is the last one
    // listed.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 12);
    EXPECT_NE(report.find("chain integrity violation (manual): HashMismatch at entry 10 - recomputed HMAC"),
              std::string::npos);
    // 1000 kept less the 10 listed. The 500 dropped ones are not part of this number, nor of the
    // 1000 in the summary line.
    EXPECT_NE(report.find("... and 990 more violation(s)."), std::string::npos);
    EXPECT_NE(report.find("FAILED verification (1000 violation(s) over 1500 record(s))"), std::string::npos);
}

TEST(ChainReport, SaysNothingWhenCleanAndOnlyTheReadLineWhenNothingWasRead) {
    EXPECT_EQ(capturedReport(ChainVerificationResult{}, "boot"), "");
    ChainVerificationResult unread;
    // No violation and no record checked would look like a clean empty chain; this flag is what
    // sets a failed read apart from it.
    unread.readFailed = true;
    const std::string report = capturedReport(unread, "boot");
    // One line and no summary, because without reading the records there is no count to give.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1);
    EXPECT_NE(report.find("could not be READ during boot verification"), std::string::npos);
}

}  // namespace
