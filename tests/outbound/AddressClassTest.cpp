/*
 * Checks how address text becomes a parsed address, how that address is sorted into a class such
 * as loopback or private, and how it is tested against a CIDR range. Classification and
 * containment both start from the parser's result, so the parser's strictness decides what can
 * reach them. IPv4 addresses carried inside IPv6 ones are a recurring theme: they are classified
 * by the inner address, but a range of IPv4 form does not contain them.
 */
#include <gtest/gtest.h>

#include "outbound/IpAddress.h"

namespace arvane::outbound {
namespace {

// Parsing tolerates surrounding spaces, brackets and capitals and nothing looser; printing then
// gives one fixed spelling, so equal addresses have equal text.
TEST(IpAddress, ParsesStrictlyAndPrintsCanonically) {
    struct Case {
        const char* text;
        const char* printed;  // nullptr: refused
    };
    const Case cases[] = {
        {"1.2.3.4", "1.2.3.4"},
        {" [2001:DB8::1] ", "2001:db8::1"},
        {"::ffff:10.0.0.1", "::ffff:a00:1"},
        {"::1.2.3.4", "::102:304"},
        {"::", "::"},
        {"fe80::1", "fe80::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"1:0:2:0:3:0:4:0", "1:0:2:0:3:0:4:0"},
        {"1.2.3", nullptr},
        {"1.2.3.4.", nullptr},
        {"01.2.3.4", nullptr},
        {"1.2.3.256", nullptr},
        {"1..2.3", nullptr},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"1:2:3:4:5:6:7:8::", nullptr},
        {"1.2.3.4::", nullptr},
        {"fe80::1%eth0", nullptr},
        {":::", nullptr},
        {"1::2::3", nullptr},
        {"0000:0000:0000:0000:0000:0000:0000:0000:00", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parseIpAddress(c.text);
        if (c.printed == nullptr) {
            EXPECT_FALSE(parsed);
        } else {
            ASSERT_TRUE(parsed);
            EXPECT_EQ(formatIpAddress(*parsed), c.printed);
        }
    }
    // One character more than the 45 that the longest textual IPv6 form needs.
    EXPECT_FALSE(parseIpAddress(std::string(46, '1')));
}

TEST(IpAddress, ClassifiesEveryRangeIncludingEmbeddedIpv4Forms) {
    const std::pair<const char*, AddressClass> cases[] = {
        {"8.8.8.8", AddressClass::Public},
        {"0.0.0.0", AddressClass::Unspecified},
        {"127.0.0.1", AddressClass::Loopback},
        {"169.254.169.254", AddressClass::CloudMetadata},
        {"168.63.129.16", AddressClass::CloudMetadata},
        {"100.100.100.200", AddressClass::CloudMetadata},
        {"169.254.1.1", AddressClass::LinkLocal},
        {"224.0.0.1", AddressClass::Multicast},
        {"255.255.255.255", AddressClass::Reserved},
        {"192.168.1.10", AddressClass::Private},
        {"100.64.0.1", AddressClass::Private},
        {"198.18.0.1", AddressClass::Private},
        {"203.0.113.5", AddressClass::Reserved},
        {"fd00:ec2::254", AddressClass::CloudMetadata},
        {"[fd00:ec2::254]", AddressClass::CloudMetadata},
        {"::ffff:169.254.169.254", AddressClass::CloudMetadata},
        {"2002:a9fe:a9fe::", AddressClass::CloudMetadata},
        {"2002:0808:0808::", AddressClass::Public},
        {"64:ff9b::a00:1", AddressClass::Private},
        {"::10.0.0.1", AddressClass::Private},
        {"::2", AddressClass::Unspecified},
        {"::1", AddressClass::Loopback},
        {"::", AddressClass::Unspecified},
        {"fe80::1", AddressClass::LinkLocal},
        {"fec0::1", AddressClass::Private},
        {"fd12::1", AddressClass::Private},
        {"ff02::1", AddressClass::Multicast},
        {"2001:db8::1", AddressClass::Reserved},
        {"100::", AddressClass::Reserved},
        {"100:0:0:1::", AddressClass::Public},
        {"2606:4700::1111", AddressClass::Public},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const auto address = parseIpAddress(text);
        ASSERT_TRUE(address);
        // Comparing names makes a failure print words instead of enumeration numbers.
        EXPECT_EQ(addressClassName(classifyAddress(*address)), addressClassName(expected));
    }
}

TEST(Cidr, ParsesWithExactErrorTextsAndTestsContainment) {
    const std::pair<const char*, const char*> refused[] = {
        {"10.0.0.0/", "'10.0.0.0/' has a bad prefix length"},
        {"10.0.0.0/1234", "'10.0.0.0/1234' has a bad prefix length"},
        {"10.0.0.0/33", "'10.0.0.0/33' has a prefix longer than the address"},
        {"::1/129", "'::1/129' has a prefix longer than the address"},
        {"10.0.0.1/24", "'10.0.0.1/24' has host bits set; did you mean 10.0.0.0/24?"},
        {"10.1.2.3/8", "'10.1.2.3/8' has host bits set; did you mean 10.0.0.0/8?"},
        {"host/8", "'host/8' is not a valid CIDR"},
    };
    for (const auto& [text, message] : refused) {
        std::string error;
        EXPECT_FALSE(parseCidr(text, &error)) << text;
        EXPECT_EQ(error, message);
    }
    std::string untouched = "unchanged";
    // Text without a slash is refused without an error message, so a caller can tell a host name
    // from a range that was written wrongly.
    EXPECT_FALSE(parseCidr("erp.plant.local", &untouched));
    EXPECT_EQ(untouched, "unchanged");

    // A leading zero in the prefix and a trailing space are accepted here and vanish when the
    // range is printed.
    const auto wide = parseCidr("10.0.0.0/08 ");
    ASSERT_TRUE(wide);
    EXPECT_EQ(formatCidr(*wide), "10.0.0.0/8");
    // A prefix covering the whole address prints as the bare address.
    EXPECT_EQ(formatCidr(*parseCidr("10.0.0.5/32")), "10.0.0.5");
    EXPECT_EQ(formatCidr(*parseCidr("2001:db8::/32")), "2001:db8::/32");
    EXPECT_TRUE(cidrContains(*wide, *parseIpAddress("10.255.0.1")));
    EXPECT_FALSE(cidrContains(*wide, *parseIpAddress("11.0.0.1")));
    // With 12 bits, the upper half of the second byte is fixed at 0001. 31 is 00011111 and belongs
    // to the range; 32 is 00100000 and does not.
    EXPECT_TRUE(cidrContains(*parseCidr("172.16.0.0/12"), *parseIpAddress("172.31.255.255")));
    EXPECT_FALSE(cidrContains(*parseCidr("172.16.0.0/12"), *parseIpAddress("172.32.0.0")));

    const auto allV4 = parseCidr("0.0.0.0/0");
    ASSERT_TRUE(allV4);
    EXPECT_TRUE(cidrContains(*allV4, *parseIpAddress("203.0.113.9")));
    // The mapped form is a 16-byte address, so even the range covering all of IPv4 does not
    // include it. A caller that wants it matched has to unwrap it first.
    EXPECT_FALSE(cidrContains(*allV4, *parseIpAddress("::ffff:10.0.0.1")));
    EXPECT_TRUE(cidrContains(*parseCidr("::/0"), *parseIpAddress("2001:db8::1")));
}

}  // namespace
}  // namespace arvane::outbound
