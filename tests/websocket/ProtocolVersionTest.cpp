/*
 * Checks how text from a connecting client becomes a verdict or a client kind, and how those turn
 * back into names. Version strings go through negotiateProtocol against serverProtocolVersion, and
 * the expected texts fix that constant at 1, so raising it means rewriting the table too.
 */
#include "websocket/ProtocolVersion.h"

#include <gtest/gtest.h>

namespace arvane::websocket {
namespace {

TEST(ProtocolVersionTest, VerdictsAndExplanations) {
    // An em dash in UTF-8 with a blank on each side. The blank after \x94 also ends the hex
    // escape.
    const std::string dash = " \xE2\x80\x94 ";
    struct Case {
        std::string declared;
        ProtocolVerdict verdict;
        std::string explanation;
    };
    // Leading zeros don't count, however many there are. 2147483647 still reads as a number and
    // 2147483648 doesn't. An unreadable text is echoed with at most 16 characters and then '~',
    // and a tab comes back as '?'.
    const Case cases[] = {
        {"1", ProtocolVerdict::Compatible, "protocol 1"},
        {"0001", ProtocolVerdict::Compatible, "protocol 1"},
        {"", ProtocolVerdict::Undeclared,
         "client declared no protocol version; this Kordo speaks protocol 1" + dash + "upgrade the client"},
        {"0", ProtocolVerdict::ClientTooOld, "client speaks protocol 0, this Kordo speaks 1" + dash + "upgrade the client"},
        {"00000000000000000000", ProtocolVerdict::ClientTooOld,
         "client speaks protocol 0, this Kordo speaks 1" + dash + "upgrade the client"},
        {"2", ProtocolVerdict::ClientTooNew, "client speaks protocol 2, this Kordo speaks 1" + dash + "upgrade Kordo"},
        {"2147483647", ProtocolVerdict::ClientTooNew,
         "client speaks protocol 2147483647, this Kordo speaks 1" + dash + "upgrade Kordo"},
        {"-1", ProtocolVerdict::Malformed, "client sent an unreadable protocol version '-1'; this Kordo speaks protocol 1"},
        {"1.0", ProtocolVerdict::Malformed, "client sent an unreadable protocol version '1.0'; this Kordo speaks protocol 1"},
        {" 1", ProtocolVerdict::Malformed, "client sent an unreadable protocol version ' 1'; this Kordo speaks protocol 1"},
        {"2147483648", ProtocolVerdict::Malformed,
         "client sent an unreadable protocol version '2147483648'; this Kordo speaks protocol 1"},
        {"12345678901234567890", ProtocolVerdict::Malformed,
         "client sent an unreadable protocol version '1234567890123456~'; this Kordo speaks protocol 1"},
        {"1\t", ProtocolVerdict::Malformed, "client sent an unreadable protocol version '1?'; this Kordo speaks protocol 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.declared);
        const auto n = negotiateProtocol(c.declared, serverProtocolVersion);
        EXPECT_EQ(n.verdict, c.verdict);
        // The flag has to agree with the verdict in each row: true for Compatible, false for the
        // other four.
        EXPECT_EQ(n.compatible, c.verdict == ProtocolVerdict::Compatible);
        EXPECT_EQ(n.explanation, c.explanation);
    }
    EXPECT_EQ(protocolVerdictName(ProtocolVerdict::ClientTooNew), "client-too-new");
    // A value outside the enum must still get a name.
    EXPECT_EQ(protocolVerdictName(static_cast<ProtocolVerdict>(9)), "unknown");
}

TEST(ProtocolVersionTest, ClientKindsIgnoreCaseButNothingElse) {
    EXPECT_EQ(parseClientKind("VANTRELL"), ClientKind::Vantrell);
    EXPECT_EQ(parseClientKind("Brisal"), ClientKind::Brisal);
    EXPECT_EQ(parseClientKind("designer"), ClientKind::Designer);
    // The trailing blank isn't trimmed, so the text matches no kind.
    EXPECT_EQ(parseClientKind("zorv "), ClientKind::Unknown);
    EXPECT_EQ(parseClientKind("unknown"), ClientKind::Unknown);
    EXPECT_EQ(clientKindName(ClientKind::Wendloria), "wendloria");
    EXPECT_EQ(clientKindName(static_cast<ClientKind>(42)), "unknown");
}

}  // namespace
}  // namespace arvane::websocket
