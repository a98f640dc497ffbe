// The three searches' wire codecs, fed byte for byte.

#include <gtest/gtest.h>

#include "drivers/discovery/BacnetDiscovery.h"
#include "drivers/discovery/EtherNetIpDiscovery.h"
#include "drivers/discovery/ModbusScan.h"

namespace arvane::drivers::discovery {
namespace {

using Bytes = std::vector<std::uint8_t>;

// EtherNet/IP sends its integers low byte first: 166 goes out as A6 00.
void le16(Bytes& b, unsigned v) {
    b.push_back(v & 0xFF);
    b.push_back((v >> 8) & 0xFF);
}
void le32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}

// What a test may vary in an identity item. The defaults describe a controller (device type 14),
// so each case sets only the field it is about.
struct Identity {
    std::uint16_t deviceType = 14;
    std::uint32_t serial = 0x01020304;
    std::string name = "1756-L83E/B";
    std::uint32_t socketAddress = 0xC0A8010A;  // 192.168.1.10
    int lengthAdjust = 0;                     // added to the item length
};

// Lays out the item in wire order. The fixed part puts the name length at offset 32, the name
// follows it, and one state byte ends the item. The default 11-character name therefore gives 45
// bytes, and the malformed cases below rely on these offsets.
Bytes identityItem(const Identity& id) {
    Bytes item;
    le16(item, 1);  // protocol version
    // The embedded socket address is high byte first, unlike the rest of the item: family 2, then
    // port 0xAF12, which is 44818. The address loop below follows the same order.
    item.insert(item.end(), {0x00, 0x02, 0xAF, 0x12});
    for (int i = 3; i >= 0; --i) item.push_back((id.socketAddress >> (8 * i)) & 0xFF);
    // Eight padding bytes complete the 16-byte socket address.
    item.insert(item.end(), 8, 0);
    le16(item, 1);  // vendor
    le16(item, id.deviceType);
    le16(item, 166);  // product code
    // Major and minor revision are one byte each; the device record later shows them as "20.11".
    item.push_back(20);
    item.push_back(11);
    le16(item, 0x3060);
    le32(item, id.serial);
    // A single length byte precedes the name, so a test name must stay below 256 characters.
    item.push_back(static_cast<std::uint8_t>(id.name.size()));
    item.insert(item.end(), id.name.begin(), id.name.end());
    item.push_back(3);  // state
    return item;
}

// Wraps items in the 24-byte encapsulation header. With -1 the item count and the data length are
// the true ones; any other value is written as given, so a test can make the header disagree with
// the bytes that follow.
Bytes listIdentityReply(const std::vector<std::pair<unsigned, Bytes>>& items, std::uint32_t status = 0,
                        unsigned command = 0x63, int itemCount = -1, int lengthOverride = -1) {
    Bytes data;
    le16(data, itemCount < 0 ? static_cast<unsigned>(items.size()) : static_cast<unsigned>(itemCount));
    for (const auto& [type, payload] : items) {
        le16(data, type);
        le16(data, static_cast<unsigned>(payload.size()));
        data.insert(data.end(), payload.begin(), payload.end());
    }
    Bytes frame;
    le16(frame, command);
    le16(frame, lengthOverride < 0 ? static_cast<unsigned>(data.size()) : static_cast<unsigned>(lengthOverride));
    le32(frame, 0);
    le32(frame, status);
    // Completes the header with the 8-byte sender context and the 4-byte options, all zero.
    frame.insert(frame.end(), 12, 0);
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

// List Identity carries no data, so apart from the command byte 0x63 the 24 bytes are zero, the
// length field among them.
TEST(ListIdentity, RequestIsTheBareHeader) {
    Bytes expected(24, 0);
    expected[0] = 0x63;
    EXPECT_EQ(buildListIdentityRequest(), expected);
}

TEST(ListIdentity, DecodesTheIdentityItem) {
    const auto info = decodeListIdentity(listIdentityReply({{0x0C, identityItem({})}}));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->vendorId, 1);
    EXPECT_EQ(info->deviceType, 14);
    EXPECT_EQ(info->productCode, 166);
    EXPECT_EQ(info->revisionMajor, 20);
    EXPECT_EQ(info->revisionMinor, 11);
    EXPECT_EQ(info->status, 0x3060);
    EXPECT_EQ(info->serialNumber, 0x01020304u);
    EXPECT_EQ(info->productName, "1756-L83E/B");
    EXPECT_EQ(info->socketAddress, "192.168.1.10");

    // An item of another type may come first; the decoder has to step over its 3 bytes to reach
    // the identity item.
    const auto second = decodeListIdentity(listIdentityReply({{0x86, Bytes{1, 2, 3}}, {0x0C, identityItem({})}}));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->productName, "1756-L83E/B");
    Identity noSocket;
    noSocket.socketAddress = 0;
    EXPECT_EQ(decodeListIdentity(listIdentityReply({{0x0C, identityItem(noSocket)}}))->socketAddress, "");
}

// Each case spoils one reply in its own way, and the decoder must answer with an empty optional
// instead of reading past the bytes it was given.
TEST(ListIdentity, DropsMalformedReplies) {
    auto shortItem = identityItem({});
    // Cuts the item just behind its name length byte, which still announces 11 characters.
    shortItem.resize(33);
    auto nameRunsPast = identityItem({});
    // Offset 32 is the name length. It now claims 60 characters where only the 11 of the name and
    // the state byte follow.
    nameRunsPast[32] = 60;
    std::vector<std::pair<unsigned, Bytes>> seventeen(17, {0x86, Bytes{}});
    const std::pair<const char*, Bytes> cases[] = {
        {"status", listIdentityReply({{0x0C, identityItem({})}}, 1)},
        {"command", listIdentityReply({{0x0C, identityItem({})}}, 0, 0x64)},
        {"no items", listIdentityReply({}, 0, 0x63, 0, 6)},
        {"17 items", listIdentityReply(seventeen)},
        {"length 5", listIdentityReply({{0x0C, identityItem({})}}, 0, 0x63, -1, 5)},
        {"length past datagram", listIdentityReply({{0x0C, identityItem({})}}, 0, 0x63, -1, 500)},
        {"item of 33", listIdentityReply({{0x0C, shortItem}})},
        {"name past item", listIdentityReply({{0x0C, nameRunsPast}})},
        {"no identity item", listIdentityReply({{0x86, Bytes{1}}})},
        {"empty", Bytes{}},
    };
    // The label is printed on failure, because the loop would otherwise not show which case was
    // decoded.
    for (const auto& [what, bytes] : cases) EXPECT_FALSE(decodeListIdentity(bytes)) << what;
}

// Makes a transport that ignores what is sent and returns the given replies at once. The replies
// are copied into the function, but calls is kept as a pointer, so the counter must outlive it.
// The extra port is reported as bound to keep the BACnet search from warning about it.
UdpBroadcastFn replying(std::vector<UdpReply> replies, int* calls = nullptr) {
    return [replies, calls](const std::vector<std::string>&, std::uint16_t, const Bytes&, std::chrono::milliseconds,
                            std::uint16_t) {
        if (calls) ++*calls;
        UdpCollection c;
        c.replies = replies;
        c.extraPortBound = true;
        return c;
    };
}

TEST(ListIdentity, DevicesFromReplies) {
    struct Case {
        std::string name;
        std::uint16_t deviceType;
        const char* plcType;  // null: no member
        std::string suggested;
    };
    // For device type 14 the catalogue number chooses the driver's plcType: 1756 gives
    // controllogix, 1769 and 5069 compactlogix, 2080 micro800. Type 12 gets no plcType. The last
    // name has no character fit for a suggested name, so the fixed fallback is used.
    const Case cases[] = {{"1756-L83E", 14, "controllogix", "1756-L83E"},
                          {"1769-L33ER", 14, "compactlogix", "1769-L33ER"},
                          {"5069-L320ER", 14, "compactlogix", "5069-L320ER"},
                          {"2080-LC30", 14, "micro800", "2080-LC30"},
                          {"1734-AENT", 12, nullptr, "1734-AENT"},
                          {" .;", 12, nullptr, "EtherNetIP"}};
    for (const auto& c : cases) {
        Identity id;
        id.name = c.name;
        id.deviceType = c.deviceType;
        const auto devices =
            discoverEtherNetIp({"10.0.0.255"}, 44818, std::chrono::milliseconds(1),
                               replying({{"10.0.0.7", 44818, listIdentityReply({{0x0C, identityItem(id)}})}}));
        ASSERT_EQ(devices.size(), 1u) << c.name;
        const auto& d = devices[0];
        EXPECT_EQ(d.suggestedName, c.suggested);
        EXPECT_EQ(d.endpoint, "10.0.0.7");
        EXPECT_EQ(d.device["driver"], "ab-eip");
        EXPECT_EQ(d.device["protocol"], "EtherNet/IP");
        EXPECT_EQ(d.device.contains("plcType"), c.plcType != nullptr) << c.name;
        // The member is read only where one is expected, since operator[] on a const json needs
        // the key to be present.
        if (c.plcType) {
            EXPECT_EQ(d.device["plcType"], c.plcType);
        }
        // A device that isn't a controller is still listed, but not recommended, and the note says
        // why.
        EXPECT_EQ(d.recommended, c.deviceType == 14);
        EXPECT_EQ(d.note, c.deviceType == 14 ? "" : "Not a controller. The Allen-Bradley driver reads controller tags.");
        EXPECT_EQ(d.identity["revision"], "20.11");
        EXPECT_EQ(d.identity["vendorName"], "Rockwell Automation/Allen-Bradley");
    }
}

TEST(ListIdentity, OneDevicePerAddressAndSerialInAddressOrder) {
    Identity a, b;
    b.serial = 99;
    const auto reply = [](const char* host, const Identity& id) {
        return UdpReply{host, 44818, listIdentityReply({{0x0C, identityItem(id)}})};
    };
    std::vector<std::string> warnings;
    const auto devices = discoverEtherNetIp(
        {"10.0.0.255"}, 44818, std::chrono::milliseconds(1),
        replying({reply("10.0.0.20", a), reply("10.0.0.20", a), reply("10.0.0.20", b), reply("10.0.0.3", a)}),
        &warnings);
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].address, "10.0.0.3");
    EXPECT_EQ(devices[1].address, "10.0.0.20");
    EXPECT_TRUE(warnings.empty());
    int calls = 0;
    // Without a target the transport isn't called at all, which the counter confirms; a missing
    // transport gives an empty list too.
    EXPECT_TRUE(discoverEtherNetIp({}, 44818, std::chrono::milliseconds(1), replying({}, &calls)).empty());
    EXPECT_TRUE(discoverEtherNetIp({"10.0.0.255"}, 44818, std::chrono::milliseconds(1), nullptr).empty());
    EXPECT_EQ(calls, 0);
}

TEST(ListIdentity, MoreThan256DevicesAreCutAndSaidSo) {
    std::vector<UdpReply> replies;
    for (std::uint32_t i = 0; i < 300; ++i) {
        Identity id;
        // Address and serial both differ per reply, so none of the 300 is dropped as a duplicate
        // and only the limit shortens the list.
        id.serial = i;
        replies.push_back({formatIpv4(0x0A000000u + i), 44818, listIdentityReply({{0x0C, identityItem(id)}})});
    }
    std::vector<std::string> warnings;
    const auto devices =
        discoverEtherNetIp({"10.0.0.255"}, 44818, std::chrono::milliseconds(1), replying(replies), &warnings);
    EXPECT_EQ(devices.size(), 256u);
    EXPECT_EQ(devices.back().address, formatIpv4(0x0A000000u + 255));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("256"), std::string::npos);
}

// Builds an I-Am whose link function and network control byte can be changed, so a test can turn a
// valid frame into one that must be ignored. The defaults give an ordinary broadcast answer of 20
// bytes.
Bytes iAm(std::uint32_t instance, std::uint8_t bvlcFunction = 0x0B, std::uint8_t npduControl = 0x00) {
    Bytes apdu{0x10, 0x00, 0xC4};
    const std::uint32_t oid = (8u << 22) | instance;
    for (int i = 3; i >= 0; --i) apdu.push_back((oid >> (8 * i)) & 0xFF);
    apdu.insert(apdu.end(), {0x22, 0x05, 0xC4, 0x91, 0x00, 0x21, 0x0F});  // max APDU 1476, no segmentation, vendor 15
    Bytes npdu{0x01, npduControl};
    npdu.insert(npdu.end(), apdu.begin(), apdu.end());
    Bytes frame{0x81, bvlcFunction, 0, 0};
    frame.insert(frame.end(), npdu.begin(), npdu.end());
    // The length covers the 4 header bytes too, so it is written after the frame is complete: 20
    // bytes become 00 14.
    frame[2] = static_cast<std::uint8_t>(frame.size() >> 8);
    frame[3] = static_cast<std::uint8_t>(frame.size() & 0xFF);
    return frame;
}

TEST(WhoIs, FrameAndIAmRecord) {
    EXPECT_EQ(buildWhoIsFrame(), (Bytes{0x81, 0x0B, 0x00, 0x08, 0x01, 0x00, 0x10, 0x08}));
    // 4194303 is the largest instance, all 22 low bits set, which shows that the object type isn't
    // mixed into it. The port is the one the reply came from, 47809, and not the standard 47808.
    const auto device = decodeIAm({"10.0.0.9", 47809, iAm(4194303)});
    ASSERT_TRUE(device);
    EXPECT_EQ(device->suggestedName, "BACnet_4194303");
    EXPECT_EQ(device->port, 47809);
    EXPECT_EQ(device->device["port"], 47809);
    EXPECT_EQ(device->device["driver"], "bacnet-ip");
    EXPECT_EQ(device->endpoint, "10.0.0.9");
    EXPECT_EQ(device->identity["vendorId"], 15);
    EXPECT_EQ(device->identity["maxApduLength"], 1476);
    // Function 0x0A is a unicast answer and is accepted just like the broadcast 0x0B.
    EXPECT_TRUE(decodeIAm({"10.0.0.9", 47808, iAm(7, 0x0A)}));

    auto tooLong = iAm(1);
    // Padding with zeros leaves the I-Am at the front intact, so the datagram is ignored for its
    // size and not for its content.
    tooLong.resize(1501);
    // Function 0x04 marks a frame forwarded by another node, and control bit 0x80 marks a network
    // layer message, which carries no I-Am service. Three bytes don't even fill the link header.
    const std::pair<const char*, Bytes> ignored[] = {{"forwarded", iAm(1, 0x04)},
                                                     {"network message", iAm(1, 0x0B, 0x80)},
                                                     {"1501 bytes", tooLong},
                                                     {"3 bytes", Bytes{0x81, 0x0B, 0x00}}};
    for (const auto& [what, bytes] : ignored) EXPECT_FALSE(decodeIAm({"10.0.0.9", 47808, bytes})) << what;
}

TEST(WhoIs, DuplicatesDroppedAndSortedAsText) {
    std::vector<std::string> warnings;
    const auto devices = scanBacnet({"10.0.0.255"}, 47808, std::chrono::milliseconds(1),
                                    replying({{"10.0.0.9", 47808, iAm(1)},
                                              {"10.0.0.9", 47808, iAm(1)},
                                              {"10.0.0.9", 47808, iAm(2)},
                                              {"10.0.0.10", 47808, iAm(3)}}),
                                    &warnings);
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].address, "10.0.0.10");
    EXPECT_EQ(devices[1].address, "10.0.0.9");
    EXPECT_TRUE(warnings.empty());
}

// Behind the six leading bytes comes the object count, then for each object its id, length and
// text. Ids 0, 1 and 2 are vendor, product code and revision, and the id is also the index in the
// result.
TEST(ModbusIdentification, ObjectsToTexts) {
    const auto texts = parseDeviceIdentification(
        {0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 3, 0x00, 4, 'A', 'c', 'm', 'e', 0x01, 2, 'P', '1', 0x02, 3, '1', '.', '0'});
    ASSERT_TRUE(texts);
    EXPECT_EQ((*texts)[0], "Acme");
    EXPECT_EQ((*texts)[1], "P1");
    EXPECT_EQ((*texts)[2], "1.0");
    // Object 3 has no place among the three texts, yet it carries one character. The answer is
    // accepted with all three blank, while the single object of length 0 below is refused.
    const auto onlyThird = parseDeviceIdentification({0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 1, 0x03, 1, 'x'});
    ASSERT_TRUE(onlyThird);
    EXPECT_EQ(*onlyThird, (DeviceIdentificationTexts{"", "", ""}));
    // In the first case the second object announces 5 bytes and only 1 is left. In the last, 0xAB
    // is function 0x2B with the exception bit 0x80 set.
    const std::pair<const char*, Bytes> refused[] = {
        {"cut short", {0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 2, 0x00, 1, 'A', 0x01, 5, 'x'}},
        {"no objects", {0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 0}},
        {"33 objects", {0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 33}},
        {"empty texts", {0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 1, 0x00, 0}},
        {"exception", {0xAB, 0x01}},
    };
    for (const auto& [what, pdu] : refused) EXPECT_FALSE(parseDeviceIdentification(pdu)) << what;
    // The length field says 5: the unit id and the four request bytes after it. The six bytes up
    // to and including the length itself are not counted.
    EXPECT_EQ(buildReadDeviceIdRequest(1, 1), (Bytes{0, 1, 0, 0, 0, 5, 1, 0x2B, 0x0E, 0x01, 0x00}));
}

}  // namespace
}  // namespace arvane::drivers::discovery
