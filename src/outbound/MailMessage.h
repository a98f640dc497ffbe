#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace arvane::outbound::mail {

// Nothing when one address is acceptable, else why not. Lists are not split.
std::optional<std::string> checkAddress(std::string_view address);
// The Subject value: control bytes become spaces; a text with any byte of
// 0x80 or more becomes folded RFC 2047 base64 words of at most 39 bytes.
std::string encodeHeaderText(std::string_view text);
// "Thu, 17 Dec 2026 17:03:21 +0000" for now, in UTC.
std::string rfc5322Date();

struct ReportMail {
    std::string subject;
    std::string body;
    std::string contentType;  // of the attached file
    std::string label;        // "PDF", "CSV", ...
};
ReportMail composeReportMail(std::string_view reportName, std::string_view fileName);

}  // namespace arvane::outbound::mail
