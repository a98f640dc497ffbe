/*
 * Checks how refused client certificates are recorded, judged by an operator and kept across
 * restarts. A certificate goes in as DER bytes and is found again by its SHA-256 fingerprint;
 * accepting or rejecting it changes its state, and the state is saved to a JSON file. Recording
 * returns before the save is done, so a test calls flush() before it expects the outcome of a
 * save. The captured log is checked as closely as the store, since it is where an operator learns
 * of a refusal or a failed save.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/base/AtomicFile.h"
#include "opcua_server/ClientCertificateQuarantine.h"
#include "opcua_server/OpcUaCertificate.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using namespace arvane::opcua_server;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Yields an empty string when the file cannot be opened, so a search in it finds nothing and the
// check that expected a match fails.
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A certificate together with the fingerprint under which the store files it.
struct Client {
    Bytes der;
    std::string fingerprint;
};

// The name ends up in both the subject and the application URI: "a" gives CN=a and urn:test:a, the
// texts expected in the log line below.
Client makeClient(const std::string& name) {
    Client c;
    c.der = OpcUaCert::generateSelfSigned("urn:test:" + name, name)->certificateDer;
    c.fingerprint = *OpcUaCert::sha256FingerprintHex(c.der);
    return c;
}

// Made on first use and then shared by the tests of this process. A second call to makeClient("a")
// would create another key and so another fingerprint.
const Client& clientA() {
    static const Client c = makeClient("a");
    return c;
}

// Holds every rename of atomicWriteFile until released, to catch who waits for the disk.
std::atomic<bool> holdRenames{false};
// Counts the renames that reached the hold, which tells a test that the save has really got stuck
// there.
std::atomic<int> heldRenames{0};
// Handed to the quarantine in place of the normal rename. With the flag off it passes straight
// through; with it on it counts itself, polls every 2 ms and renames only after release. The flag
// and the counter are atomic because the save runs apart from the thread that sets them.
int holdingRename(const char* from, const char* to) {
    if (holdRenames) {
        ++heldRenames;
        while (holdRenames) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::rename(from, to);
}

}  // namespace

TEST(OpcUaClientQuarantine, RecordsARefusedCertificateAndAnOperatorAcceptsIt) {
    kordo::testsupport::TempDir dir("opcua-quarantine");
    kordo::testsupport::LogCapture log;
    const auto certs = dir / "data" / "certs";
    {
        ClientCertificateQuarantine quarantine(certs);
        EXPECT_EQ(quarantine.trustStorePath(), certs / "opcua-server-trust.json");
        EXPECT_TRUE(quarantine.listClientCertificates().empty());
        // Neither construction nor listing may create the folder; it appears only once there is
        // something to save.
        EXPECT_FALSE(std::filesystem::exists(certs));

        // The same certificate three times: the store keeps one entry and raises its attemptCount
        // to 3, while the log gets a line for each attempt.
        for (int i = 0; i < 3; ++i) quarantine.quarantineRejectedCertificate(clientA().der);
        quarantine.flush();
        EXPECT_EQ(log.count(spdlog::level::warn, "[OpcUaServer] client certificate REJECTED and quarantined — "
                                                 "fingerprint=" +
                                                     clientA().fingerprint + " subject='/O=Arvane/CN=a' "
                                                                             "applicationUri='urn:test:a'"),
                  3u);
        const auto listed = quarantine.listClientCertificates(ClientCertificateState::Quarantined);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].attemptCount, 3u);
        EXPECT_EQ(listed[0].certificateDer, clientA().der);
        EXPECT_NE(readText(quarantine.trustStorePath()).find("\"attemptCount\": 3"), std::string::npos);

        // One character short of the full fingerprint. Only an exact match may be accepted, never
        // a part.
        EXPECT_FALSE(quarantine.acceptClientCertificate(clientA().fingerprint.substr(1)));
        ASSERT_TRUE(quarantine.acceptClientCertificate(clientA().fingerprint));
        EXPECT_TRUE(log.has("[OpcUaServer] client certificate '" + clientA().fingerprint +
                            "' ACCEPTED out of quarantine by an operator."));
        EXPECT_EQ(quarantine.trustedCertificates(), std::vector<Bytes>{clientA().der});
    }
    // A new engine life reads the verdict back from the file.
    ClientCertificateQuarantine later(certs);
    EXPECT_EQ(later.trustedCertificates(), std::vector<Bytes>{clientA().der});
    // A verdict can be reversed: the certificate was trusted until now and leaves the trusted list
    // at once.
    ASSERT_TRUE(later.rejectClientCertificate(clientA().fingerprint));
    EXPECT_TRUE(log.has("[OpcUaServer] client certificate '" + clientA().fingerprint + "' REJECTED by an operator."));
    EXPECT_TRUE(later.trustedCertificates().empty());
    EXPECT_NE(readText(later.trustStorePath()).find("\"state\": \"rejected\""), std::string::npos);
}

TEST(OpcUaClientQuarantine, TheHandshakeNeverWaitsForTheDisk) {
    kordo::testsupport::TempDir dir("opcua-quarantine");
    ClientCertificateQuarantine quarantine(dir.path(), holdingRename);
    // Loads the store before the hold is set, so that the call under test has only its own record
    // to deal with.
    quarantine.loadQuarantineStore();
    heldRenames = 0;
    holdRenames = true;
    const auto started = std::chrono::steady_clock::now();
    quarantine.quarantineRejectedCertificate(clientA().der);
    // Returned while the save is still stuck in the file system.
    EXPECT_TRUE(quarantine.store().find(clientA().fingerprint));
    // The file gets its final name only through the rename, which is being held, so nothing can
    // exist under that name yet.
    EXPECT_FALSE(std::filesystem::exists(quarantine.trustStorePath()));
    // Waits up to ten seconds for the save to reach the rename. Releasing earlier would leave the
    // hold untested.
    while (heldRenames == 0 && std::chrono::steady_clock::now() - started < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(heldRenames, 1);
    // Must come before flush(), which waits for the save and would otherwise never return.
    holdRenames = false;
    quarantine.flush();
    EXPECT_TRUE(std::filesystem::exists(quarantine.trustStorePath()));
}

TEST(OpcUaClientQuarantine, WhatIsNotRecorded) {
    kordo::testsupport::TempDir dir("opcua-quarantine");
    kordo::testsupport::LogCapture log;
    ClientCertificateQuarantine quarantine(dir.path());
    // Empty input has nothing to identify it, so it leaves neither an entry nor a log line.
    quarantine.quarantineRejectedCertificate({});
    quarantine.flush();
    EXPECT_TRUE(quarantine.listClientCertificates().empty());
    EXPECT_TRUE(log.lines().empty());

    // Bytes that are no certificate still have a fingerprint: recorded with empty texts.
    const Bytes junk{0x30, 0x03, 0x01, 0x01, 0xff};
    quarantine.quarantineRejectedCertificate(junk);
    const auto listed = quarantine.listClientCertificates();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].subject, "");
    EXPECT_EQ(listed[0].applicationUri, "");

    // A full quarantine refuses strangers with one warning, not one per attempt.
    for (std::size_t i = 1; i < OpcUaTrustStore::kMaxQuarantined; ++i)
        quarantine.store().recordRejectedHandshake({1}, "filler" + std::to_string(i), "", "", 1);
    // The junk entry and 255 fillers now make up the full 256. Clearing the log here limits the
    // counts below to the five attempts that follow.
    log.clear();
    for (int i = 0; i < 5; ++i) quarantine.quarantineRejectedCertificate(clientA().der);
    quarantine.flush();
    EXPECT_FALSE(quarantine.store().find(clientA().fingerprint));
    EXPECT_EQ(log.count(spdlog::level::warn, "the client-certificate quarantine already holds 256 certificates"), 1u);
    EXPECT_EQ(log.count("REJECTED and quarantined"), 0u);
}

TEST(OpcUaClientQuarantine, ABrokenFileIsReadOnceAndReplacedByTheNextRecord) {
    kordo::testsupport::TempDir dir("opcua-quarantine");
    {
        std::ofstream out(dir / "opcua-server-trust.json");
        // The array and the object are never closed, so parsing is bound to fail.
        out << "{\"certificates\": [";
    }
    kordo::testsupport::LogCapture log;
    ClientCertificateQuarantine quarantine(dir.path());
    EXPECT_TRUE(quarantine.listClientCertificates().empty());
    EXPECT_TRUE(quarantine.listClientCertificates().empty());
    EXPECT_EQ(log.count(spdlog::level::warn, "[OpcUaServer] client-certificate quarantine store could not be loaded — "
                                             "starting with an empty store rather than failing outright."),
              1u);
    quarantine.quarantineRejectedCertificate(clientA().der);
    quarantine.flush();
    // A separate store reads the file back, which shows that the save left valid content and not
    // just an entry in memory.
    OpcUaTrustStore reread;
    ASSERT_TRUE(reread.load(quarantine.trustStorePath()));
    EXPECT_TRUE(reread.find(clientA().fingerprint));
}

TEST(OpcUaClientQuarantine, AFailedSaveIsReportedAndTheRecordKept) {
    kordo::testsupport::TempDir dir("opcua-quarantine");
    {
        // An ordinary file takes the folder's name, so no trust file can be written beneath it.
        std::ofstream out(dir / "certs");
        out << "a file where the folder should be";
    }
    kordo::testsupport::LogCapture log;
    ClientCertificateQuarantine quarantine(dir / "certs");
    quarantine.quarantineRejectedCertificate(clientA().der);
    quarantine.flush();
    EXPECT_TRUE(log.has("[OpcUaServer] failed to persist the quarantine store to '" +
                        (dir / "certs" / "opcua-server-trust.json").string() +
                        "' after recording fingerprint=" + clientA().fingerprint + "."));
    EXPECT_EQ(log.count("REJECTED and quarantined"), 1u);
    // The entry stays in memory although the save failed, so an operator can still find it during
    // this run.
    EXPECT_TRUE(quarantine.store().find(clientA().fingerprint));
}
