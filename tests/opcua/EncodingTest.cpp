// Binary encoding of the built-in types and service messages, checked
// against byte vectors worked out by hand from the encoding rules.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "opcua/Binary.h"
#include "opcua/Services.h"
#include "opcua/StatusCodes.h"

namespace {

using namespace arvane::opcua;

// Encodes built-in OPC UA types and service messages, compares them with hand-written bytes, and
// decodes them again to compare with the original. Variants do much of the work, as the type byte
// in front of the value lets one decode call handle scalars, arrays and nested types. Input that
// lies about lengths, flags or nesting must end in a DecodeError. hexBytes() reads the vectors and
// skips anything that is not a hex digit, so spaces can group the bytes by field.
Bytes hexBytes(std::string_view text) {
    Bytes out;
    int nibble = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

struct NodeIdCase {
    const char* text;
    const char* bytes;
};

TEST(OpcUaEncoding, NodeIdUsesTheShortestEncodingAndReadsBack) {
    // The first byte names the form. Namespace 0 with an id up to 255 fits two bytes (i=85); i=256
    // needs the four-byte form. Namespace 300 does not fit that form's single namespace byte, so
    // the full one is used, with 300 as 2C 01 and 70000 as 70 11 01 00. In a GUID the first three
    // groups travel low byte first and the last eight bytes in written order.
    const NodeIdCase cases[] = {
        {"i=85", "00 55"},
        {"ns=5;i=1025", "01 05 01 04"},
        {"ns=300;i=70000", "02 2C 01 70 11 01 00"},
        {"i=256", "01 00 00 01"},
        {"ns=1;s=Hot", "03 01 00 03 00 00 00 48 6F 74"},
        {"ns=2;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63", "04 02 00 91 2B 96 72 75 FA E6 4A 8D 28 B4 04 DC 7D AF 63"},
        {"ns=1;b=AQID", "05 01 00 03 00 00 00 01 02 03"},
    };
    for (const auto& c : cases) {
        const auto id = NodeId::parse(c.text);
        ASSERT_TRUE(id) << c.text;
        EXPECT_EQ(encode(*id), hexBytes(c.bytes)) << c.text;
        EXPECT_EQ(decode<NodeId>(hexBytes(c.bytes)), *id) << c.text;
        EXPECT_EQ(id->toString(), c.text);
    }
    for (const char* bad : {"", "x=1", "ns=;i=1", "ns=70000;i=1", "i=", "i=12a", "ns=1", "g=1234"})
        EXPECT_FALSE(NodeId::parse(bad)) << bad;
}

TEST(OpcUaEncoding, ExpandedNodeIdCarriesUriAndServerIndex) {
    ExpandedNodeId e{NodeId(0, std::uint32_t{85}), "urn:x", 2};
    // C0 is 0x80 for the URI plus 0x40 for the server index, set on top of the short two-byte form
    // 00.
    EXPECT_EQ(encode(e), hexBytes("C0 55 05 00 00 00 75 72 6E 3A 78 02 00 00 00"));
    EXPECT_EQ(decode<ExpandedNodeId>(encode(e)), e);
    // A plain NodeId field refuses the expanded flags.
    EXPECT_THROW(decode<NodeId>(hexBytes("80 55 01 00 00 00 41")), DecodeError);
}

TEST(OpcUaEncoding, BuiltinScalarsHaveTheirWireForm) {
    EXPECT_EQ(encode(Variant(true)), hexBytes("01 01"));
    EXPECT_EQ(encode(Variant(std::int8_t{-2})), hexBytes("02 FE"));
    EXPECT_EQ(encode(Variant(std::uint16_t{0x1234})), hexBytes("05 34 12"));
    EXPECT_EQ(encode(Variant(std::int32_t{-1})), hexBytes("06 FF FF FF FF"));
    EXPECT_EQ(encode(Variant(std::uint64_t{1})), hexBytes("09 01 00 00 00 00 00 00 00"));
    EXPECT_EQ(encode(Variant(1.0f)), hexBytes("0A 00 00 80 3F"));
    EXPECT_EQ(encode(Variant(-2.0)), hexBytes("0B 00 00 00 00 00 00 00 C0"));
    EXPECT_EQ(encode(Variant(std::string("ab"))), hexBytes("0C 02 00 00 00 61 62"));
    EXPECT_EQ(encode(Variant(std::string())), hexBytes("0C FF FF FF FF"));  // empty travels as null
    EXPECT_EQ(encode(Variant(DateTime{0x0102030405060708})), hexBytes("0D 08 07 06 05 04 03 02 01"));
    EXPECT_EQ(encode(Variant(ByteString{{9, 8}})), hexBytes("0F 02 00 00 00 09 08"));
    EXPECT_EQ(encode(Variant(StatusCode{0x80340000})), hexBytes("13 00 00 34 80"));
    EXPECT_EQ(encode(Variant(QualifiedName{3, "q"})), hexBytes("14 03 00 01 00 00 00 71"));
    EXPECT_EQ(encode(Variant(LocalizedText{"en", "hi"})), hexBytes("15 03 02 00 00 00 65 6E 02 00 00 00 68 69"));
    // The mask byte shrinks from 03 to 02: the empty locale is left out, not sent as a null
    // string.
    EXPECT_EQ(encode(Variant(LocalizedText{"", "hi"})), hexBytes("15 02 02 00 00 00 68 69"));
    EXPECT_EQ(encode(Variant()), hexBytes("00"));
    // Ticks are 100 ns steps since 1601; this is the distance to the Unix epoch, 11644473600
    // seconds times ten million.
    EXPECT_EQ(DateTime::fromUnixMs(0).ticks, 116444736000000000LL);
}

TEST(OpcUaEncoding, EveryBuiltinTypeRoundTripsThroughAVariant) {
    // Variants, data values and diagnostic infos can nest, so a Variant holds them through shared
    // pointers.
    auto inner = std::make_shared<Variant>(std::int32_t{7});
    auto dv = std::make_shared<DataValue>();
    dv->value = Variant(std::string("x"));
    dv->status = StatusCode{0x40000000};
    auto di = std::make_shared<DiagnosticInfo>();
    di->symbolicId = 1;
    di->additionalInfo = "more";
    di->innerDiagnosticInfo = std::make_shared<DiagnosticInfo>();
    di->innerDiagnosticInfo->locale = 4;
    ExtensionObject eo;
    eo.typeId = NodeId::numeric(ids::ReadRequest);
    eo.encoding = ExtensionObject::Encoding::Binary;
    eo.body = {1, 2, 3};
    const Variant values[] = {
        Variant(false), Variant(std::int8_t{-128}), Variant(std::uint8_t{255}), Variant(std::int16_t{-32768}),
        Variant(std::uint16_t{65535}), Variant(std::numeric_limits<std::int32_t>::min()),
        Variant(std::numeric_limits<std::uint32_t>::max()), Variant(std::numeric_limits<std::int64_t>::min()),
        Variant(std::numeric_limits<std::uint64_t>::max()), Variant(3.5f), Variant(-1e300),
        Variant(std::string("\xC3\xA9t\xC3\xA9")), Variant(DateTime::fromUnixMs(1700000000123)),
        Variant(Guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}), Variant(ByteString{{0, 255}}),
        Variant(XmlElement{"<a/>"}), Variant(NodeId(7, std::string("n"))),
        Variant(ExpandedNodeId{NodeId(0, std::uint32_t{1}), "urn:y", 0}), Variant(StatusCode{0x80AB0000}),
        Variant(QualifiedName{1, "name"}), Variant(LocalizedText{"de", "Text"}), Variant(eo), Variant(dv),
        Variant(inner), Variant(di),
        Variant::arrayOf(std::vector<std::int32_t>{1, 2, 3}),
        Variant::arrayOf(std::vector<std::string>{"a", "", "c"}),
        Variant::arrayOf(std::vector<double>{}),
    };
    for (const auto& v : values) {
        const auto bytes = encode(v);
        // Decoding makes new objects behind those pointers, so equality has to compare what they
        // point to.
        EXPECT_EQ(decode<Variant>(bytes), v) << builtinTypeName(v.type());
    }
    // NaN survives bit for bit.
    const auto nan = decode<Variant>(encode(Variant(std::numeric_limits<double>::quiet_NaN())));
    // NaN is unequal even to itself and would fail the comparison used in the loop above.
    EXPECT_TRUE(std::isnan(*nan.get<double>()));
}

TEST(OpcUaEncoding, MultiDimensionalArraysCarryTheirDimensions) {
    auto v = Variant::arrayOf(std::vector<std::int32_t>{1, 2, 3, 4, 5, 6});
    v.dimensions = {2, 3};
    const auto bytes = encode(v);
    // C6 is 0x80 for array, 0x40 for dimensions and type 6 for Int32. The six elements come as one
    // flat list, followed by the number of dimensions and the dimensions, whose product 2 * 3 must
    // match the element count.
    EXPECT_EQ(bytes, hexBytes("C6 06000000 01000000 02000000 03000000 04000000 05000000 06000000 "
                              "02000000 02000000 03000000"));
    EXPECT_EQ(decode<Variant>(bytes), v);
}

TEST(OpcUaEncoding, DataValueAndDiagnosticInfoFollowTheirMasks) {
    DataValue dv;
    dv.value = Variant(std::int32_t{5});
    dv.status = StatusCode{0x80000000};
    dv.sourceTimestamp = DateTime{1};
    dv.sourcePicoseconds = 2;
    dv.serverTimestamp = DateTime{3};
    // 1F sets five bits: value 01, status 02, source time 04, server time 08 and source
    // picoseconds 10. On the wire the picoseconds follow their own timestamp, not the order of the
    // bits.
    EXPECT_EQ(encode(dv), hexBytes("1F 06 05000000 00000080 0100000000000000 0200 0300000000000000"));
    EXPECT_EQ(decode<DataValue>(encode(dv)), dv);
    EXPECT_EQ(encode(DataValue{}), hexBytes("00"));

    // The expected mask 2C is 04 for the localized text, 08 for the locale and 20 for the inner
    // status. Text and locale are indexes into a string table, not strings.
    DiagnosticInfo di;
    di.localizedText = 2;
    di.locale = 1;
    di.innerStatusCode = StatusCode{0x80010000};
    // Locale goes before the localized text on the wire.
    EXPECT_EQ(encode(di), hexBytes("2C 01000000 02000000 00000180"));
    EXPECT_EQ(decode<DiagnosticInfo>(encode(di)), di);
}

struct HostileCase {
    const char* name;
    const char* bytes;
};

TEST(OpcUaEncoding, HostileInputIsRefusedWithoutCrashOrHugeAllocation) {
    // Claims are held against the bytes that remain: 0x7FFFFFFF characters with one byte left, or
    // 0x00100000 elements with four. A length of -1 stands for null, but -2 and -3 are refused. 46
    // sets the dimensions bit without the array bit, and the case before it gives two elements the
    // dimension 3.
    const HostileCase cases[] = {
        {"string longer than the message", "0C FF FF FF 7F 41"},
        {"negative string length", "0C FE FF FF FF"},
        {"array longer than the message", "86 00 00 10 00 01 00 00 00"},
        {"array above the element limit", "86 FF FF FF 7F"},
        {"negative array length", "86 FD FF FF FF"},
        {"unknown built-in type", "1F 00"},
        {"truncated double", "0B 00 00 00"},
        {"unknown NodeId encoding", "11 06 00"},
        {"dimensions not matching the length", "C6 02000000 01000000 02000000 01000000 03000000"},
        {"dimensions on a scalar", "46 01000000"},
        {"unknown ExtensionObject encoding", "16 00 00 03"},
        {"ExtensionObject body longer than the message", "16 00 00 01 FF FF 00 00"},
        {"null-typed array with elements", "80 02000000"},
    };
    for (const auto& c : cases) EXPECT_THROW(decode<Variant>(hexBytes(c.bytes)), DecodeError) << c.name;

    // Variant in Variant in Variant ... beyond the depth limit.
    Bytes deep;
    // 18 is the type byte for a Variant inside a Variant, so one input byte costs one level of
    // nesting; without a limit, a small message could exhaust the stack of a recursive decoder.
    for (int i = 0; i < 100; ++i) deep.push_back(0x18);
    deep.push_back(0x00);
    EXPECT_THROW(decode<Variant>(deep), DecodeError);
    Bytes shallow(10, 0x18);
    shallow.push_back(0x00);
    EXPECT_NO_THROW(decode<Variant>(shallow));

    // DiagnosticInfo chains are bounded the same way.
    Bytes chain(200, 0x40);
    // A mask of 40 says nothing but that another info follows; the 00 ends the chain.
    chain.push_back(0x00);
    EXPECT_THROW(decode<DiagnosticInfo>(chain), DecodeError);

    DecodeLimits tight;
    tight.maxStringLength = 3;
    // The limit counts bytes and is inclusive: four are refused, three accepted.
    EXPECT_THROW(decode<Variant>(hexBytes("0C 04000000 61626364"), tight), DecodeError);
    EXPECT_NO_THROW(decode<Variant>(hexBytes("0C 03000000 616263"), tight));
}

TEST(OpcUaEncoding, ServiceMessagesCarryTheirEncodingIdAndFieldsInOrder) {
    ReadRequest req;
    req.requestHeader.requestHandle = 7;
    req.requestHeader.timeoutHint = 1000;
    req.maxAge = 0;
    req.timestampsToReturn = TimestampsToReturn::Neither;
    req.nodesToRead.push_back({NodeId(0, std::uint32_t{2259}), AttributeId::Value, {}, {}});
    const auto bytes = encodeMessage(req);
    // Handle 7 and timeout 1000 (E8030000) can be found in the header, node 2259 as D3 08 and
    // attribute 13 (Value) as 0D. Each FFFFFFFF is a null string.
    EXPECT_EQ(bytes, hexBytes("01 00 77 02"  // ReadRequest encoding id i=631
                              "00 00 0000000000000000 07000000 00000000 FFFFFFFF E8030000 00 00 00"  // header
                              "0000000000000000 03000000"                                            // maxAge, Neither
                              "01000000 01 00 D3 08 0D000000 FFFFFFFF 0000 FFFFFFFF"));              // one ReadValueId
    EXPECT_EQ(peekMessageType(bytes), ids::ReadRequest);
    const auto back = decodeMessage<ReadRequest>(bytes);
    EXPECT_EQ(back.requestHeader.requestHandle, 7u);
    ASSERT_EQ(back.nodesToRead.size(), 1u);
    EXPECT_TRUE(back.nodesToRead[0].nodeId.isNumeric(2259));
    // The leading id names a ReadRequest, so decoding as another type is refused instead of
    // misreading the fields.
    EXPECT_THROW(decodeMessage<WriteRequest>(bytes), DecodeError);

    // A publish reply with a data change inside, as the server sends it.
    DataChangeNotification dc;
    dc.monitoredItems.push_back({42, DataValue{Variant(1.5), std::nullopt, DateTime{5}, {}, {}, {}}});
    PublishResponse pub;
    pub.subscriptionId = 3;
    pub.availableSequenceNumbers = {9};
    pub.notificationMessage.sequenceNumber = 9;
    // A notification can be of several kinds, so it travels wrapped in an ExtensionObject whose
    // type id tells the receiver which one it is.
    pub.notificationMessage.notificationData.push_back(toExtensionObject(dc));
    const auto decoded = decodeMessage<PublishResponse>(encodeMessage(pub));
    ASSERT_EQ(decoded.notificationMessage.notificationData.size(), 1u);
    const auto inner = fromExtensionObject<DataChangeNotification>(decoded.notificationMessage.notificationData[0]);
    ASSERT_TRUE(inner);
    ASSERT_EQ(inner->monitoredItems.size(), 1u);
    EXPECT_EQ(inner->monitoredItems[0].clientHandle, 42u);
    EXPECT_EQ(*inner->monitoredItems[0].value.value->get<double>(), 1.5);
    // Another type gives an empty result and no exception, so a receiver can try one kind after
    // another.
    EXPECT_FALSE(fromExtensionObject<StatusChangeNotification>(decoded.notificationMessage.notificationData[0]));
}

TEST(OpcUaEncoding, StatusCodesHaveNamesAndSeverity) {
    EXPECT_EQ(statusCodeName(status::BadTimeout), "BadTimeout");
    EXPECT_EQ(statusCodeName(StatusCode{0x800A0400}), "BadTimeout");  // info bits ignored
    EXPECT_EQ(statusCodeName(StatusCode{0x81230000}), "0x81230000");
    EXPECT_TRUE(status::Good.isGood());
    // The top two bits give the severity: 00 is good, 01 uncertain (0x4...) and 10 bad (0x8...).
    EXPECT_TRUE(StatusCode{0x40920000}.isUncertain());
    EXPECT_TRUE(status::BadNodeIdUnknown.isBad());
}

}  // namespace
