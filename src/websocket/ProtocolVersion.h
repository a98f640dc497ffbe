#pragma once
// Which message protocol a client speaks ("protocol" query parameter) and
// which application it is ("client" query parameter). Pure functions.

#include <cstdint>
#include <string>
#include <string_view>

namespace arvane::websocket {

inline constexpr std::int32_t serverProtocolVersion = 1;

enum class ProtocolVerdict { Compatible = 0, Undeclared = 1, ClientTooOld = 2, ClientTooNew = 3, Malformed = 4 };

struct ProtocolNegotiation {
    ProtocolVerdict verdict = ProtocolVerdict::Compatible;
    bool compatible = false;
    std::string explanation;
};

ProtocolNegotiation negotiateProtocol(std::string_view declared, std::int32_t serverVersion);
std::string_view protocolVerdictName(ProtocolVerdict verdict);

enum class ClientKind { Unknown = 0, Vantrell = 1, Zorv = 2, Brisal = 3, Wendloria = 4, Designer = 5 };

ClientKind parseClientKind(std::string_view text);
std::string_view clientKindName(ClientKind kind);

}  // namespace arvane::websocket
