/*
 * Sends a rendered report's bytes to the destinations its distribution names: a file below the
 * report-output directory, mail, and an FTP, FTPS or SFTP upload. deliver reads the limits once,
 * books one place with the limiter for the whole report, then tries the destinations in turn and
 * joins their outcomes. Each destination makes its checks before it sends and returns a refusal as
 * an outcome with a reason. For uploads, the host taken from the URL ties the steps together: the
 * credential must be bound to it, and the connection guard is asked about it before a socket is
 * opened.
 */
#include "reporting/ReportDistributor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>

#include <curl/curl.h>
#include <spdlog/spdlog.h>

namespace arvane::reporting {
namespace fs = std::filesystem;

namespace {

// The audit hook is optional; without one the call does nothing.
void audit(const DeliverySettings& settings, const std::string& action, const ReportData& report,
           const std::string& result, const std::string& detail) {
    if (settings.audit) settings.audit(action, report.name, result, detail);
}

bool startsWithNoCase(const std::string& text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

// Compares whole path components without touching the disk, so both paths must be resolved
// beforehand. With root /out, /out/a/b gives "a/b" and is inside, while /output/x gives
// "../output/x" and is outside, though the two share a text prefix. The root itself gives "." and
// is refused, since a file needs a name below it.
bool isWithin(const fs::path& root, const fs::path& candidate) {
    const auto rel = candidate.lexically_relative(root);
    if (rel.empty() || rel == ".") return false;
    return *rel.begin() != "..";
}

// Writes the whole file or leaves the old one: a temporary file opened without
// following links, synced, then renamed over the target.
bool writeComplete(const fs::path& target, const std::vector<std::uint8_t>& bytes, std::string& error) {
    std::random_device random;
    // The temporary file sits in the target's own folder because rename cannot cross file systems.
    // A target daily.pdf gets a name like ".daily.pdf.123.part".
    const fs::path temp = target.parent_path() / ("." + target.filename().string() + "." +
                                                  std::to_string(random()) + ".part");
    // With O_EXCL an existing file of that name makes the open fail instead of being overwritten.
    // The mode 0640 is narrowed further by the process umask.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        error = "cannot open '" + target.string() + "' for writing";
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked, so `done` moves on by what was taken and the loop
        // offers the rest. An interrupted call is repeated; another error leaves `done` short,
        // which the test below turns into a failure.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The sync comes before the rename, so that the target name does not point at data that has
    // yet to reach the disk. A short write skips it.
    const bool synced = done == bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    // If either step fails the temporary file is removed and an older target stays as it was.
    if (!synced || ::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        error = "cannot write '" + target.string() + "'";
        return false;
    }
    return true;
}

// Checks the path twice: resolveOutputPath judges it before anything is created, and the folders
// are judged again once they exist. The bytes are written only after both.
DestinationOutcome deliverFile(const ReportData& report, const std::vector<std::uint8_t>& bytes,
                               const DeliverySettings& settings) {
    DestinationOutcome out{"file", false, {}};
    std::string reason;
    const auto path = ReportDistributor::resolveOutputPath(settings, report.distribution.filePath, reason);
    if (!path) {
        spdlog::error("[ReportDistributor] Refused file delivery for '{}' to '{}': {}", report.name,
                      report.distribution.filePath, reason);
        audit(settings, "REPORT_FILE", report, "failure", "refused: " + reason);
        out.error = "refused: " + reason;
        return out;
    }
    try {
        const fs::path target(*path);
        // The folders must exist before the check below, because fs::canonical fails on a path
        // that is not there.
        fs::create_directories(target.parent_path());
        // A link planted among the folders after the check must not lead out.
        const fs::path root = fs::weakly_canonical(settings.reportOutputDir);
        // Only the folder is resolved and the file name is appended as it stands, since the file
        // may not exist yet. A link at the file name itself is caught by the next branch.
        if (!isWithin(root, fs::canonical(target.parent_path()) / target.filename())) {
            reason = "the file path is outside the report-output directory";
        } else if (fs::is_symlink(fs::symlink_status(target))) {
            reason = "the file path is a symbolic link";
        }
        if (!reason.empty()) {
            spdlog::error("[ReportDistributor] Refused file delivery for '{}' to '{}': {}", report.name,
                          report.distribution.filePath, reason);
            audit(settings, "REPORT_FILE", report, "failure", "refused: " + reason);
            out.error = "refused: " + reason;
            return out;
        }
        if (!writeComplete(target, bytes, out.error)) {
            spdlog::error("[ReportDistributor] Cannot open '{}' for writing", target.string());
            audit(settings, "REPORT_FILE", report, "failure", out.error);
            return out;
        }
        spdlog::info("[ReportDistributor] Wrote '{}' ({} bytes)", target.string(), bytes.size());
        out.delivered = true;
    } catch (const std::exception& e) {
        // The filesystem calls in this block throw on errors. Turning that into an outcome lets
        // deliver go on to the other destinations.
        spdlog::error("[ReportDistributor] File delivery failed: {}", e.what());
        audit(settings, "REPORT_FILE", report, "failure", e.what());
        out.error = e.what();
    }
    return out;
}

DestinationOutcome deliverMail(const ReportData& report, const std::vector<std::uint8_t>& bytes,
                               const std::string& extension, const DeliverySettings& settings,
                               const ReportDeliveryLimits& limits) {
    DestinationOutcome out{"email", false, {}};
    const auto& recipients = report.distribution.emailRecipients;
    // A limit of 0 or less means no limit; the sign has to be tested first, as a negative number
    // would turn into a huge one in the cast. With a limit of 50, a mail to 51 recipients is
    // refused whole, not cut to 50.
    if (limits.maxRecipientsPerReport > 0 &&
        recipients.size() > static_cast<std::size_t>(limits.maxRecipientsPerReport)) {
        spdlog::error("[ReportDistributor] Refused email delivery of '{}': {} recipients is over the limit of {}.",
                      report.name, recipients.size(), limits.maxRecipientsPerReport);
        audit(settings, "REPORT_EMAIL", report, "failure", "refused: recipients per report limit");
        out.error = "refused: recipients per report limit";
        return out;
    }
    if (!settings.sendMail) {
        spdlog::warn("[ReportDistributor] Report '{}' has email recipients but no MailSender is configured — "
                     "skipping email.",
                     report.name);
        audit(settings, "REPORT_EMAIL", report, "failure", "no mail sender is configured");
        out.error = "no mail sender is configured";
        return out;
    }
    try {
        // The report name serves as the subject argument and, cleaned, as the attachment's name:
        // "A/B" with "pdf" gives "A_B.pdf". sendMail reports failure by throwing, so the lines
        // after it run only when it returned.
        settings.sendMail(recipients, report.name, bytes, safeReportFileName(report.name) + "." + extension);
        spdlog::info("[ReportDistributor] Emailed '{}' to {} recipient(s)", report.name, recipients.size());
        out.delivered = true;
    } catch (const std::exception& e) {
        spdlog::error("[ReportDistributor] Email delivery failed for '{}': {}", report.name, e.what());
        audit(settings, "REPORT_EMAIL", report, "failure", "");
        out.error = e.what();
    }
    return out;
}

// Marks the part of the report bytes still to be sent. It borrows the caller's buffer, which must
// stay alive and unchanged until the transfer ends.
struct UploadCursor {
    const std::uint8_t* next;
    std::size_t left;
};

// libcurl's read callback: copies as much as fits and moves the cursor on. With 40000 bytes left
// and a buffer of 16384, the calls return 16384, 16384 and 7232; a return of 0 tells libcurl that
// the data is over.
std::size_t readUploadChunk(char* buffer, std::size_t size, std::size_t count, void* data) {
    auto* cursor = static_cast<UploadCursor*>(data);
    const std::size_t n = std::min(size * count, cursor->left);
    std::memcpy(buffer, cursor->next, n);
    cursor->next += n;
    cursor->left -= n;
    return n;
}

// Carries the rules and host into the socket callback and the reason for a refusal back out, since
// libcurl itself learns only CURL_SOCKET_BAD. `settings` is borrowed for the length of the
// transfer.
struct SocketGuard {
    const DeliverySettings* settings;
    std::string host;
    std::string refusal;  // why the last connection was not opened
};

// Every connection of an upload, control and data alike, is asked of the
// gateway's outbound rules with the address it is about to go to.
curl_socket_t openGuardedSocket(void* data, curlsocktype purpose, curl_sockaddr* address) {
    auto* guard = static_cast<SocketGuard*>(data);
    if (purpose != CURLSOCKTYPE_IPCXN || address == nullptr) {
        guard->refusal = "an unexpected socket kind was requested";
        return CURL_SOCKET_BAD;
    }
    // INET6_ADDRSTRLEN has room for the text of an IPv4 address as well.
    char text[INET6_ADDRSTRLEN] = {};
    bool readable = false;
    // The length is tested before the copy, so a short address is not read past its end. Copying
    // into a local structure avoids reading the generic address through a pointer of another type.
    if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
        sockaddr_in in{};
        std::memcpy(&in, &address->addr, sizeof in);
        readable = ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) != nullptr;
    } else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &address->addr, sizeof in6);
        readable = ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text) != nullptr;
    }
    if (!readable) {
        guard->refusal = "the address family is not supported";
        return CURL_SOCKET_BAD;
    }
    // The guard gets both the host from the URL and the numeric address, so a name is judged by
    // where it resolves for this very connection. An empty result lets it pass. uploadFtp has
    // already refused the delivery if no guard is set, so it is called here without a test.
    if (const auto refused = guard->settings->connectionGuard(guard->host, text)) {
        guard->refusal = *refused;
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype, address->protocol);
}

// Only a key that the known-hosts file holds for this host is accepted.
int checkHostKey(CURL*, const curl_khkey*, const curl_khkey*, enum curl_khmatch match, void*) {
    // An unknown key is rejected just as a changed one is, and is not added to the known-hosts
    // file.
    return match == CURLKHMATCH_OK ? CURLKHSTAT_FINE : CURLKHSTAT_REJECT;
}

// Shared by lookupCredentials and credentialHost, which must agree on where the host part of a
// reference begins.
constexpr std::string_view kCredentialPrefix = "report-ftp:";

// Fetches the "user:password" text for an upload. `userPassword` is written only on success;
// otherwise `error` says which step failed. The store is asked last, so a reference bound to
// another host never reaches it.
bool lookupCredentials(const std::string& reference, const std::string& host, const DeliverySettings& settings,
                       std::string& userPassword, std::string& error) {
    const std::string_view kPrefix = kCredentialPrefix;
    // The comparison with <= also refuses the bare prefix with nothing after it.
    if (reference.size() <= kPrefix.size() || reference.compare(0, kPrefix.size(), kPrefix) != 0) {
        error = "ftpCredentialRef must name a secret that starts with 'report-ftp:' (got '" + reference + "')";
        return false;
    }
    // A credential goes only to the host it was made for, whatever URL a
    // report names beside it.
    const std::string boundTo = ReportDistributor::credentialHost(reference);
    // Both sides have been normalised the same way, by credentialHost and uploadHost, so a plain
    // comparison is enough: a reference ending in "daily@NAS." matches the host "nas".
    if (boundTo.empty() || boundTo != host) {
        error = "the credential '" + reference + "' is made for host '" + boundTo + "', not '" + host + "'";
        return false;
    }
    if (!settings.secretLookup) {
        error = "no secret store is wired";
        return false;
    }
    const auto value = settings.secretLookup(reference);
    if (!value || value->empty()) {
        error = "'" + reference + "' is not a secret in the gateway secret store";
        return false;
    }
    const auto colon = value->find(':');
    // A colon in first place would mean an empty user name. The password part is not examined, so
    // it may be empty or hold further colons.
    if (colon == std::string::npos || colon == 0) {
        error = "the secret '" + reference + "' must hold 'user:password'";
        return false;
    }
    userPassword = *value;
    return true;
}

// Runs the checks, then one blocking libcurl transfer. `reason` links the checks: the first to
// fail fills it, and the later ones run only while it is empty.
DestinationOutcome uploadFtp(const ReportData& report, const std::vector<std::uint8_t>& bytes,
                             const std::string& extension, const DeliverySettings& settings) {
    DestinationOutcome out{"ftp", false, {}};
    const std::string& base = report.distribution.ftpUrl;
    std::string reason;
    std::string userPassword;
    const bool sftp = startsWithNoCase(base, "sftp://");
    const std::string host = ReportDistributor::uploadHost(base);
    if (ReportDistributor::checkFtpUrl(base, settings.allowPlainFtp, reason) && host.empty())
        reason = "the URL has no host";
    if (reason.empty() && !settings.connectionGuard) reason = "no outbound policy is wired";
    if (reason.empty() && lookupCredentials(report.distribution.ftpCredentialRef, host, settings, userPassword, reason)) {
        // The known-hosts file is demanded only for SFTP, where it is what the server's key is
        // compared with. is_regular_file may throw here; deliver catches that.
        if (sftp && (settings.sftpKnownHostsFile.empty() || !fs::is_regular_file(settings.sftpKnownHostsFile)))
            reason = "no known host keys are configured for SFTP";
    }
    if (!reason.empty()) {
        spdlog::error("[ReportDistributor] Refused FTP delivery for '{}': {}", report.name, reason);
        audit(settings, "REPORT_FTP", report, "failure", "refused: " + reason);
        out.error = "refused: " + reason;
        return out;
    }
    const std::string url = ReportDistributor::buildUploadUrl(base, report.name, extension);
    CURL* h = curl_easy_init();
    if (h == nullptr) {
        spdlog::error("[ReportDistributor] curl init failed");
        out.error = "could not create a transfer handle";
        return out;
    }
    // libcurl keeps only the addresses of `cursor`, `guard` and `errorBuffer`, so all three must
    // live until the handle is cleaned up.
    UploadCursor cursor{bytes.data(), bytes.size()};
    SocketGuard guard{&settings, host, {}};
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Limits the handle to the same three schemes that checkFtpUrl accepts.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "ftp,ftps,sftp");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "ftp,ftps,sftp");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &openGuardedSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &guard);
    // Data connections go to the address of the control connection, whatever address the server
    // names in its passive reply.
    curl_easy_setopt(h, CURLOPT_FTP_SKIP_PASV_IP, 1L);
    curl_easy_setopt(h, CURLOPT_USERPWD, userPassword.c_str());
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, readUploadChunk);
    curl_easy_setopt(h, CURLOPT_READDATA, &cursor);
    // Announces the length in advance, so that libcurl can tell a short upload from a complete
    // one.
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
    // Missing folders on the server are created instead of failing the upload.
    curl_easy_setopt(h, CURLOPT_FTP_CREATE_MISSING_DIRS, 1L);
    // Keeps libcurl from using signals for its timeouts, which would not suit a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // curl_easy_setopt takes variable arguments and does not convert them, so number options must
    // be passed as exactly long.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.transferTimeoutMs));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connectTimeoutMs));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    // CURLUSESSL_ALL demands TLS for the control and the data connection and fails the transfer if
    // the server will not offer it, rather than going on in plain text.
    if (startsWithNoCase(base, "ftp://") && !settings.allowPlainFtp)
        curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    // Without a file of its own, the transfer uses libcurl's default certificate authorities.
    if (!settings.ftpCaFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings.ftpCaFile.c_str());
    if (sftp) {
        curl_easy_setopt(h, CURLOPT_SSH_KNOWNHOSTS, settings.sftpKnownHostsFile.c_str());
        curl_easy_setopt(h, CURLOPT_SSH_KEYFUNCTION, checkHostKey);
        // The password method is always allowed; the key method joins it only when the key file
        // exists. The error_code overload makes an unreadable path count as no key instead of
        // ending the upload.
        long methods = CURLSSH_AUTH_PASSWORD;
        std::error_code ec;
        if (!settings.sftpPrivateKeyFile.empty() && fs::is_regular_file(settings.sftpPrivateKeyFile, ec)) {
            methods |= CURLSSH_AUTH_PUBLICKEY;
            curl_easy_setopt(h, CURLOPT_SSH_PRIVATE_KEYFILE, settings.sftpPrivateKeyFile.c_str());
            // Empty: the public half is derived from the private key.
            curl_easy_setopt(h, CURLOPT_SSH_PUBLIC_KEYFILE, "");
        }
        curl_easy_setopt(h, CURLOPT_SSH_AUTH_TYPES, methods);
    }
    const CURLcode code = curl_easy_perform(h);
    curl_easy_cleanup(h);
    // Overwrites this function's copy of the credential once the handle no longer needs it.
    userPassword.assign(userPassword.size(), '\0');
    // libcurl may try a host's next address after one was refused, so a recorded refusal counts
    // only when the transfer as a whole failed.
    if (code != CURLE_OK && !guard.refusal.empty()) {
        spdlog::error("[ReportDistributor] Refused FTP delivery for '{}': {}", report.name, guard.refusal);
        audit(settings, "REPORT_FTP", report, "failure", "refused: " + guard.refusal);
        out.error = "refused: " + guard.refusal;
        return out;
    }
    if (code != CURLE_OK) {
        // libcurl does not fill the error buffer for every failure; the general text for the code
        // then stands in.
        const std::string text = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
        spdlog::error("[ReportDistributor] FTP upload to '{}' failed: {}", url, text);
        audit(settings, "REPORT_FTP", report, "failure", "");
        out.error = text;
        return out;
    }
    spdlog::info("[ReportDistributor] Uploaded '{}' to '{}'", report.name, url);
    audit(settings, "REPORT_FTP", report, "success", "");
    out.delivered = true;
    return out;
}

}  // namespace

// Makes a report name usable as a single file name: control characters and characters with a
// meaning in paths become "_", and leading dots are dropped. "..Q1/Q2" gives "Q1_Q2".
std::string safeReportFileName(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7f || std::strchr("\\/:*?\"<>|", c) != nullptr) ? '_' : c;
    }
    // For a name of dots only, the search returns npos and the whole text is erased; the last line
    // then returns "report".
    out.erase(0, out.find_first_not_of('.'));
    // The limit is counted in bytes, and callers add the extension afterwards.
    if (out.size() > 200) out.resize(200);
    return out.empty() ? std::string("report") : out;
}

// These fixed limits apply only while no source is set.
void DeliveryLimiter::setLimits(ReportDeliveryLimits limits) {
    std::lock_guard lock(mutex_);
    limits_ = limits;
}

void DeliveryLimiter::setSource(Source source) {
    std::lock_guard lock(mutex_);
    source_ = std::move(source);
}

// The source is copied under the lock and called after the lock is released. A slow source
// therefore does not hold up other threads, one that calls back into the limiter does not meet a
// held mutex, and setSource may replace it meanwhile.
ReportDeliveryLimits DeliveryLimiter::limits() const {
    Source source;
    {
        std::lock_guard lock(mutex_);
        if (!source_) return limits_;
        source = source_;
    }
    return source();
}

// Counts admissions over a sliding hour. With a limit of 2 and admissions at 0:00 and 0:20, a call
// at 0:50 is refused; at 1:00 the first entry is exactly an hour old, drops out, and the call is
// admitted. Test and booking share one lock, so two threads cannot take the same last place.
bool DeliveryLimiter::admit(std::chrono::steady_clock::time_point now, std::int32_t maxPerHour) {
    // Without a limit nothing is recorded, so such deliveries do not count if a limit is set
    // later.
    if (maxPerHour <= 0) return true;
    std::lock_guard lock(historyMutex_);
    while (!history_.empty() && history_.front() <= now - std::chrono::hours(1)) history_.pop_front();
    // A refused call is not recorded and so does not lengthen the wait.
    if (history_.size() >= static_cast<std::size_t>(maxPerHour)) return false;
    history_.push_back(now);
    return true;
}

// Turns a report's file path into an absolute one below the report-output directory, or gives none
// and a reason. It creates nothing; deliverFile makes the folders.
std::optional<std::string> ReportDistributor::resolveOutputPath(const DeliverySettings& settings,
                                                                const std::string& filePath, std::string& error) {
    if (settings.reportOutputDir.empty()) {
        error = "no report-output directory is configured";
        return std::nullopt;
    }
    if (filePath.empty()) {
        error = "the file path is empty";
        return std::nullopt;
    }
    // Whole components are compared, so "a/../b" is refused but a file named "a..b" is not.
    for (const auto& part : fs::path(filePath)) {
        if (part == "..") {
            error = "the file path contains '..'";
            return std::nullopt;
        }
    }
    std::error_code ec;
    // weakly_canonical resolves the part of the path that exists and only tidies the rest, so the
    // directory need not exist yet.
    const fs::path root = fs::weakly_canonical(settings.reportOutputDir, ec);
    if (ec) {
        error = "the report-output directory cannot be resolved";
        return std::nullopt;
    }
    // With root /srv/out, "daily/a.pdf" becomes /srv/out/daily/a.pdf. An absolute path is taken as
    // it stands and passes only if it already lies below the root.
    const fs::path candidate = fs::path(filePath).is_absolute() ? fs::path(filePath) : root / filePath;
    // The link test must use the unresolved path: weakly_canonical follows links, and its result
    // would no longer show that there was one.
    if (fs::is_symlink(fs::symlink_status(candidate, ec))) {
        error = "the file path is a symbolic link";
        return std::nullopt;
    }
    const fs::path resolved = fs::weakly_canonical(candidate, ec);
    if (ec || !isWithin(root, resolved)) {
        error = "the file path is outside the report-output directory";
        return std::nullopt;
    }
    return resolved.string();
}

// Checks the URL's form only, without resolving or contacting the host. `error` is written only
// when the answer is false, which uploadFtp relies on.
bool ReportDistributor::checkFtpUrl(const std::string& url, bool allowPlainFtp, std::string& error) {
    std::size_t afterScheme = 0;
    if (url.size() > 5 && startsWithNoCase(url, "ftps://")) afterScheme = 7;
    else if (url.size() > 5 && startsWithNoCase(url, "sftp://")) afterScheme = 7;
    else if (url.size() > 5 && startsWithNoCase(url, "ftp://")) afterScheme = 6;
    if (afterScheme == 0) {
        error = "only ftp://, ftps:// and sftp:// URLs are allowed";
        return false;
    }
    if (afterScheme >= url.size() || url[afterScheme] == '/') {
        error = "the URL has no host";
        return false;
    }
    // Only the part up to the next slash is searched, so an "@" in a folder name is allowed.
    // Without a slash, find gives npos, the count becomes very large, and substr stops at the end
    // of the text.
    const std::string authority = url.substr(afterScheme, url.find('/', afterScheme) - afterScheme);
    if (authority.find('@') != std::string::npos) {
        // Credentials belong in the secret store, never in a URL that is logged.
        error = "the URL must not hold credentials";
        return false;
    }
    for (const char c : url) {
        // This includes line breaks, which separate commands in the FTP protocol.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
            error = "the URL holds spaces or control characters";
            return false;
        }
    }
    (void)allowPlainFtp;  // plain ftp:// is turned into FTPS at transfer time unless allowed
    return true;
}

// Reads the host with libcurl's own URL parser, so that the host being checked is the one the
// transfer will use. An empty result means the URL could not be parsed, and uploadFtp refuses it.
std::string ReportDistributor::uploadHost(const std::string& url) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return {};
    char* part = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK || part == nullptr) return {};
    // libcurl allocates the part, so it is copied first and then released with curl_free.
    std::string host(part);
    curl_free(part);
    // The brackets of an IPv6 literal, one trailing dot and letter case do not change which host
    // is meant. credentialHost repeats these steps, and the two must stay alike or matching hosts
    // would compare as different.
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!host.empty() && host.back() == '.') host.pop_back();
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host;
}

std::string ReportDistributor::credentialHost(const std::string& reference) {
    if (reference.size() <= kCredentialPrefix.size() || reference.compare(0, kCredentialPrefix.size(), kCredentialPrefix) != 0)
        return {};
    std::string host = reference.substr(kCredentialPrefix.size());
    // An optional label may stand before the last "@": after the prefix, "daily@NAS" and "nas"
    // both give "nas". This allows several credentials for one host.
    if (const auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!host.empty() && host.back() == '.') host.pop_back();
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host;
}

// Treats the base URL as a folder and appends the cleaned report name, percent-encoded byte by
// byte. "Q1 50%" with "pdf" becomes "Q1%2050%25.pdf".
std::string ReportDistributor::buildUploadUrl(const std::string& baseUrl, const std::string& reportName,
                                              const std::string& extension) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url = baseUrl;
    if (url.empty() || url.back() != '/') url += '/';
    for (const char c : safeReportFileName(reportName) + "." + extension) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
            url += c;
        } else {
            url += '%';
            // The high four bits give the first digit and the low four the second: a space, 0x20,
            // becomes "20".
            url += kHex[u >> 4];
            url += kHex[u & 15];
        }
    }
    return url;
}

DeliveryOutcome ReportDistributor::deliver(const ReportData& report, const std::vector<std::uint8_t>& bytes,
                                           const std::string& extension, const DeliverySettings& settings) {
    DeliveryOutcome outcome;
    // The limits are read once, so the booking and the mail check work with the same numbers even
    // if the source changes meanwhile.
    const ReportDeliveryLimits limits = settings.limiter ? settings.limiter->limits() : ReportDeliveryLimits{};
    const auto& d = report.distribution;
    // A mail over the recipients limit is refused on its own and books nothing.
    const bool mailWithin = !d.emailRecipients.empty() &&
                            (limits.maxRecipientsPerReport <= 0 ||
                             d.emailRecipients.size() <= static_cast<std::size_t>(limits.maxRecipientsPerReport));
    const bool anything = mailWithin || !d.filePath.empty() || !d.ftpUrl.empty();
    // One place is booked per report, however many destinations it has, and it is not given back
    // if they fail. A report with nothing to send books none.
    if (anything && settings.limiter &&
        !settings.limiter->admit(std::chrono::steady_clock::now(), limits.maxDeliveriesPerHour)) {
        spdlog::error("[ReportDistributor] Refused delivery of '{}': the limit of {} deliveries per hour is spent.",
                      report.name, limits.maxDeliveriesPerHour);
        audit(settings, "REPORT_DELIVERY", report, "failure", "refused: deliveries per hour limit");
        outcome.delivered = false;
        outcome.destinations.push_back({"all", false, "refused: deliveries per hour limit"});
        return outcome;
    }
    // Each destination is tried whatever became of the others.
    if (!d.filePath.empty()) outcome.destinations.push_back(deliverFile(report, bytes, settings));
    if (!d.emailRecipients.empty())
        outcome.destinations.push_back(deliverMail(report, bytes, extension, settings, limits));
    if (!d.ftpUrl.empty()) {
        // uploadFtp has no try block around its own work, so exceptions are turned into an outcome
        // here.
        try {
            outcome.destinations.push_back(uploadFtp(report, bytes, extension, settings));
        } catch (const std::exception& e) {
            outcome.destinations.push_back({"ftp", false, e.what()});
        }
    }
    // A single failed destination makes the whole delivery count as not delivered; the list still
    // shows which ones succeeded.
    for (const auto& dest : outcome.destinations) outcome.delivered = outcome.delivered && dest.delivered;
    return outcome;
}

}  // namespace arvane::reporting
