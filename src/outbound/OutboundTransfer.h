#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "outbound/IpAddress.h"

namespace arvane::outbound {

struct OutboundPolicy;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ParsedUrl {
    std::string url;     // as the URL parser renders it; what is sent
    std::string scheme;  // "http" or "https"
    std::string host;    // lower case, no brackets, no trailing dot
    std::string port;    // default filled in
    std::optional<IpAddress> address;
};

struct PreparedRequest {
    std::string url;
    std::string method;
    HeaderList headers;
    std::string body;
    bool hasBody = false;
};

// One HTTP exchange: what came back, and why it stopped when it failed.
struct TransferResult {
    int curlCode = 0;
    std::int64_t httpStatus = 0;
    std::string redirectUrl;
    std::uint64_t bodyLimit = 0;
    std::string body;
    bool bodyTooLarge = false;
    HeaderList headers;
    std::uint64_t headerBytes = 0;
    bool headersTooLarge = false;
    const OutboundPolicy* policy = nullptr;
    bool allowedByName = false;
    std::int32_t refusals = 0;
    std::string lastRefusal;
};

struct TransferFailure {
    std::string code;
    std::string message;
};

// Only absolute http and https URLs without credentials; the text is the
// refusal when the URL cannot be used.
std::variant<ParsedUrl, std::string> parseOutboundUrl(const std::string& text);

// Makes libcurl test every address `easy` connects to against `context.policy`
// (refusals are counted in `context`) and use no proxy, so that the address
// tested is the one reached. `context` must outlive the transfer.
void guardConnections(void* easy, TransferResult& context);

// Never follows redirects; every socket is tested against the policy before
// it is opened. Blocks the calling thread for at most `timeLeftMs`.
TransferResult performTransfer(const PreparedRequest& request, const OutboundPolicy& policy, bool allowedByName,
                               std::int64_t timeLeftMs, bool verifyTls, const std::atomic<bool>* stopping);

// The client's result code and message for a failed exchange.
TransferFailure classifyTransferFailure(const TransferResult& result, const std::string& host,
                                        std::int64_t limitMs, std::uint64_t maxResponseBytes, bool stopping);

// Leading spaces and tabs, trailing spaces, tabs, CR and LF removed.
std::string trimHeaderText(std::string_view text);

// libcurl's process-wide set-up, done once whoever asks first.
void ensureCurlGlobalInit();

}  // namespace arvane::outbound
