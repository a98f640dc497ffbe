#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace arvane::outbound {

// Every failure of a send; the message begins with "[MailSender] ".
class MailSendError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The gateway's SMTP client: one new connection per mail, blocking its
// caller until the server took the message. Settings are copied under the
// lock and never held during a transfer, so a reconfigure never waits.
class MailSender final {
public:
    struct Settings {
        std::string host;  // empty: mail is not configured
        std::int32_t port = 587;
        std::string username;
        std::string password;
        std::string fromAddress;
        bool useTls = true;
        std::int64_t timeoutMs = 0;  // 0 or less: 60000
        // A login over a connection without TLS would show the password to
        // the network; it is refused unless this is set.
        bool allowPlainLogin = false;
        // A PEM file of extra trust anchors (a plant's own CA); empty: the
        // system's store.
        std::string caFile;
    };

    enum class TlsMode : std::int32_t { None = 0, StartTls = 1, Implicit = 2 };

    struct Endpoint {
        std::string url;
        TlsMode tls = TlsMode::None;
    };

    struct Attachment {
        std::vector<std::uint8_t> bytes;
        std::string filename;
        std::string contentType;
    };

    explicit MailSender(Settings settings);
    MailSender(const MailSender&) = delete;
    MailSender& operator=(const MailSender&) = delete;

    void reconfigure(Settings settings);
    bool isConfigured() const;
    Settings currentSettings() const;

    static std::optional<std::string> parseAddressList(const std::string& address);
    static Endpoint smtpEndpoint(const Settings& settings);

    // Each throws MailSendError, also for an empty recipient list.
    void send(const std::vector<std::string>& recipients, const std::string& reportName,
              const std::vector<std::uint8_t>& bytes, const std::string& fileName);
    void sendText(const std::vector<std::string>& recipients, const std::string& subject, const std::string& body);
    // `limitMs` above 0 shortens the settings' time limit for this one mail.
    void sendHtml(const std::vector<std::string>& recipients, const std::string& subject, const std::string& body,
                  bool html, std::int64_t limitMs = 0);

private:
    void sendMessage(const std::vector<std::string>& recipients, const std::string& subject, const std::string& body,
                     const Attachment* attachment, const std::string& contentType, std::int64_t limitMs = 0);

    mutable std::mutex mutex_;
    Settings settings_;
};

}  // namespace arvane::outbound
