/*
 * Sends mail over SMTP with libcurl, one new handle per message. The public send methods check
 * that there are recipients, choose the content type and pass on to sendMessage, which validates,
 * builds the message and blocks until the transfer ends. Failures leave as MailSendError, so the
 * success log lines after sendMessage run only for mail the server accepted. The settings are the
 * shared state: they are guarded by the mutex and copied out, so no lock is held during a
 * transfer.
 */
#include "outbound/MailSender.h"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>

#include "outbound/MailMessage.h"
#include "outbound/OutboundTransfer.h"

namespace arvane::outbound {

namespace {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// Takes over the list and returns its new head. On failure it frees the list before throwing,
// because the caller has already released it from its unique_ptr.
curl_slist* appendLine(curl_slist* list, const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
        curl_slist_free_all(list);
        throw MailSendError("[MailSender] out of memory building the message");
    }
    return next;
}

void requireRecipients(const std::vector<std::string>& recipients) {
    if (recipients.empty()) throw MailSendError("[MailSender] No recipients.");
}

}  // namespace

// libcurl's global setup has to come before the first handle is created.
MailSender::MailSender(Settings settings) : settings_(std::move(settings)) { outbound::ensureCurlGlobalInit(); }

void MailSender::reconfigure(Settings settings) {
    std::lock_guard lock(mutex_);
    // A message already under way keeps the copy it took; the new settings apply from the next
    // one.
    settings_ = std::move(settings);
}

bool MailSender::isConfigured() const {
    std::lock_guard lock(mutex_);
    return !settings_.host.empty();
}

MailSender::Settings MailSender::currentSettings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

// Checks one address, not a list: a comma is refused. An empty result means the address is
// acceptable.
std::optional<std::string> MailSender::parseAddressList(const std::string& address) {
    return outbound::mail::checkAddress(address);
}

MailSender::Endpoint MailSender::smtpEndpoint(const Settings& settings) {
    const std::string authority = settings.host + ":" + std::to_string(settings.port);
    if (!settings.useTls) return {"smtp://" + authority, TlsMode::None};
    if (settings.port == 465) return {"smtps://" + authority, TlsMode::Implicit};
    return {"smtp://" + authority, TlsMode::StartTls};
}

void MailSender::sendMessage(const std::vector<std::string>& recipients, const std::string& subject,
                             const std::string& body, const Attachment* attachment, const std::string& contentType,
                             std::int64_t limitMs) {
    // One snapshot serves the whole message, so host, login and TLS mode belong together even if
    // reconfigure runs meanwhile.
    const Settings settings = currentSettings();
    if (settings.host.empty())
        throw MailSendError("[MailSender] No SMTP configuration — the email channel is registered but not configured.");
    if (const auto refusal = parseAddressList(settings.fromAddress))
        throw MailSendError("[MailSender] From address refused: " + *refusal);
    // One refused recipient stops the message for everyone, before a connection is opened.
    for (const auto& recipient : recipients)
        if (const auto refusal = parseAddressList(recipient))
            throw MailSendError("[MailSender] Recipient refused: " + *refusal);
    const Endpoint endpoint = smtpEndpoint(settings);
    // Either a user name or a password counts as a login, so neither goes out unencrypted unless
    // the settings allow it.
    const bool login = !settings.username.empty() || !settings.password.empty();
    if (login && endpoint.tls == TlsMode::None && !settings.allowPlainLogin)
        throw MailSendError(
            "[MailSender] Sign-in without TLS is refused: turn TLS on, or allow sign-in without TLS in the SMTP "
            "settings.");

    // Declared before the lists and the MIME tree, so the handle is destroyed after them; they in
    // turn stay alive through curl_easy_perform, which reads them without owning them.
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw MailSendError("[MailSender] curl_easy_init() failed");
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, endpoint.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    if (!settings.username.empty()) curl_easy_setopt(h, CURLOPT_USERNAME, settings.username.c_str());
    if (!settings.password.empty()) curl_easy_setopt(h, CURLOPT_PASSWORD, settings.password.c_str());
    // CURLUSESSL_ALL makes the transfer fail when the server offers no TLS, instead of going on in
    // plain text.
    if (endpoint.tls != TlsMode::None) curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    if (!settings.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings.caFile.c_str());
    const std::string from = "<" + settings.fromAddress + ">";
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
    std::unique_ptr<curl_slist, ListDeleter> rcpt;
    // The list is released before each append and taken back afterwards, since appendLine frees it
    // on failure and a second owner would free it twice.
    for (const auto& recipient : recipients) rcpt.reset(appendLine(rcpt.release(), "<" + recipient + ">"));
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());

    std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(h));
    if (!mime) throw MailSendError("[MailSender] curl_mime_init() failed");
    std::string to;
    for (const auto& recipient : recipients) to += (to.empty() ? "" : ", ") + recipient;
    std::unique_ptr<curl_slist, ListDeleter> headers;
    // Subject is the one header here that may hold free text, so it is encoded; the addresses were
    // checked above for line breaks and non-ASCII bytes.
    for (const std::string& line : {"Date: " + outbound::mail::rfc5322Date(), "From: " + settings.fromAddress, "To: " + to,
                                    "Subject: " + outbound::mail::encodeHeaderText(subject)})
        headers.reset(appendLine(headers.release(), line));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    curl_mimepart* text = curl_mime_addpart(mime.get());
    // The whole body goes out, a NUL byte and what follows it included.
    curl_mime_data(text, body.data(), body.size());
    curl_mime_type(text, contentType.c_str());
    // Quoted-printable keeps body lines within the SMTP length limit and carries UTF-8 through
    // servers that take only 7-bit text.
    curl_mime_encoder(text, "quoted-printable");
    if (attachment != nullptr) {
        curl_mimepart* file = curl_mime_addpart(mime.get());
        curl_mime_data(file, reinterpret_cast<const char*>(attachment->bytes.data()), attachment->bytes.size());
        curl_mime_type(file, attachment->contentType.c_str());
        curl_mime_encoder(file, "base64");
        curl_mime_filename(file, attachment->filename.c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A caller can shorten the configured time but not extend it: with 30000 configured, a limit
    // of 5000 gives 5000 and one of 90000 gives 30000. Connecting may use at most 15 seconds of
    // it.
    const std::int64_t configured = settings.timeoutMs > 0 ? settings.timeoutMs : 60000;
    const std::int64_t limit = limitMs > 0 ? std::min(limitMs, configured) : configured;
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<std::int64_t>(limit, 15000)));

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        long response = 0;
        // The server's last reply code is added when there is one; it stays 0 if the connection
        // failed before any answer.
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response);
        std::string failure = std::string("curl_easy_perform() failed: ") + curl_easy_strerror(code);
        if (response > 0) failure += " (last SMTP response " + std::to_string(response) + ")";
        spdlog::error("[MailSender] {}", failure);
        throw MailSendError("[MailSender] " + failure);
    }
}

void MailSender::send(const std::vector<std::string>& recipients, const std::string& reportName,
                      const std::vector<std::uint8_t>& bytes, const std::string& fileName) {
    requireRecipients(recipients);
    const outbound::mail::ReportMail report = outbound::mail::composeReportMail(reportName, fileName);
    const Attachment attachment{bytes, fileName, report.contentType};
    // The attachment's type came from the file name; the type passed here belongs to the covering
    // text.
    sendMessage(recipients, report.subject, report.body, &attachment, "text/plain; charset=UTF-8");
    spdlog::info("[MailSender] Report '{}' sent to {} recipient(s) ({} bytes {}).", reportName, recipients.size(),
                 bytes.size(), report.label);
}

void MailSender::sendText(const std::vector<std::string>& recipients, const std::string& subject,
                          const std::string& body) {
    requireRecipients(recipients);
    sendMessage(recipients, subject, body, nullptr, "text/plain; charset=UTF-8");
    spdlog::info("[MailSender] '{}' sent to {} recipient(s).", subject, recipients.size());
}

void MailSender::sendHtml(const std::vector<std::string>& recipients, const std::string& subject,
                          const std::string& body, bool html, std::int64_t limitMs) {
    // An empty list is refused here because the recipient loop in sendMessage would pass it
    // without complaint.
    requireRecipients(recipients);
    sendMessage(recipients, subject, body, nullptr, html ? "text/html; charset=UTF-8" : "text/plain; charset=UTF-8",
                limitMs);
    spdlog::info("[MailSender] '{}' sent to {} recipient(s){}.", subject, recipients.size(), html ? " (HTML)" : "");
}

}  // namespace arvane::outbound
