/*
 * Exercises report delivery to a folder, by mail and by FTP, FTPS or SFTP, through
 * ReportDistributor::deliver. A fixture supplies the settings and records each audit call and each
 * connection the guard is asked about, so tests can check both the outcome and what was attempted.
 * The file, mail and URL tests need no server; the upload tests start a local peer process, wait
 * until it listens, and then read the uploaded file back from disk. Those tests skip when the
 * peer's software is not installed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "reporting/ReportDistributor.h"
#include "reporting/ReportTestSupport.h"
#include "support/PeerProcess.h"
#include "support/PortReservation.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

using namespace arvane::reporting;
namespace fs = std::filesystem;

namespace {

// The fields follow the argument order of the audit callback, which fills them by position.
struct AuditRow {
    std::string action, target, result, detail;
};

// The audit and guard callbacks capture `this`, so a copied or moved Fixture would still record
// into the first one. Keep it as a local that stays in place for the whole test.
struct Fixture {
    kordo::testsupport::TempDir dir{"report-delivery"};
    std::vector<AuditRow> audits;
    std::vector<std::string> connections;  // host and address of every connection asked for
    DeliverySettings settings;
    // These bytes spell "%PDF-1", the text that the tests compare with the delivered file.
    std::vector<std::uint8_t> bytes{'%', 'P', 'D', 'F', '-', '1'};

    Fixture() {
        settings.reportOutputDir = dir.file("out");
        settings.audit = [this](const std::string& a, const std::string& t, const std::string& r, const std::string& d) {
            audits.push_back({a, t, r, d});
        };
        // A secret holds "user:password". One entry leaves out the colon on purpose, and nullopt
        // stands for a name that is not in the store.
        settings.secretLookup = [](const std::string& name) -> std::optional<std::string> {
            if (name == "report-ftp:127.0.0.1" || name == "report-ftp:plant") return "reporter:s3cret";
            if (name == "report-ftp:nocolon@127.0.0.1") return "reporter";
            return std::nullopt;
        };
        // As an outbound policy that allows the loopback peers of these tests.
        settings.connectionGuard = [this](const std::string& host, const std::string& address) -> std::optional<std::string> {
            // Recording comes first, so `connections` shows whether the guard was consulted at
            // all. Returning nullopt permits the connection; a returned string would be the reason
            // for refusing it.
            connections.push_back(host + " " + address);
            return std::nullopt;
        };
        settings.connectTimeoutMs = 5000;
        settings.transferTimeoutMs = 20000;
    }
    ReportData report(const std::string& name) const {
        ReportData r;
        r.name = name;
        return r;
    }
};

// The path is joined by literal concatenation, so KORDO_SOURCE_DIR has to expand to a string
// literal.
std::string ftpServerScript() { return KORDO_SOURCE_DIR "/tests/peers/ftp_server.py"; }

// Uses the same interpreter path that later starts the server, so a module found here is also
// found there. OpenSSL is required even for the plain FTP test, because both tests share this
// check.
bool ftpServerAvailable() {
    return kordo_reporting_test::runCommand("/usr/bin/python3 -c 'import pyftpdlib, OpenSSL'").status == 0;
}

std::string peersDir() { return KORDO_SOURCE_DIR "/tests/peers"; }

// The change of folder matters: code given to `node -e` resolves modules from the current
// directory, so ftp-srv has to be installed under tests/peers.
bool ftpSrvAvailable() {
    return kordo_reporting_test::runCommand("cd " + peersDir() + " && node -e \"require.resolve('ftp-srv')\"").status == 0;
}

}  // namespace

// Covers the accepted path first, then paths that leave the folder by "..", by an absolute path or
// through a symbolic link.
TEST(ReportDistributor, FilesAreWrittenWholeInsideTheOutputFolderOnly) {
    Fixture f;
    fs::create_directories(f.dir.file("out"));
    fs::create_directories(f.dir.file("elsewhere"));
    // Two traps inside the output folder: a linked directory that leads out of it, and a linked
    // file whose target does not exist, so that a followed link would create "victim" in
    // "elsewhere".
    fs::create_symlink(f.dir.file("elsewhere"), f.dir.file("out/away"));
    fs::create_symlink(f.dir.file("elsewhere/victim"), f.dir.file("out/link.pdf"));

    auto r = f.report("Daily");
    // Neither "shift" nor "2024" exists yet, so the delivery has to create the folders itself.
    r.distribution.filePath = "shift/2024/daily.pdf";
    auto outcome = ReportDistributor::deliver(r, f.bytes, "pdf", f.settings);
    EXPECT_TRUE(outcome.delivered);
    EXPECT_EQ(kordo_reporting_test::readText(f.dir.file("out/shift/2024/daily.pdf")), "%PDF-1");
    // A successful file delivery leaves no audit row, whereas each refusal below must leave
    // exactly one.
    EXPECT_TRUE(f.audits.empty());
    // A second run replaces the file and leaves no temporary files behind.
    f.bytes = {'n', 'e', 'w'};
    ASSERT_TRUE(ReportDistributor::deliver(r, f.bytes, "pdf", f.settings).delivered);
    EXPECT_EQ(kordo_reporting_test::readText(f.dir.file("out/shift/2024/daily.pdf")), "new");
    // Counts the directory entries; a leftover temporary file would make it 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(f.dir.file("out/shift/2024")), fs::directory_iterator()), 1);

    // "a/../../escape.pdf" would resolve to escape.pdf beside the output folder, which is checked
    // after the loop. The last entry, ".", names the output folder itself and not a file in it.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"../escape.pdf", "refused: the file path contains '..'"},
        {"a/../../escape.pdf", "refused: the file path contains '..'"},
        {f.dir.file("elsewhere/abs.pdf"), "refused: the file path is outside the report-output directory"},
        {"away/through-link.pdf", "refused: the file path is outside the report-output directory"},
        {"link.pdf", "refused: the file path is a symbolic link"},
        {".", "refused: the file path is outside the report-output directory"},
    };
    for (const auto& [path, error] : refused) {
        // Cleared for each path so that the count of one below belongs to this refusal alone.
        f.audits.clear();
        r.distribution.filePath = path;
        outcome = ReportDistributor::deliver(r, f.bytes, "pdf", f.settings);
        EXPECT_FALSE(outcome.delivered) << path;
        ASSERT_EQ(outcome.destinations.size(), 1u);
        EXPECT_EQ(outcome.destinations[0].error, error) << path;
        ASSERT_EQ(f.audits.size(), 1u) << path;
        EXPECT_EQ(f.audits[0].action, "REPORT_FILE");
        EXPECT_EQ(f.audits[0].result, "failure");
    }
    // Still empty after all the attempts, which shows that neither link nor the absolute path was
    // written through.
    EXPECT_TRUE(fs::is_empty(f.dir.file("elsewhere")));
    EXPECT_FALSE(fs::exists(f.dir.file("escape.pdf")));

    // An empty output folder setting refuses the file instead of falling back to some default
    // location.
    f.settings.reportOutputDir.clear();
    r.distribution.filePath = "x.pdf";
    EXPECT_EQ(ReportDistributor::deliver(r, f.bytes, "pdf", f.settings).destinations[0].error,
              "refused: no report-output directory is configured");
}

// One report with three destinations shows that a failure in one does not stop the others. The
// outcome lists them in the order file, mail, upload, and the overall flag is false as soon as one
// of them fails.
TEST(ReportDistributor, EachDestinationFailsOnItsOwn) {
    Fixture f;
    auto r = f.report("Line 1: A/B");
    r.distribution.filePath = "daily.csv";
    r.distribution.emailRecipients = {"ops@plant.test", "lead@plant.test"};
    // The scheme is refused by the URL check, so this destination fails without any network
    // access.
    r.distribution.ftpUrl = "http://files.plant.test/";
    std::vector<std::string> attachments;
    // The exception thrown here must not leave deliver; its text becomes the error of the mail
    // destination.
    f.settings.sendMail = [&](const std::vector<std::string>&, const std::string&, const std::vector<std::uint8_t>&,
                              const std::string& fileName) {
        attachments.push_back(fileName);
        throw std::runtime_error("[MailSender] connection refused");
    };
    auto outcome = ReportDistributor::deliver(r, f.bytes, "csv", f.settings);
    EXPECT_FALSE(outcome.delivered);
    ASSERT_EQ(outcome.destinations.size(), 3u);
    EXPECT_TRUE(outcome.destinations[0].delivered);  // the file still arrives
    EXPECT_FALSE(outcome.destinations[1].delivered);
    EXPECT_EQ(outcome.destinations[1].error, "[MailSender] connection refused");
    EXPECT_EQ(attachments, std::vector<std::string>{"Line 1_ A_B.csv"});
    EXPECT_EQ(outcome.destinations[2].error, "refused: only ftp://, ftps:// and sftp:// URLs are allowed");
    EXPECT_TRUE(fs::exists(f.dir.file("out/daily.csv")));

    // Limits: too many recipients refuses the mail only; the hourly budget refuses whole calls.
    f.settings.sendMail = [](const auto&, const auto&, const auto&, const auto&) {};
    r.distribution.ftpUrl.clear();
    f.settings.limiter = std::make_shared<DeliveryLimiter>();
    // The first number limits recipients per report, the second deliveries per hour. With {1, 2},
    // the next call is refused its mail for having two recipients, the call after it passes with
    // one, and the third call exceeds the budget of 2. The first call therefore counts although
    // its mail was refused.
    f.settings.limiter->setLimits({1, 2});
    outcome = ReportDistributor::deliver(r, f.bytes, "csv", f.settings);
    EXPECT_EQ(outcome.destinations[1].error, "refused: recipients per report limit");
    r.distribution.emailRecipients = {"ops@plant.test"};
    EXPECT_TRUE(ReportDistributor::deliver(r, f.bytes, "csv", f.settings).delivered);
    f.audits.clear();
    outcome = ReportDistributor::deliver(r, f.bytes, "csv", f.settings);
    EXPECT_FALSE(outcome.delivered);
    // A refused call leaves a single row for the whole delivery and none for its separate
    // destinations.
    ASSERT_EQ(f.audits.size(), 1u);
    EXPECT_EQ(f.audits[0].action, "REPORT_DELIVERY");
    EXPECT_EQ(f.audits[0].detail, "refused: deliveries per hour limit");
}

// Covers the checks that need no network. In the upload name "../Daily: A/B 100%" the leading dots
// are dropped, slashes and the colon become "_", and then the spaces and the percent sign are
// encoded, which gives "_Daily_%20A_B%20100%25.pdf".
TEST(ReportDistributor, UploadUrlsAndCredentialsAreCheckedBeforeAnyConnection) {
    // An empty second value means the URL is accepted; otherwise it is the exact reason expected.
    const std::vector<std::pair<std::string, std::string>> urls = {
        {"ftp://files.plant.test/reports", ""},
        {"FTPS://files.plant.test", ""},
        {"sftp://10.0.0.5:2222/in", ""},
        {"https://files.plant.test/", "only ftp://, ftps:// and sftp:// URLs are allowed"},
        {"ftp:/", "only ftp://, ftps:// and sftp:// URLs are allowed"},
        {"ftp:///reports", "the URL has no host"},
        {"ftps://bob:pw@files.plant.test/", "the URL must not hold credentials"},
        {"ftp://files.plant.test/a b", "the URL holds spaces or control characters"},
    };
    for (const auto& [url, error] : urls) {
        std::string reason;
        // An accepted URL must also leave `reason` empty, which the comparison below checks with
        // the same table value.
        EXPECT_EQ(ReportDistributor::checkFtpUrl(url, false, reason), error.empty()) << url;
        EXPECT_EQ(reason, error) << url;
    }
    // The report name becomes one safe, encoded path segment.
    EXPECT_EQ(ReportDistributor::buildUploadUrl("ftps://h/in", "../Daily: A/B 100%", "pdf"),
              "ftps://h/in/_Daily_%20A_B%20100%25.pdf");
    // The slash that already ends the folder is not doubled, and a name made of dots alone has
    // nothing left, so "report" takes its place.
    EXPECT_EQ(ReportDistributor::buildUploadUrl("ftps://h/in/", "...", "csv"), "ftps://h/in/report.csv");

    Fixture f;
    auto r = f.report("Daily");
    r.distribution.ftpUrl = "ftps://127.0.0.1:1/";
    const std::vector<std::pair<std::string, std::string>> credentials = {
        {"plant", "refused: ftpCredentialRef must name a secret that starts with 'report-ftp:' (got 'plant')"},
        {"report-ftp:", "refused: ftpCredentialRef must name a secret that starts with 'report-ftp:' (got 'report-ftp:')"},
        {"report-ftp:missing@127.0.0.1", "refused: 'report-ftp:missing@127.0.0.1' is not a secret in the gateway secret store"},
        {"report-ftp:nocolon@127.0.0.1", "refused: the secret 'report-ftp:nocolon@127.0.0.1' must hold 'user:password'"},
        // A credential goes only to the host it was made for.
        {"report-ftp:plant", "refused: the credential 'report-ftp:plant' is made for host 'plant', not '127.0.0.1'"},
        {"report-ftp:plant@10.0.0.5", "refused: the credential 'report-ftp:plant@10.0.0.5' is made for host '10.0.0.5', not '127.0.0.1'"},
        {"report-ftp:127.0.0.1.evil.test", "refused: the credential 'report-ftp:127.0.0.1.evil.test' is made for host '127.0.0.1.evil.test', not '127.0.0.1'"},
    };
    for (const auto& [ref, error] : credentials) {
        r.distribution.ftpCredentialRef = ref;
        const auto outcome = ReportDistributor::deliver(r, f.bytes, "pdf", f.settings);
        EXPECT_EQ(outcome.destinations.at(0).error, error);
    }
    // SFTP without a known host key is refused before connecting.
    r.distribution.ftpUrl = "sftp://127.0.0.1:1/";
    // A credential that passes its own checks, so that the missing host keys are the reason left
    // to report.
    r.distribution.ftpCredentialRef = "report-ftp:127.0.0.1";
    EXPECT_EQ(ReportDistributor::deliver(r, f.bytes, "pdf", f.settings).destinations.at(0).error,
              "refused: no known host keys are configured for SFTP");
    // Error texts end up in the audit trail, so the password must not appear in any row.
    for (const auto& row : f.audits) EXPECT_EQ(row.detail.find("s3cret"), std::string::npos);
    // The guard records each host it is asked about; an empty list shows that every refusal so far
    // came before that point.
    EXPECT_TRUE(f.connections.empty());
    // The host a URL or a credential names, as the binding compares them.
    EXPECT_EQ(ReportDistributor::uploadHost("FTPS://Files.Plant.Test:990/in"), "files.plant.test");
    // The brackets of an IPv6 literal are dropped on both sides, here and in credentialHost, so
    // the two forms compare equal.
    EXPECT_EQ(ReportDistributor::uploadHost("sftp://[::1]:22/x"), "::1");
    EXPECT_EQ(ReportDistributor::credentialHost("report-ftp:night@Files.Plant.Test"), "files.plant.test");
    EXPECT_EQ(ReportDistributor::credentialHost("report-ftp:[::1]"), "::1");
    // With no outbound policy wired nothing is uploaded anywhere.
    f.settings.connectionGuard = nullptr;
    // The URL is still SFTP without known host keys, yet the missing policy is reported: that
    // check comes before the host key check.
    EXPECT_EQ(ReportDistributor::deliver(r, f.bytes, "pdf", f.settings).destinations.at(0).error,
              "refused: no outbound policy is wired");
}

// Runs four attempts against one server without TLS: blocked by the guard, refused for lack of
// TLS, allowed in plain, and rejected for a wrong password. The order matters, because the first
// two are judged by the target folder not existing yet.
TEST(ReportDistributor, PlainFtpUploadsOnlyWhenAllowed) {
    if (!ftpServerAvailable()) GTEST_SKIP() << "python3-pyftpdlib (with python3-openssl) is not installed";
    Fixture f;
    fs::create_directories(f.dir.file("ftp-root"));
    const auto port = kordo::testsupport::reserveTcpPort();
    // No certificate or key is passed, unlike in the TLS test below, so this server has no TLS to
    // offer.
    kordo::testsupport::PeerProcess server({"/usr/bin/python3", ftpServerScript(), std::to_string(port),
                                       f.dir.file("ftp-root"), "reporter", "s3cret"});
    // The process needs time to open its port; uploading before that would fail for the wrong
    // reason.
    ASSERT_TRUE(kordo::testsupport::waitForListener(port));

    auto r = f.report("Daily A/B");
    r.distribution.ftpCredentialRef = "report-ftp:127.0.0.1";
    r.distribution.ftpUrl = "ftp://127.0.0.1:" + std::to_string(port) + "/in/shift";
    // The outbound rules refuse the address: no connection is opened at all.
    f.settings.allowPlainFtp = true;
    // Kept so that the recording guard can be put back; the one that replaces it refuses and
    // records nothing.
    const auto permissive = f.settings.connectionGuard;
    f.settings.connectionGuard = [](const std::string&, const std::string& address) -> std::optional<std::string> {
        return address + " is a loopback address";
    };
    auto outcome = ReportDistributor::deliver(r, f.bytes, "pdf", f.settings);
    EXPECT_FALSE(outcome.delivered);
    EXPECT_EQ(outcome.destinations.at(0).error, "refused: 127.0.0.1 is a loopback address");
    EXPECT_EQ(f.audits.back().detail, "refused: 127.0.0.1 is a loopback address");
    // Uploads create missing folders, so the absence of "in" shows that nothing reached the
    // server.
    EXPECT_FALSE(fs::exists(f.dir.file("ftp-root/in")));
    f.settings.connectionGuard = permissive;
    // Back to false for the next attempt, which must fail because of TLS and not because of the
    // guard.
    f.settings.allowPlainFtp = false;
    // ftp:// asks the server for TLS; one without it is refused, credentials unsent.
    outcome = ReportDistributor::deliver(r, f.bytes, "pdf", f.settings);
    EXPECT_FALSE(outcome.delivered);
    EXPECT_FALSE(fs::exists(f.dir.file("ftp-root/in")));
    EXPECT_EQ(f.audits.back().action, "REPORT_FTP");
    EXPECT_EQ(f.audits.back().result, "failure");

    f.settings.allowPlainFtp = true;
    outcome = ReportDistributor::deliver(r, f.bytes, "pdf", f.settings);
    ASSERT_TRUE(outcome.delivered) << outcome.destinations.at(0).error;
    // The report name "Daily A/B" adds one file name and no extra folder, since its slash became
    // "_".
    EXPECT_EQ(kordo_reporting_test::readText(f.dir.file("ftp-root/in/shift/Daily A_B.pdf")), "%PDF-1");
    EXPECT_EQ(f.audits.back().result, "success");
    // Every connection of the upload, control and data, was asked for.
    EXPECT_GE(f.connections.size(), 2u);
    // Each entry is host and address joined by a space; both are the same here because the URL
    // already holds an IP address.
    for (const auto& c : f.connections) EXPECT_EQ(c, "127.0.0.1 127.0.0.1");

    // The server was started with "s3cret", so the login itself fails while everything else stays
    // as in the successful upload.
    f.settings.secretLookup = [](const std::string&) -> std::optional<std::string> { return "reporter:wrong"; };
    EXPECT_FALSE(ReportDistributor::deliver(r, f.bytes, "pdf", f.settings).delivered);
    EXPECT_EQ(f.audits.back().result, "failure");
}

// ftp:// asks for TLS with AUTH TLS and keeps the data connections private
// too (the server refuses anything else); every upload of a row must land,
// as a race in the upgrade shows only now and then.
TEST(ReportDistributor, ExplicitFtpsUploadsToAServerThatRequiresTls) {
    if (!ftpServerAvailable()) GTEST_SKIP() << "python3-pyftpdlib (with python3-openssl) is not installed";
    Fixture f;
    const std::string cert = f.dir.file("cert.pem");
    const std::string key = f.dir.file("key.pem");
    // Makes a self-signed certificate valid for one day. The subjectAltName entry is needed
    // because the client connects to an IP address, and -nodes leaves the key without a passphrase
    // so that the server can load it unattended.
    ASSERT_EQ(kordo_reporting_test::runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                                               "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert)
                  .status,
              0);
    fs::create_directories(f.dir.file("ftp-root"));
    const auto port = kordo::testsupport::reserveTcpPort();
    kordo::testsupport::PeerProcess server({"/usr/bin/python3", ftpServerScript(), std::to_string(port),
                                       f.dir.file("ftp-root"), "reporter", "s3cret", cert, key});
    ASSERT_TRUE(kordo::testsupport::waitForListener(port));
    // The certificate signed itself, so it also serves as the CA file that vouches for the server.
    f.settings.ftpCaFile = cert;
    for (int i = 0; i < 8; ++i) {
        // A new name for each round means that the file read back must come from this upload and
        // not from an earlier one.
        auto r = f.report("Shift " + std::to_string(i));
        r.distribution.ftpCredentialRef = "report-ftp:127.0.0.1";
        r.distribution.ftpUrl = "ftp://127.0.0.1:" + std::to_string(port) + "/in";
        const auto outcome = ReportDistributor::deliver(r, f.bytes, "pdf", f.settings);
        ASSERT_TRUE(outcome.delivered) << "upload " << i << ": " << outcome.destinations.at(0).error;
        EXPECT_EQ(kordo_reporting_test::readText(f.dir.file("ftp-root/in/Shift " + std::to_string(i) + ".pdf")), "%PDF-1");
        EXPECT_EQ(f.audits.back().result, "success");
    }

    // A server certificate the gateway does not trust gets no login.
    f.settings.ftpCaFile.clear();
    auto r = f.report("Untrusted");
    r.distribution.ftpCredentialRef = "report-ftp:127.0.0.1";
    // A folder not used before, so its absence afterwards shows that nothing was uploaded.
    r.distribution.ftpUrl = "ftp://127.0.0.1:" + std::to_string(port) + "/untrusted";
    EXPECT_FALSE(ReportDistributor::deliver(r, f.bytes, "pdf", f.settings).delivered);
    EXPECT_FALSE(fs::exists(f.dir.file("ftp-root/untrusted")));
    EXPECT_EQ(f.audits.back().result, "failure");
    for (const auto& row : f.audits) EXPECT_EQ(row.detail.find("s3cret"), std::string::npos);
}

// Delivers twice to the same sshd and changes nothing but the known_hosts entry: first another
// key, then the server's own. Both deliveries fail, and the difference between their errors shows
// that the host key decided the first.
TEST(ReportDistributor, SftpRefusesAServerWhoseHostKeyIsNotKnown) {
    if (!fs::exists("/usr/sbin/sshd") || !kordo_reporting_test::toolAvailable("ssh-keygen"))
        GTEST_SKIP() << "openssh-server is not installed";
    Fixture f;
    const std::string hostKey = f.dir.file("host_ed25519");
    const std::string otherKey = f.dir.file("other_ed25519");
    ASSERT_EQ(kordo_reporting_test::runCommand("ssh-keygen -q -t ed25519 -N '' -f " + hostKey).status, 0);
    ASSERT_EQ(kordo_reporting_test::runCommand("ssh-keygen -q -t ed25519 -N '' -f " + otherKey).status, 0);
    const auto port = kordo::testsupport::reserveTcpPort();
    {
        // The scope closes the stream, so the whole configuration is on disk before sshd reads it.
        std::ofstream config(f.dir.file("sshd_config"));
        config << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << hostKey
               << "\nPidFile none\nUsePAM no\nPasswordAuthentication yes\nSubsystem sftp internal-sftp\n";
    }
    std::filesystem::create_directories("/run/sshd");  // sshd insists on its privilege-separation folder
    // -D keeps sshd in the foreground, so the PeerProcess object holds the server itself and not a
    // parent that exits at once; -e sends its log to stderr.
    kordo::testsupport::PeerProcess sshd({"/usr/sbin/sshd", "-D", "-e", "-f", f.dir.file("sshd_config")});
    // An sshd that cannot start on this machine says nothing about the distributor, so the test
    // skips here instead of failing.
    if (!kordo::testsupport::waitForListener(port, 5000)) GTEST_SKIP() << "sshd did not start here";

    // Keeps the first two fields of the .pub file, type and key, by cutting at the second space;
    // the trailing comment is left out of known_hosts.
    const auto publicKey = [](const std::string& keyFile) {
        auto text = kordo_reporting_test::readText(keyFile + ".pub");
        return text.substr(0, text.find(' ', text.find(' ') + 1));  // "ssh-ed25519 AAAA..."
    };
    // A port other than 22 is written as "[host]:port" in known_hosts. The temporary stream closes
    // at the end of the statement, so the file is complete before the delivery reads it.
    std::ofstream(f.dir.file("known_hosts")) << "[127.0.0.1]:" << port << " " << publicKey(otherKey) << "\n";
    f.settings.sftpKnownHostsFile = f.dir.file("known_hosts");
    auto r = f.report("Daily");
    r.distribution.ftpUrl = "sftp://127.0.0.1:" + std::to_string(port) + "/tmp";
    r.distribution.ftpCredentialRef = "report-ftp:127.0.0.1";
    const auto outcome = ReportDistributor::deliver(r, f.bytes, "pdf", f.settings);
    EXPECT_FALSE(outcome.delivered);
    ASSERT_EQ(outcome.destinations.size(), 1u);
    EXPECT_FALSE(outcome.destinations[0].error.empty());
    EXPECT_EQ(f.audits.back().action, "REPORT_FTP");
    EXPECT_EQ(f.audits.back().result, "failure");
    // Remembered for the second delivery, whose error has to differ; the wording itself is not
    // fixed by this test.
    const std::string unknownKeyError = outcome.destinations[0].error;

    // With the server's own key known, the connection gets past the key check
    // and fails later, at the login of a user this host does not have.
    std::ofstream(f.dir.file("known_hosts")) << "[127.0.0.1]:" << port << " " << publicKey(hostKey) << "\n";
    const auto known = ReportDistributor::deliver(r, f.bytes, "pdf", f.settings);
    EXPECT_FALSE(known.delivered);
    // The same error again would mean that the connection still stopped at the host key.
    EXPECT_NE(known.destinations.at(0).error, unknownKeyError);
}

TEST(ReportDistributor, FtpsUploadsReachAnFtpSrvServer) {
    if (!ftpSrvAvailable()) GTEST_SKIP() << "npm ftp-srv is not installed in tests/peers";
    Fixture f;
    const std::string cert = f.dir.file("cert.pem");
    const std::string key = f.dir.file("key.pem");
    ASSERT_EQ(kordo_reporting_test::runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                                               "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert)
                  .status,
              0);
    fs::create_directories(f.dir.file("ftp-root"));
    const auto port = kordo::testsupport::reserveTcpPort();
    // A second port of its own, handed to the server script as its last argument next to the main
    // listening port.
    const auto passive = kordo::testsupport::reserveTcpPort();
    kordo::testsupport::PeerProcess server({"node", peersDir() + "/ftps_server.js", std::to_string(port),
                                       f.dir.file("ftp-root"), "reporter", "s3cret", cert, key, std::to_string(passive)});
    ASSERT_TRUE(kordo::testsupport::waitForListener(port));

    auto r = f.report("Daily A/B");
    r.distribution.ftpCredentialRef = "report-ftp:127.0.0.1";
    r.distribution.ftpUrl = "ftps://127.0.0.1:" + std::to_string(port) + "/in/shift";
    // Self-signed as in the test above, so the certificate itself is the CA file.
    f.settings.ftpCaFile = cert;
    auto outcome = ReportDistributor::deliver(r, f.bytes, "pdf", f.settings);
    ASSERT_TRUE(outcome.delivered) << outcome.destinations.at(0).error;
    EXPECT_EQ(kordo_reporting_test::readText(f.dir.file("ftp-root/in/shift/Daily A_B.pdf")), "%PDF-1");
    EXPECT_EQ(f.audits.back().action, "REPORT_FTP");
    EXPECT_EQ(f.audits.back().result, "success");

    // A server whose certificate the gateway does not trust gets no login.
    f.settings.ftpCaFile.clear();
    // Points to a folder that does not exist yet, so the check below cannot be misled by the
    // successful upload.
    r.distribution.ftpUrl = "ftps://127.0.0.1:" + std::to_string(port) + "/untrusted";
    outcome = ReportDistributor::deliver(r, f.bytes, "pdf", f.settings);
    EXPECT_FALSE(outcome.delivered);
    EXPECT_FALSE(fs::exists(f.dir.file("ftp-root/untrusted")));
    EXPECT_EQ(f.audits.back().result, "failure");
    for (const auto& row : f.audits) EXPECT_EQ(row.detail.find("s3cret"), std::string::npos);
}

// The successful SFTP case: the server's key is in known_hosts and the login uses a private key
// file. The sshd accepts no passwords, so a delivered file shows that the key was used.
TEST(ReportDistributor, SftpUploadsWithTheGatewaysKeyToAKnownServer) {
    if (!fs::exists("/usr/sbin/sshd") || !kordo_reporting_test::toolAvailable("ssh-keygen"))
        GTEST_SKIP() << "openssh-server is not installed";
    Fixture f;
    const std::string hostKey = f.dir.file("host_ed25519");
    const std::string clientKey = f.dir.file("report_sftp_key");
    ASSERT_EQ(kordo_reporting_test::runCommand("ssh-keygen -q -t ed25519 -N '' -f " + hostKey).status, 0);
    ASSERT_EQ(kordo_reporting_test::runCommand("ssh-keygen -q -t ed25519 -N '' -f " + clientKey).status, 0);
    // The copy has to come before the removal below, since the server needs the public half to
    // recognise the client.
    fs::copy_file(clientKey + ".pub", f.dir.file("authorized_keys"));
    fs::remove(clientKey + ".pub");  // the gateway keeps the private half only
    // sshd logs in real system accounts, so the test uses the account it runs under. The output of
    // `id` ends with a newline, which is cut off here.
    const std::string user = kordo_reporting_test::runCommand("id -un").output.substr(0, kordo_reporting_test::runCommand("id -un").output.find('\n'));
    const auto port = kordo::testsupport::reserveTcpPort();
    {
        // StrictModes is off because sshd would otherwise check the ownership and permissions of
        // the folders that lead to authorized_keys, which lies in a temporary folder.
        // "prohibit-password" still lets root log in by key when the tests run as root.
        std::ofstream config(f.dir.file("sshd_config"));
        config << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << hostKey << "\nPidFile none\nUsePAM no\n"
               << "PasswordAuthentication no\nPubkeyAuthentication yes\nStrictModes no\nPermitRootLogin prohibit-password\n"
               << "AuthorizedKeysFile " << f.dir.file("authorized_keys") << "\nSubsystem sftp internal-sftp\n";
    }
    std::filesystem::create_directories("/run/sshd");
    kordo::testsupport::PeerProcess sshd({"/usr/sbin/sshd", "-D", "-e", "-f", f.dir.file("sshd_config")});
    if (!kordo::testsupport::waitForListener(port, 5000)) GTEST_SKIP() << "sshd did not start here";
    auto text = kordo_reporting_test::readText(hostKey + ".pub");
    // Cuts the public key at its second space, leaving type and key without the comment.
    std::ofstream(f.dir.file("known_hosts")) << "[127.0.0.1]:" << port << " " << text.substr(0, text.find(' ', text.find(' ') + 1)) << "\n";
    f.settings.sftpKnownHostsFile = f.dir.file("known_hosts");
    f.settings.sftpPrivateKeyFile = clientKey;
    // Answers any secret name with the current account. The part after the colon has to be there
    // for the "user:password" form, but this sshd does not accept passwords.
    f.settings.secretLookup = [user](const std::string&) -> std::optional<std::string> { return user + ":unused"; };

    auto r = f.report("Daily A/B");
    // The server writes to the real file system, so the URL path is the full path of a folder in
    // the temporary directory. That folder does not exist yet, and the upload has to create it.
    r.distribution.ftpUrl = "sftp://127.0.0.1:" + std::to_string(port) + f.dir.file("sftp-in/shift");
    r.distribution.ftpCredentialRef = "report-ftp:127.0.0.1";
    const auto outcome = ReportDistributor::deliver(r, f.bytes, "pdf", f.settings);
    ASSERT_TRUE(outcome.delivered) << outcome.destinations.at(0).error;
    EXPECT_EQ(kordo_reporting_test::readText(f.dir.file("sftp-in/shift/Daily A_B.pdf")), "%PDF-1");
    EXPECT_EQ(f.audits.back().action, "REPORT_FTP");
    EXPECT_EQ(f.audits.back().result, "success");
}
