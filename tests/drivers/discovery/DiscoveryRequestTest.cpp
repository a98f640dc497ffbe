/*
 * Checks how a JSON discovery request is turned into a DiscoveryRequest or refused with a message,
 * and how addresses and device texts are converted. No network is used. parseDiscoveryRequest
 * returns a variant, and the two helpers each take one side of it: errorOf for the message,
 * requestOf for the parsed request. The tests go from defaults and address ranges through a table
 * of refusals to the address and text functions.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drivers/discovery/DiscoveryRequest.h"

namespace arvane::drivers::discovery {
namespace {

using nlohmann::json;

// Gives an empty string for an accepted body, so comparing with "" is how a test states that a
// request is valid.
std::string errorOf(const json& body) {
    const auto parsed = parseDiscoveryRequest(body);
    const auto* error = std::get_if<std::string>(&parsed);
    return error ? *error : std::string();
}

DiscoveryRequest requestOf(const json& body) {
    auto parsed = parseDiscoveryRequest(body);
    EXPECT_TRUE(std::holds_alternative<DiscoveryRequest>(parsed)) << errorOf(body);
    // EXPECT does not stop the function, so the variant is tested again: std::get on the wrong
    // alternative would throw. The default request returned instead lets the remaining checks run.
    return std::holds_alternative<DiscoveryRequest>(parsed) ? std::get<DiscoveryRequest>(parsed) : DiscoveryRequest{};
}

TEST(DiscoveryRequest, DefaultsAndOrderOfProtocols) {
    // In nlohmann's brace syntax a list made up of pairs that start with a string becomes an
    // object, while {"ab-eip"} becomes an array of one string.
    const auto one = requestOf(json{{"protocols", {"ab-eip"}}});
    EXPECT_EQ(one.protocols, std::vector<DiscoveryProtocol>{DiscoveryProtocol::AbEip});
    EXPECT_FALSE(one.cidr || one.range || one.broadcast);
    EXPECT_EQ(one.timeoutMs, 1500);
    EXPECT_EQ(one.ports.abEip, 44818);
    EXPECT_EQ(one.ports.bacnetIp, 47808);
    EXPECT_EQ(one.ports.modbusTcp, 502);
    const auto two = requestOf(json{{"protocols", {"bacnet-ip", "ab-eip", "bacnet-ip"}}});
    // Protocols keep the order of their first mention, and the repeated bacnet-ip is dropped.
    EXPECT_EQ(two.protocols, (std::vector<DiscoveryProtocol>{DiscoveryProtocol::BacnetIp, DiscoveryProtocol::AbEip}));
    // A null cidr counts as absent. As a value it would be refused here, since only a Modbus scan
    // takes one. timeoutMs and the ports are stricter and refuse null.
    EXPECT_FALSE(requestOf(json{{"protocols", {"ab-eip"}}, {"cidr", nullptr}}).cidr);
    // Setting one port leaves the others at their defaults, and a port may be given for a protocol
    // that was not asked for.
    const auto ports = requestOf(json{{"protocols", {"ab-eip"}}, {"ports", {{"modbus-tcp", 1502}}}});
    EXPECT_EQ(ports.ports.modbusTcp, 1502);
    EXPECT_EQ(ports.ports.abEip, 44818);
}

TEST(DiscoveryRequest, CidrGivesTheHostsOfTheNetwork) {
    struct Case {
        const char* cidr;
        const char* first;
        const char* last;
    };
    const Case cases[] = {{"10.1.2.3/24", "10.1.2.1", "10.1.2.254"},
                          {"10.1.2.3/30", "10.1.2.1", "10.1.2.2"},
                          {"10.1.2.3/31", "10.1.2.2", "10.1.2.3"},
                          {"10.1.2.3/32", "10.1.2.3", "10.1.2.3"},
                          {"127.0.0.0/24", "127.0.0.1", "127.0.0.254"}};
    for (const auto& c : cases) {
        const auto request = requestOf(json{{"protocols", {"modbus-tcp"}}, {"cidr", c.cidr}});
        ASSERT_TRUE(request.range) << c.cidr;
        EXPECT_EQ(formatIpv4(request.range->first), c.first) << c.cidr;
        EXPECT_EQ(formatIpv4(request.range->last), c.last) << c.cidr;
        // The text is kept as it was sent, host bits included; only the range is normalised.
        EXPECT_EQ(*request.cidr, c.cidr);
    }
}

TEST(DiscoveryRequest, RefusalsNameTheFirstFault) {
    const std::string unknown = "Unknown protocol. Use ab-eip, bacnet-ip or modbus-tcp.";
    // The prefix has to be a plain number to the end of the text, so an empty one, a plus sign or
    // a trailing space is refused. A number too large for an integer gets this same message.
    const std::string prefix = "CIDR prefix must be a number from 0 to 32.";
    // Used for prefixes that are valid numbers but cover more than a /24, such as 23. "-0" is read
    // as zero and so ends up here, not with the malformed prefixes.
    const std::string tooWide =
        "A Modbus scan covers at most a /24 (254 addresses). Use /24 to /32, for example 192.168.1.0/24.";
    const std::string badAddress = "CIDR must start with a valid IPv4 address, like 192.168.1.0/24.";
    const std::string unicast = "CIDR must be a unicast address range.";
    const std::string badBroadcast = "broadcast must be a valid IPv4 broadcast address, like 192.168.1.255.";
    // This is an array holding one string, the form protocols needs, and not a bare string.
    const json modbus = {"modbus-tcp"};
    struct Case {
        json body;
        std::string error;
    };
    // Messages are compared word for word, so changing the wording in the parser means changing it
    // here. Where a body has two faults, the order of checks decides: an empty protocols list is
    // reported ahead of the bad timeoutMs beside it.
    const Case cases[] = {
        {json::array(), "Body must be a JSON object."},
        {json::object(), "protocols must be a non-empty array of: ab-eip, bacnet-ip, modbus-tcp."},
        {json{{"protocols", json::array()}, {"timeoutMs", "x"}},
         "protocols must be a non-empty array of: ab-eip, bacnet-ip, modbus-tcp."},
        {json{{"protocols", {"AB-EIP"}}}, unknown},
        {json{{"protocols", {1}}}, unknown},
        {json{{"protocols", modbus}}, "A Modbus TCP scan needs a cidr, for example 192.168.1.0/24 (a /24 at most)."},
        {json{{"protocols", {"ab-eip"}}, {"cidr", "10.0.0.0/24"}}, "cidr only applies to a Modbus TCP scan."},
        {json{{"protocols", modbus}, {"cidr", 5}}, "cidr must be a string like 192.168.1.0/24."},
        {json{{"protocols", modbus}, {"cidr", "10.0.0.0"}}, "CIDR must look like 192.168.1.0/24."},
        {json{{"protocols", modbus}, {"cidr", "10.0.0.0/23"}}, tooWide},
        {json{{"protocols", modbus}, {"cidr", "10.0.0.0/-0"}}, tooWide},
        {json{{"protocols", modbus}, {"cidr", "10.0.0.0/33"}}, prefix},
        {json{{"protocols", modbus}, {"cidr", "10.0.0.0/"}}, prefix},
        {json{{"protocols", modbus}, {"cidr", "10.0.0.0/24 "}}, prefix},
        {json{{"protocols", modbus}, {"cidr", "10.0.0.0/+24"}}, prefix},
        {json{{"protocols", modbus}, {"cidr", "10.0.0.0/99999999999"}}, prefix},
        {json{{"protocols", modbus}, {"cidr", "10.0.0/24"}}, badAddress},
        {json{{"protocols", modbus}, {"cidr", "10.0.0.256/24"}}, badAddress},
        {json{{"protocols", modbus}, {"cidr", "0.1.2.0/24"}}, unicast},
        {json{{"protocols", modbus}, {"cidr", "239.1.1.0/24"}}, unicast},
        {json{{"protocols", {"bacnet-ip"}}, {"broadcast", 5}}, "broadcast must be an IPv4 address."},
        {json{{"protocols", {"bacnet-ip"}}, {"broadcast", "224.0.0.1"}}, badBroadcast},
        {json{{"protocols", {"bacnet-ip"}}, {"broadcast", "0.0.0.0"}}, badBroadcast},
        {json{{"protocols", {"bacnet-ip"}}, {"broadcast", "1.2.3.4.5"}}, badBroadcast},
        {json{{"protocols", {"ab-eip"}}, {"timeoutMs", 199}}, "timeoutMs must be 200-5000."},
        {json{{"protocols", {"ab-eip"}}, {"timeoutMs", 5001}}, "timeoutMs must be 200-5000."},
        {json{{"protocols", {"ab-eip"}}, {"timeoutMs", -1}}, "timeoutMs must be 200-5000."},
        {json{{"protocols", {"ab-eip"}}, {"timeoutMs", 1500.5}}, "timeoutMs must be an integer."},
        {json{{"protocols", {"ab-eip"}}, {"timeoutMs", nullptr}}, "timeoutMs must be an integer."},
        {json{{"protocols", {"ab-eip"}}, {"ports", json::array()}}, "ports must be an object."},
        {json{{"protocols", {"ab-eip"}}, {"ports", {{"ab-eip", 0}}}}, "ports.ab-eip must be 1-65535."},
        {json{{"protocols", {"ab-eip"}}, {"ports", {{"modbus-tcp", 70000}}}}, "ports.modbus-tcp must be 1-65535."},
        {json{{"protocols", {"ab-eip"}}, {"ports", {{"bacnet-ip", nullptr}}}}, "ports.bacnet-ip must be an integer."},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(c.body), c.error) << c.body.dump();
    for (const char* accepted : {"255.255.255.255", "10.0.0.255", "10.0.0.1"})
        EXPECT_EQ(errorOf(json{{"protocols", {"ab-eip"}}, {"broadcast", accepted}}), "") << accepted;
    // Both ends of the range are accepted; the table above refuses their neighbours 199 and 5001.
    for (const int accepted : {200, 5000})
        EXPECT_EQ(requestOf(json{{"protocols", {"ab-eip"}}, {"timeoutMs", accepted}}).timeoutMs, accepted);
}

TEST(DiscoveryRequest, DottedQuads) {
    // Leading zeros are read as decimal, so 010 is 10 and not the octal 8 that some address
    // parsers make of it.
    EXPECT_EQ(parseIpv4("010.001.0.255"), parseIpv4("10.1.0.255"));
    for (const char* refused : {"", "1.2.3", "1.2.3.4.5", "1..2.3", "1.2.3.1000", "a.b.c.d", "1.2.3.4.", " 1.2.3.4"})
        EXPECT_FALSE(parseIpv4(refused)) << refused;
    EXPECT_EQ(formatIpv4(0), "0.0.0.0");
    EXPECT_EQ(formatIpv4(0xFFFFFFFFu), "255.255.255.255");
    EXPECT_EQ(formatIpv4(*parseIpv4("192.168.1.1")), "192.168.1.1");
}

TEST(DiscoveryRequest, NamesAndTextsFromTheNetworkAreCleaned) {
    // Letters, digits, '-' and '_' stay, and other characters become '_' unless the output is
    // empty or already ends in one. So "a_ b" gives "a_b", but "a _b" gives "a__b", because an
    // underscore from the input is always copied. Trailing underscores are removed after the cut
    // to 40 characters: 39 y's and " x" are cut to 39 y's and '_', which leaves 39.
    const std::pair<std::string, std::string> names[] = {
        {"Boiler Room #3 (east)", "Boiler_Room_3_east"},
        {"192.168.1.20", "192_168_1_20"},
        {".hidden", "hidden"},
        {"a--b", "a--b"},
        {"a_ b", "a_b"},
        {"a _b", "a__b"},
        {"__a", "__a"},
        {"Pump-7_", "Pump-7"},
        {"", ""},
        {"!!!", ""},
        {std::string(50, 'x'), std::string(40, 'x')},
        {std::string(39, 'y') + " x", std::string(39, 'y')},
    };
    for (const auto& [in, out] : names) EXPECT_EQ(sanitizeDeviceName(in), out) << in;
    const auto text = [](const std::string& bytes) {
        return printableText(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    };
    // The explicit length of 10 keeps the embedded zero byte and "junk" in the input; without it
    // the string would end at the zero and the case would test nothing.
    EXPECT_EQ(text(std::string("PLC-5\0junk", 10)), "PLC-5");
    EXPECT_EQ(text("Unit 1   "), "Unit 1");
    EXPECT_EQ(text("a\tb"), "a?b");
    // A question mark in the input stays, and the control byte becomes one too, so the two cannot
    // be told apart afterwards.
    EXPECT_EQ(text("x?\x01"), "x??");
    EXPECT_EQ(text(std::string(100, 'p')), std::string(64, 'p'));
}

}  // namespace
}  // namespace arvane::drivers::discovery
