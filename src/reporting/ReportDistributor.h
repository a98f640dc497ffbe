#pragma once
// Hands one rendered report to the destinations of its distribution settings:
// a file under the report-output folder, a mail to its recipients, an upload
// over FTPS, SFTP or (only when allowed) plain FTP. Each destination fails on
// its own and is logged and audited; nothing is retried.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "reporting/ReportDefinition.h"

namespace arvane::reporting {

struct ReportDeliveryLimits {
    std::int32_t maxRecipientsPerReport = 0;  // 0 or less: no limit
    std::int32_t maxDeliveriesPerHour = 0;
};

// The gateway's delivery budget: one per gateway, shared by every scheduled run,
// so the hourly limit counts all reports together.
class DeliveryLimiter final {
public:
    using Source = std::function<ReportDeliveryLimits()>;

    void setLimits(ReportDeliveryLimits limits);
    // The limits are asked of `source` at every delivery, so they are the
    // ones in force where the gateway keeps them; setLimits no longer counts.
    void setSource(Source source);
    ReportDeliveryLimits limits() const;
    // Books one delivery now under `maxPerHour` (0 or less: no limit);
    // false when the hour's budget is spent.
    bool admit(std::chrono::steady_clock::time_point now, std::int32_t maxPerHour);

private:
    mutable std::mutex mutex_;
    ReportDeliveryLimits limits_;
    Source source_;
    std::mutex historyMutex_;
    std::deque<std::chrono::steady_clock::time_point> history_;
};

struct DeliverySettings {
    std::string reportOutputDir;  // empty: file delivery is refused
    // A secret's value by its name, or nothing.
    std::function<std::optional<std::string>(const std::string&)> secretLookup;
    // Sends one mail with the report attached; throws std::runtime_error on
    // failure. Empty: mail delivery fails.
    std::function<void(const std::vector<std::string>& recipients, const std::string& reportName,
                       const std::vector<std::uint8_t>& bytes, const std::string& fileName)>
        sendMail;
    // Writes one audit row: action, target, result, detail.
    std::function<void(const std::string&, const std::string&, const std::string&, const std::string&)> audit;
    // Whether an upload to the URL host `host` may open a connection to the
    // numeric address `address`: the refusal's text, or nothing. Asked for
    // every connection an upload is about to open, after the name has been
    // resolved. The gateway answers with its outbound policy. Empty: every
    // upload is refused.
    std::function<std::optional<std::string>(const std::string& host, const std::string& address)> connectionGuard;
    // ftp:// asks for TLS (AUTH TLS) unless this is set.
    bool allowPlainFtp = false;
    // PEM trust anchors for FTPS; empty: the system's store.
    std::string ftpCaFile;
    // OpenSSH known_hosts file holding the SFTP servers' keys; a server whose
    // key is not in it is refused, and so is every SFTP upload without it.
    std::string sftpKnownHostsFile;
    // OpenSSH private key the gateway signs in to SFTP servers with, before
    // the credential's password; ignored when empty or missing.
    std::string sftpPrivateKeyFile;
    std::int64_t transferTimeoutMs = 300000;
    std::int64_t connectTimeoutMs = 15000;
    // Null: no recipient or hourly limits.
    std::shared_ptr<DeliveryLimiter> limiter;
};


// What became of one destination.
struct DestinationOutcome {
    std::string destination;  // "file", "email" or "ftp"
    bool delivered = false;
    std::string error;
};

struct DeliveryOutcome {
    bool delivered = true;  // every configured destination served
    std::vector<DestinationOutcome> destinations;
};

class ReportDistributor final {
public:
    static DeliveryOutcome deliver(const ReportData& report, const std::vector<std::uint8_t>& bytes,
                                   const std::string& extension, const DeliverySettings& settings);

    // The path inside the output folder, or nothing with `error` set.
    static std::optional<std::string> resolveOutputPath(const DeliverySettings& settings, const std::string& filePath,
                                                        std::string& error);
    static bool checkFtpUrl(const std::string& url, bool allowPlainFtp, std::string& error);
    // The host of an upload URL, lower case, without brackets or port; empty
    // when the URL has none.
    static std::string uploadHost(const std::string& url);
    // The host a named credential is made for: "report-ftp:<host>", or
    // "report-ftp:<label>@<host>" for several credentials on one host.
    static std::string credentialHost(const std::string& reference);
    // The base URL, a "/", and the report name made safe as one path segment.
    static std::string buildUploadUrl(const std::string& baseUrl, const std::string& reportName,
                                      const std::string& extension);
};

// A report name as one file name: control characters and \ / : * ? " < > |
// become "_", leading dots are dropped, and the result is never empty.
std::string safeReportFileName(const std::string& name);

}  // namespace arvane::reporting
