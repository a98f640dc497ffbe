#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/cip/CipMessages.h"
#include "drivers/cip/CipStatus.h"

namespace arvane::drivers::cip {
namespace {

Bytes hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (const char c : text)
        if (c != ' ') digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string toHex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const auto b : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

TEST(CipMessagesTest, EncapsulatedRequestsMatchTheWireLayout) {
    EXPECT_EQ(toHex(buildRegisterSession(0x0807060504030201ull)),
              "65 00 04 00 00 00 00 00 00 00 00 00 01 02 03 04 05 06 07 08 00 00 00 00 01 00 00 00");

    const Bytes request = hex("4c 03 91 05 43 6f 75 6e 74 00 01 00");  // Read Tag "Count", 1 element
    EXPECT_EQ(toHex(buildSendRRData(0x11223344, 1, request)),
              "6f 00 1c 00 44 33 22 11 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 "
              "00 00 00 00 00 00 02 00 00 00 00 00 b2 00 0c 00 "
              "4c 03 91 05 43 6f 75 6e 74 00 01 00");
    EXPECT_EQ(toHex(buildSendUnitData(0x11223344, 0, 0xAABBCCDD, 0x0102, request)),
              "70 00 22 00 44 33 22 11 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
              "00 00 00 00 00 00 02 00 a1 00 04 00 dd cc bb aa b1 00 0e 00 02 01 "
              "4c 03 91 05 43 6f 75 6e 74 00 01 00");
}

TEST(CipMessagesTest, CarriedMessagesAreFoundInReplies) {
    const Bytes unitData = hex("00 00 00 00 00 00 02 00 a1 00 04 00 01 00 00 00 b1 00 08 00 07 00 cc 00 00 00 2a 00");
    const auto connected = parseCarriedMessage(unitData);
    ASSERT_TRUE(connected.ok) << connected.error;
    EXPECT_TRUE(connected.connected);
    EXPECT_EQ(connected.sequence, 7);
    EXPECT_EQ(connected.connectionId, 1u);
    EXPECT_EQ(toHex(connected.message), "cc 00 00 00 2a 00");

    // An item that claims more bytes than the reply holds is refused.
    EXPECT_FALSE(parseCarriedMessage(hex("00 00 00 00 00 00 01 00 b2 00 09 00 cc 00")).ok);
    EXPECT_FALSE(parseCarriedMessage(hex("00 00 00 00 00 00 01 00 00 00 00 00")).ok);
}

TEST(CipMessagesTest, TagNamesBecomeSymbolicAndElementSegments) {
    const struct {
        std::string name;
        std::string path;
    } cases[] = {
        {"Count", "91 05 43 6f 75 6e 74 00"},
        {"Motor1.Speed", "91 06 4d 6f 74 6f 72 31 91 05 53 70 65 65 64 00"},
        {"Arr[3]", "91 03 41 72 72 00 28 03"},
        {"Arr[300]", "91 03 41 72 72 00 29 00 2c 01"},
        {"Arr[70000]", "91 03 41 72 72 00 2a 00 70 11 01 00"},
        {"M[1,2].X", "91 01 4d 00 28 01 28 02 91 01 58 00"},
        {"Program:P.T", "91 09 50 72 6f 67 72 61 6d 3a 50 00 91 01 54 00"},
    };
    for (const auto& c : cases) {
        const auto path = encodeTagPath(c.name);
        ASSERT_TRUE(path) << c.name;
        EXPECT_EQ(toHex(*path), c.path) << c.name;
    }
    for (const std::string& bad : std::vector<std::string>{"", "a..b", ".a", "a.", "Arr[x]", "Arr[1", "Arr[]",
                                                           "Tag name", "A[1]B", std::string(256, 'x')})
        EXPECT_FALSE(encodeTagPath(bad)) << bad;
}

TEST(CipMessagesTest, RoutesArePortSegmentPairs) {
    EXPECT_EQ(toHex(*encodeRoute("1,0")), "01 00");
    EXPECT_EQ(toHex(*encodeRoute("1,0,2,5")), "01 00 02 05");
    EXPECT_TRUE(encodeRoute("")->empty());
    for (const char* bad : {"1", "1,", "x,0", "15,0", "1,256", "1;0"}) EXPECT_FALSE(encodeRoute(bad)) << bad;
}

TEST(CipMessagesTest, TagServicesEncodeTheirArguments) {
    const Bytes path = *encodeTagPath("Count");
    EXPECT_EQ(toHex(buildReadTag(path, 1)), "4c 04 91 05 43 6f 75 6e 74 00 01 00");
    EXPECT_EQ(toHex(buildReadFragmented(path, 2, 0x01020304)), "52 04 91 05 43 6f 75 6e 74 00 02 00 04 03 02 01");
    EXPECT_EQ(toHex(buildWriteTag(path, hex("c4 00"), 1, hex("2a 00 00 00"))),
              "4d 04 91 05 43 6f 75 6e 74 00 c4 00 01 00 2a 00 00 00");
    EXPECT_EQ(toHex(buildWriteFragmented(path, hex("a0 02 ce 0f"), 1, 8, hex("01"))),
              "53 04 91 05 43 6f 75 6e 74 00 a0 02 ce 0f 01 00 08 00 00 00 01");
    EXPECT_EQ(toHex(buildSymbolListRequest({}, 0x1234)), "55 03 20 6b 25 00 34 12 04 00 01 00 02 00 07 00 08 00");
    EXPECT_EQ(toHex(buildTemplateAttributesRequest(0x100)), "03 03 20 6c 25 00 00 01 04 00 04 00 05 00 02 00 01 00");
    EXPECT_EQ(toHex(buildTemplateRead(5, 0, 100)), "4c 02 20 6c 24 05 00 00 00 00 64 00");
    EXPECT_EQ(templateDefinitionBytes(30), 97u);
}

TEST(CipMessagesTest, MultipleServicePacketsCarryOffsets) {
    const Bytes a = hex("4c 01 91 01 41 00 01 00");
    const Bytes b = hex("4c 01 91 01 42 00 01 00");
    EXPECT_EQ(toHex(buildMultipleService({a, b})),
              "0a 02 20 02 24 01 02 00 06 00 0e 00 " + toHex(a) + " " + toHex(b));

    const auto replies = parseMultipleServiceReply(hex("02 00 06 00 0c 00 cc 00 00 00 c4 00 cc 00 04 01 00 00"));
    ASSERT_TRUE(replies);
    ASSERT_EQ(replies->size(), 2u);
    EXPECT_EQ(toHex((*replies)[0]), "cc 00 00 00 c4 00");
    EXPECT_EQ(toHex((*replies)[1]), "cc 00 04 01 00 00");
    // Offsets pointing into the offset table or past the end are refused.
    EXPECT_FALSE(parseMultipleServiceReply(hex("02 00 02 00 0c 00 cc 00 00 00")));
    EXPECT_FALSE(parseMultipleServiceReply(hex("01 00 09 00 cc")));
    EXPECT_FALSE(parseMultipleServiceReply(hex("05 00")));
}

TEST(CipMessagesTest, RouterRepliesCarryStatusAndData) {
    const auto ok = parseRouterReply(hex("cc 00 00 00 c4 00 2a 00 00 00"));
    ASSERT_TRUE(ok.ok);
    EXPECT_EQ(ok.service, 0x4C);
    EXPECT_EQ(ok.generalStatus, 0);
    EXPECT_EQ(toHex(ok.data), "c4 00 2a 00 00 00");

    const auto refused = parseRouterReply(hex("cd 00 ff 01 07 21"));
    ASSERT_TRUE(refused.ok);
    EXPECT_EQ(refused.generalStatus, 0xFF);
    EXPECT_EQ(refused.extendedStatus, 0x2107);
    EXPECT_EQ(statusFromGeneral(refused.generalStatus, refused.extendedStatus), kCipErrTypeMismatch);
    EXPECT_EQ(statusFromGeneral(0x04, 0), kCipErrNotFound);

    EXPECT_FALSE(parseRouterReply(hex("4c 00 00 00")).ok);     // a request, not a reply
    EXPECT_FALSE(parseRouterReply(hex("cc 00 ff 02 07 21")).ok);  // extended status cut short
}

TEST(CipMessagesTest, SymbolListingsAndTemplateAttributesParse) {
    std::vector<SymbolEntry> entries;
    ASSERT_TRUE(parseSymbolList(hex("07 00 00 00 03 00 41 72 72 c4 20 04 00 0a 00 00 00 00 00 00 00 00 00 00 00"), entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].instance, 7u);
    EXPECT_EQ(entries[0].name, "Arr");
    EXPECT_EQ(entries[0].type, 0x20C4);
    EXPECT_EQ(entries[0].elementSize, 4);
    EXPECT_EQ(entries[0].dims[0], 10u);
    EXPECT_FALSE(parseSymbolList(hex("07 00 00 00 09 00 41 72 72"), entries));

    const auto layout = parseTemplateAttributes(
        hex("04 00 04 00 00 00 1e 00 00 00 05 00 00 00 68 00 00 00 02 00 00 00 07 00 01 00 00 00 1d 6a"));
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->definitionWords, 30u);
    EXPECT_EQ(layout->structureSize, 104u);
    EXPECT_EQ(layout->memberCount, 7);
    EXPECT_EQ(layout->handle, 0x6a1d);
    // An attribute the controller could not give leaves the layout unknown.
    EXPECT_FALSE(parseTemplateAttributes(hex("01 00 04 00 14 00")));
}

TEST(CipMessagesTest, ForwardOpenNamesTheRouteAndConnectionSize) {
    ForwardOpenRequest request;
    request.large = false;
    request.toConnectionId = 0x01020304;
    request.serial = 0x0A0B;
    request.originatorSerial = 0x11121314;
    request.connectionSize = 504;
    request.route = hex("01 00");
    const Bytes open = buildForwardOpen(request);
    EXPECT_EQ(toHex(Bytes(open.begin(), open.begin() + 6)), "54 02 20 06 24 01");
    EXPECT_EQ(toHex(Bytes(open.end() - 7, open.end())), "03 01 00 20 02 24 01");
    // O->T parameters: point to point, variable, 504 bytes.
    EXPECT_EQ(toHex(Bytes(open.begin() + 6 + 26, open.begin() + 6 + 28)), "f8 43");

    const auto reply = parseForwardOpenReply(hex("78 56 34 12 04 03 02 01 0b 0a"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->otConnectionId, 0x12345678u);
    EXPECT_FALSE(parseForwardOpenReply(hex("01 02")));

    EXPECT_EQ(toHex(buildUnconnectedSend(hex("4c 01 91 01 41 00 01"), hex("01 00"))),
              "52 02 20 06 24 01 0a 0e 07 00 4c 01 91 01 41 00 01 00 01 00 01 00");
}

}  // namespace
}  // namespace arvane::drivers::cip
