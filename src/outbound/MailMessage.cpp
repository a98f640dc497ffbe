/*
 * Builds the text pieces of a mail and sends nothing itself: address checks, the encoded subject,
 * the date, and the subject, body and attachment type of a report mail. The functions keep no
 * state, and the two that need the time read the system clock in UTC.
 */
#include "outbound/MailMessage.h"

#include <openssl/evp.h>

#include <ctime>

#include "outbound/DestinationRules.h"
#include "core/base/Ascii.h"

namespace arvane::outbound::mail {

namespace {

std::string base64(std::string_view bytes) {
    // Every three input bytes, the last group rounded up, become four characters; the extra byte
    // takes the NUL that EVP_EncodeBlock writes. Five bytes need 9 and return 8, and the resize
    // drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string utcNow(const char* pattern) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buffer[64];
    // Mail dates need English day and month names, whereas strftime would take them from the
    // current locale, hence the fixed tables.
    if (std::string_view(pattern) == "rfc") {
        std::snprintf(buffer, sizeof(buffer), "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday], tm.tm_mday,
                      kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    } else {
        std::strftime(buffer, sizeof(buffer), pattern, &tm);
    }
    return buffer;
}

}  // namespace

std::optional<std::string> checkAddress(std::string_view address) {
    if (address.empty()) return "address is empty";
    for (const char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        // A line break in an address would otherwise start a new line in the mail headers where
        // the address is placed.
        if (byte < 0x20 || byte == 0x7f) return "address contains a control character";
        if (byte >= 0x80) return "address contains a non-ASCII character";
        if (c == ' ') return "address contains whitespace";
        if (std::string_view("<>,;\"()").find(c) != std::string_view::npos)
            return "address contains '" + std::string(1, c) + "'";
    }
    // Splits at the last '@' and requires something on both sides of it.
    const std::size_t at = address.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == address.size())
        return "address is not of the form local@domain";
    return std::nullopt;
}

std::string encodeHeaderText(std::string_view text) {
    std::string copy(text);
    bool ascii = true;
    for (char& c : copy) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) c = ' ';
        if (byte >= 0x80) ascii = false;
    }
    if (ascii) return copy;
    std::string out;
    std::size_t p = 0;
    while (p < copy.size()) {
        std::size_t e = copy.size();
        // 39 bytes are a multiple of three, so a full word encodes to 52 characters without
        // padding, 64 with its markers, under the RFC 2047 limit of 75.
        if (copy.size() - p > 39) {
            // Steps back from UTF-8 continuation bytes so that no character is split between
            // words. With twenty two-byte characters, byte 39 is a continuation, so the first word
            // ends at 38 and the second holds the last two bytes.
            e = p + 39;
            while ((static_cast<unsigned char>(copy[e]) & 0xc0) == 0x80 && e > p + 1) --e;
        }
        if (!out.empty()) out += "\r\n ";
        out += "=?UTF-8?B?" + base64(std::string_view(copy).substr(p, e - p)) + "?=";
        p = e;
    }
    return out;
}

std::string rfc5322Date() { return utcNow("rfc"); }

ReportMail composeReportMail(std::string_view reportName, std::string_view fileName) {
    ReportMail mail;
    mail.subject = "[Arvane Report] " + std::string(reportName);
    // The type comes from the extension alone, in any letter case; a name without a dot or with an
    // unknown extension is treated as PDF.
    const std::size_t dot = fileName.rfind('.');
    const std::string extension = dot == std::string_view::npos ? std::string() : core::lowerAscii(fileName.substr(dot + 1));
    if (extension == "csv") {
        mail.contentType = "text/csv";
        mail.label = "CSV";
    } else if (extension == "htm" || extension == "html") {
        mail.contentType = "text/html";
        mail.label = "HTML report";
    } else if (extension == "xlsx") {
        mail.contentType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
        mail.label = "spreadsheet";
    } else {
        mail.contentType = "application/pdf";
        mail.label = "PDF";
    }
    mail.body = "Scheduled report '" + std::string(reportName) + "' generated at " + utcNow("%Y-%m-%d %H:%M:%S UTC") +
                ".\n\nSee attached " + mail.label + ".";
    return mail;
}

}  // namespace arvane::outbound::mail
