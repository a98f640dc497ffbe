#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "drivers/TestPeers.h"
#include "opcua/crypto/Certificate.h"
#include "opcua/crypto/CertificateFactory.h"
#include "opcua/crypto/CommandRunner.h"
#include "opcua/crypto/OpcUaCert.h"
#include "opcua/crypto/SecurityPolicy.h"
#include "support/PortReservation.h"
#include "support/ShellQuote.h"

using namespace arvane::opcua::crypto;
using kordo::opcuatest::runCommand;
using kordo::testsupport::shellQuote;

namespace {

Bytes base64Decode(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    Bytes out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        const auto p = alphabet.find(c);
        if (p == std::string::npos) continue;
        acc = (acc << 6) | static_cast<std::uint32_t>(p);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    return out;
}

std::string peersDir() {
    const char* env = std::getenv("KORDO_TEST_PEERS");
    return env && *env ? env : kordo::test::peersDir();
}

// The node-opcua server peer, offering the three secured policies in both secured modes.
class NodeOpcUaServer {
public:
    explicit NodeOpcUaServer(const std::filesystem::path& pki)
        : process_({"/usr/bin/node", peersDir() + "/opcua_server.js", "--port",
                    std::to_string(kordo::testsupport::reserveTcpPort()), "--pki", pki.string(), "--policies",
                    "Basic256Sha256,Aes128_Sha256_RsaOaep,Aes256_Sha256_RsaPss", "--modes", "Sign,SignAndEncrypt"},
                   true) {
        const std::string line = process_.waitForLine("{", std::chrono::seconds(60));
        std::smatch m;
        if (std::regex_search(line, m, std::regex("\"endpointUrl\":\"([^\"]*)\""))) url_ = m[1];
        if (std::regex_search(line, m, std::regex("\"namespaceIndex\":(\\d+)"))) namespaceIndex_ = m[1];
        if (std::regex_search(line, m, std::regex("\"certificate\":\"([^\"]*)\""))) certificate_ = base64Decode(m[1]);
    }
    const std::string& url() const { return url_; }
    std::string node(const std::string& id) const { return "ns=" + namespaceIndex_ + ";s=" + id; }
    const Bytes& certificate() const { return certificate_; }

private:
    kordo::test::ChildProcess process_;
    std::string url_;
    std::string namespaceIndex_;
    Bytes certificate_;
};

class OpcUaPeerCertificates : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(peersDir() + "/node_modules/node-opcua"))
            GTEST_SKIP() << "node-opcua is not installed in " << peersDir() << " (npm ci there)";
    }

    std::string connect(const NodeOpcUaServer& server, const std::string& policy, const std::string& mode,
                        const std::string& cert, const std::string& key, const std::string& uri) {
        const auto result = runCommand(
            "NODE_PATH=" + shellQuote(peersDir() + "/node_modules") + " /usr/bin/node " +
            shellQuote(std::string(KORDO_SOURCE_DIR) + "/tests/opcua/crypto/node_client_check.js") + " " +
            shellQuote(server.url()) + " " + policy + " " + mode + " " + shellQuote(cert) + " " + shellQuote(key) +
            " " + shellQuote((dir.path() / "client-pki").string()) + " " + shellQuote(uri) + " " +
            shellQuote(server.node("Scalars.Int32")));
        return result.output;
    }

    kordo::testsupport::TempDir dir{"opcua-node"};
};

}  // namespace

TEST_F(OpcUaPeerCertificates, ANodeOpcUaPeerAcceptsOurCertificatesAndWeReadItsOwn) {
    NodeOpcUaServer server(dir / "server-pki");
    ASSERT_FALSE(server.url().empty());

    // The pair the device connections generate for themselves, exactly as written to disk.
    const std::string cert = (dir / "certs" / "opcua-client.crt").string();
    const std::string key = (dir / "certs" / "opcua-client.key").string();
    ASSERT_TRUE(OpcUaCert::ensureApplicationCertificate(cert, key, "urn:arvane:kordo:opcua-client",
                                                        "Arvane Kordo OPC-UA Client", OpcUaCert::PairSource::Managed));
    // node-opcua reads a ".crt" file as PEM; the bytes it gets are ours all the same.
    const std::string pem = (dir / "opcua-client.pem").string();
    ASSERT_EQ(runCommand("openssl x509 -inform DER -in " + shellQuote(cert) + " -out " + shellQuote(pem)).exitCode, 0);
    for (const auto& [policy, mode] : {std::pair{"Basic256Sha256", "SignAndEncrypt"},
                                       std::pair{"Aes128_Sha256_RsaOaep", "Sign"},
                                       std::pair{"Aes256_Sha256_RsaPss", "SignAndEncrypt"}}) {
        SCOPED_TRACE(std::string(policy) + "/" + mode);
        const std::string output = connect(server, policy, mode, pem, key, "urn:arvane:kordo:opcua-client");
        // node-opcua warns that this profile's key usage lacks nonRepudiation, and connects.
        EXPECT_NE(output.find("RESULT Good -123456\n"), std::string::npos) << output;
        EXPECT_EQ(output.find("ERROR"), std::string::npos) << output;
    }

    // The full application-instance profile, with DNS and IP names.
    SelfSignedRequest request;
    request.applicationUri = "urn:arvane:kordo:instance";
    request.commonName = "Kordo instance";
    request.dnsNames = {"localhost"};
    request.ipAddresses = {"127.0.0.1"};
    const auto pair = createSelfSignedCertificate(request);
    ASSERT_TRUE(pair);
    ASSERT_TRUE(writeCertificatePair(*pair, dir / "instance.der", dir / "instance.pem"));
    const std::string output = connect(server, "Aes256_Sha256_RsaPss", "SignAndEncrypt", (dir / "instance.der").string(),
                                       (dir / "instance.pem").string(), "urn:arvane:kordo:instance");
    EXPECT_EQ(output.rfind("RESULT Good -123456\n", 0), 0u) << output;
    EXPECT_EQ(output.find("keyUsage must include"), std::string::npos) << output;

    // And we read the server's certificate as the peer made it.
    const auto certificate = Certificate::fromDer(server.certificate());
    ASSERT_TRUE(certificate);
    EXPECT_EQ(certificate->applicationUri(), "urn:kordo:test:server");
    EXPECT_TRUE(certificate->isValidAt(std::chrono::system_clock::now()));
    EXPECT_TRUE(securityPolicy(PolicyId::Basic256Sha256).acceptsKeyBits(static_cast<std::size_t>(certificate->keyBits())));
    EXPECT_EQ(OpcUaCert::certificateApplicationUri(server.certificate()), "urn:kordo:test:server");
}
