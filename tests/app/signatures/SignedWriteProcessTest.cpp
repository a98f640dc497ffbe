// Signed tag writes through the real kordo process: a tag that demands a
// signature and a witness, refusals that still leave chain records, replayed
// retries, rows an operator reads with the sqlite3 tool, and a hand-edited
// row found at the next start and by the on-demand verification.
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"
#include "app/fixtures/GatewayFixture.h"
#include "security/auth/AuthManager.h"

namespace {

namespace fs = std::filesystem;
using kordo::testsupport::ChildProcess;
using kordo::testsupport::commandOutput;
using kordo::testsupport::httpRequest;
using nlohmann::json;

// The three accounts from SetUp share this password, and the signer and witness fields reuse it. A
// refusal in these tests therefore comes from the role, the name or a field changed on purpose,
// not from a mistyped password.
constexpr const char* kSignerPassword = "Correct-Horse-42";

json project() {
    return {{"schemaVersion", 5},
            {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
            {"providers",
             json::array({{{"name", "PLANT"},
                           {"tags", json::array({{{"path", "Dose"},
                                                  {"dataType", "double"},
                                                  {"initialValue", 1.5},
                                                  {"requiresSignature", true},
                                                  {"requireWitness", true}}})}}})}};
}

// Tests start the gateway themselves, because SetUp only lays out files and bearers. That leaves
// room to replace the project first, as the test of the four value types does.
class SignedWriteProcessTest : public kordo_test::RunningGatewayTest {
protected:
    SignedWriteProcessTest() : RunningGatewayTest("kordo-esign") {}

    // The base class comes first, then the project and accounts go to disk, all before a process
    // exists. A gateway started earlier would have read a data folder without them.
    void SetUp() override {
        RunningGatewayTest::SetUp();
        kordo_test::writeProject(data(), project());
        const auto auth = kordo_test::accountStore(data());
        ASSERT_TRUE(auth->addUser("operator1", kSignerPassword, "Operator"));
        ASSERT_TRUE(auth->addUser("supervisor", kSignerPassword, "Admin"));
        ASSERT_TRUE(auth->addUser("viewer1", kSignerPassword, "Viewer"));
        // The gateway is a separate process, so users held only in this object's memory would not
        // exist for it. The save has to happen before any test calls startGateway.
        ASSERT_TRUE(auth->saveUsers());
        operator_ = kordo_test::bearerOf(*auth, "operator1", "Operator");
        admin_ = kordo_test::bearerOf(*auth, "supervisor", "Admin");
        viewer_ = kordo_test::bearerOf(*auth, "viewer1", "Viewer");
    }
    // Runs after a failed ASSERT in a test body too, so the gateway process is stopped however far
    // the test got.
    void TearDown() override {
        stopGateway();
        RunningGatewayTest::TearDown();
    }

    // Sends one signing request and returns its reply by value. A request that got no reply is
    // reported here and comes back as a default HttpReply, so callers compare the status without
    // first testing an optional.
    kordo::testsupport::HttpReply sign(const json& body, const std::string& bearer,
                               std::map<std::string, std::string> headers = {}) {
        headers["Content-Type"] = "application/json";
        // An empty bearer leaves the Authorization header out altogether instead of sending an
        // empty one, which is how the 401 case is made.
        if (!bearer.empty()) headers["Authorization"] = bearer;
        auto reply = httpRequest(port_, "POST", "/api/audit/sign-and-execute", headers, body.dump());
        EXPECT_TRUE(reply);
        return reply.value_or(kordo::testsupport::HttpReply{});
    }

    // Builds a request signed by operator1 with no witness fields. For Dose that is deliberately
    // incomplete, and tests add witnessUsername and witnessPassword when the write should succeed.
    // Tags that need only a signature accept it as it is.
    static json doseSigning(double value) {
        return {{"action", "tagWrite"}, {"meaning", "approved"},   {"targetPath", "[PLANT]Dose"},
                {"value", value},       {"username", "operator1"}, {"password", kSignerPassword}};
    }

    // Each record becomes one line of five columns, and the tool prints NULL as nothing. A refusal
    // without a witness thus reads "1|operator1||failure|", with empty third and fifth columns.
    std::string chainRows() {
        return commandOutput("sqlite3 -separator '|' '" + (data() / "arvane_esignature_chain.db").string() +
                             "' 'SELECT entry_id, signer_username, witness_username, result, new_value FROM "
                             "signature_audit_chain ORDER BY entry_id'");
    }

    std::string operator_;
    std::string admin_;
    std::string viewer_;
};

// Of seven signing calls only three end up in the chain: the missing witness, the granted write
// and the wrong password. The anonymous call, the viewer, the replay and the borrowed name must
// add no record, which the row listing near the end confirms.
TEST_F(SignedWriteProcessTest, WritesOnlyWithSignerAndWitnessAndRecordsEveryAttempt) {
    startGateway();
    // The ordinary write road refuses a tag that demands a signature.
    const auto plain = httpRequest(port_, "POST", "/api/tags/[PLANT]Dose",
                                   {{"Authorization", operator_}, {"Content-Type", "application/json"}},
                                   R"({"value": 9})");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 403) << plain->body;

    // These two calls are turned away before a chain record is made: the next call, without a
    // witness, is the one that becomes entry 1.
    EXPECT_EQ(sign(doseSigning(2.5), "").status, 401);
    EXPECT_EQ(sign(doseSigning(2.5), viewer_).status, 403);

    // The caller may sign, but Dose also asks for a witness. This refusal does leave a record, so
    // the chain numbering moves on by one.
    const auto noWitness = sign(doseSigning(2.5), operator_);
    EXPECT_EQ(noWitness.status, 400) << noWitness.body;
    EXPECT_EQ(json::parse(noWitness.body)["record"]["result"], "failure");

    // The complete request is the base for the later refusals. Each of them copies it and changes
    // a single field, so the answer can be put down to that field.
    json withWitness = doseSigning(2.5);
    withWitness["witnessUsername"] = "supervisor";
    withWitness["witnessPassword"] = kSignerPassword;
    withWitness["comment"] = "batch 42";
    const auto granted = sign(withWitness, operator_, {{"Idempotency-Key", "dose-1"}});
    ASSERT_EQ(granted.status, 200) << granted.body;
    const json body = json::parse(granted.body);
    EXPECT_EQ(body["outcome"], "success");
    EXPECT_EQ(body["value"], 2.5);
    EXPECT_EQ(body["dataType"], "double");
    // Entry 1 belongs to the attempt without a witness, so the first successful write is number 2.
    EXPECT_EQ(body["record"]["entryId"], 2);
    EXPECT_EQ(body["record"]["witness"], "supervisor");
    EXPECT_EQ(body["record"]["currentHash"].get<std::string>().size(), 64u);

    // A retry with the same key gets the first answer and signs nothing.
    const auto replay = sign(withWitness, operator_, {{"Idempotency-Key", "dose-1"}});
    EXPECT_EQ(replay.status, 200);
    ASSERT_TRUE(replay.headers.count("idempotent-replay"));
    EXPECT_EQ(replay.headers.at("idempotent-replay"), "true");
    // Comparing whole bodies also pins the entry ID and hash: a second signing would have produced
    // entry 3 and a different body.
    EXPECT_EQ(replay.body, granted.body);

    // No Idempotency-Key is sent here, so this counts as a fresh attempt. The witness fields stay
    // valid, which is why row 3 of the chain still names supervisor.
    json wrongPassword = withWitness;
    wrongPassword["password"] = "not-it";
    const auto refused = sign(wrongPassword, operator_);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(json::parse(refused.body)["message"], "Signer re-authentication failed");

    // The password is right for supervisor, as all accounts share it, so only the difference
    // between the named signer and the bearer's operator1 can cause the 403. It shows up in the
    // audit log and not in the chain.
    json someoneElse = withWitness;
    someoneElse["username"] = "supervisor";
    EXPECT_EQ(sign(someoneElse, operator_).status, 403);

    const auto tag = httpRequest(port_, "GET", "/api/tags/[PLANT]Dose", {{"Authorization", operator_}});
    ASSERT_TRUE(tag);
    // The tag began at 1.5, so finding 2.5 shows that the granted signature really wrote the value
    // and that the refused plain write of 9 did not stick.
    EXPECT_NE(tag->body.find("2.5"), std::string::npos) << tag->body;

    EXPECT_EQ(chainRows(),
              "1|operator1||failure|\n"
              "2|operator1|supervisor|success|2.5\n"
              "3|operator1|supervisor|failure|\n");

    const auto audit = httpRequest(port_, "GET", "/api/audit/log?limit=100", {{"Authorization", admin_}});
    ASSERT_TRUE(audit);
    EXPECT_NE(audit->body.find("ESIGNATURE_SIGN_SUCCESS"), std::string::npos);
    // The audit trail keeps its own typed form of the value the chain holds as plain text.
    bool typedInAudit = false;
    // The parsed document needs a name: looping directly over json::parse(...)["entries"] would,
    // before C++23, destroy the temporary while the loop still refers to it.
    const json auditRows = json::parse(audit->body);
    // One matching entry is enough, hence the |=. The null default of value() lets entries without
    // a newValue compare unequal instead of failing.
    for (const auto& row : auditRows["entries"])
        typedInAudit |= row["action"] == "ESIGNATURE_SIGN_SUCCESS" && row.value("newValue", json()) == "double:2.5";
    EXPECT_TRUE(typedInAudit) << audit->body;
    // The refused caller is named, not filed as anonymous.
    bool viewerNamed = false;
    const json rows = json::parse(audit->body);
    for (const auto& row : rows["entries"])
        viewerNamed |= row["action"] == "ESIGNATURE_SIGN_UNAUTHORIZED" && row["username"] == "viewer1";
    EXPECT_TRUE(viewerNamed) << audit->body;
    EXPECT_NE(audit->body.find("ESIGNATURE_SIGNER_MISMATCH"), std::string::npos);
}

// The project written by SetUp is replaced before the start. These four tags ask for a signature
// but no witness, so the body from doseSigning is complete for them.
TEST_F(SignedWriteProcessTest, ChainValuesAreThePlainTextOfEachType) {
    kordo_test::writeProject(
        data(), {{"schemaVersion", 5},
                 {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
                 {"providers",
                  json::array({{{"name", "PLANT"},
                                {"tags", json::array({{{"path", "Count"}, {"dataType", "int"}, {"initialValue", 3}, {"requiresSignature", true}},
                                                      {{"path", "Run"}, {"dataType", "bool"}, {"initialValue", false}, {"requiresSignature", true}},
                                                      {{"path", "Ratio"}, {"dataType", "float"}, {"initialValue", 1}, {"requiresSignature", true}},
                                                      {{"path", "Batch"}, {"dataType", "string"}, {"initialValue", "B-1"}, {"requiresSignature", true}}})}}})}});
    startGateway();
    // The string value looks like a typed value with an "int:" prefix. It must come back whole;
    // code that strips such prefixes from any text would leave "7 / B-2".
    const std::pair<const char*, json> writes[] = {
        {"[PLANT]Count", 25}, {"[PLANT]Run", true}, {"[PLANT]Ratio", 2.5}, {"[PLANT]Batch", "int:7 / B-2"}};
    for (const auto& [path, value] : writes) {
        // The zero and the Dose path are only placeholders, both overwritten on the next two
        // lines.
        json signing = doseSigning(0);
        signing["targetPath"] = path;
        signing["value"] = value;
        const auto reply = sign(signing, operator_);
        ASSERT_EQ(reply.status, 200) << path << ": " << reply.body;
    }
    // Reading old and new values together checks both sides of the conversion. Booleans appear as
    // words, and the float that starts at 1 appears as "1", without decimals.
    EXPECT_EQ(commandOutput("sqlite3 -separator '|' '" + (data() / "arvane_esignature_chain.db").string() +
                            "' 'SELECT old_value, new_value FROM signature_audit_chain ORDER BY entry_id'"),
              "3|25\nfalse|true\n1|2.5\nB-1|int:7 / B-2\n");
}

// Removing the last row leaves the earlier rows intact and correctly linked, so checking those
// rows by themselves cannot reveal the loss. The test expects HeadMismatch for that case.
TEST_F(SignedWriteProcessTest, RecordsDeletedFromTheEndOrAllOfThemAreReportedAtOnce) {
    startGateway();
    json signing = doseSigning(3.0);
    signing["witnessUsername"] = "supervisor";
    signing["witnessPassword"] = kSignerPassword;
    // Produces entries 1, 2 and 3, so that entry 3 is the end of the chain deleted below.
    for (const double value : {3.0, 3.5, 4.0}) {
        signing["value"] = value;
        ASSERT_EQ(sign(signing, operator_).status, 200);
    }
    // Asks without a refresh parameter, so the gateway may answer from its cache. A missing reply
    // gives null, which equals none of the expected values.
    const auto verify = [&] {
        const auto reply = httpRequest(port_, "GET", "/api/audit/esign/verify", {{"Authorization", admin_}});
        EXPECT_TRUE(reply);
        return reply ? json::parse(reply->body) : json();
    };
    // Besides proving the chain intact, this call gives the gateway a recent good answer that it
    // must not reuse after the deletion.
    EXPECT_EQ(verify()["ok"], true);
    const std::string db = (data() / "arvane_esignature_chain.db").string();
    commandOutput("sqlite3 '" + db + "' 'DELETE FROM signature_audit_chain WHERE entry_id = 3'");
    // Asked within 30 s of the clean answer, after a change: verified again, not answered from the cache.
    json result = verify();
    EXPECT_EQ(result["cached"], false) << result;
    EXPECT_EQ(result["ok"], false) << result;
    EXPECT_NE(result.dump().find("HeadMismatch"), std::string::npos) << result;
    // Unchanged since: the cache answers.
    EXPECT_EQ(verify()["cached"], true);

    commandOutput("sqlite3 '" + db + "' 'DELETE FROM signature_audit_chain'");
    // An empty table must not pass for a chain that has yet to begin, so zero checked records
    // still has to come with a complaint.
    result = verify();
    EXPECT_EQ(result["cached"], false) << result;
    EXPECT_EQ(result["recordsChecked"], 0) << result;
    EXPECT_NE(result.dump().find("every record was deleted"), std::string::npos) << result;

    // The table is empty by now, yet the boot message must name entry 3. That number therefore has
    // to outlive both the deletion and the restart.
    stopGateway();
    startGateway();
    EXPECT_TRUE(kordo_->waitForOutput("chain integrity violation (boot): HeadMismatch at entry 3")) << kordo_->output();
}

// The edit hits the first of two records, so the last one stays as it was written. The mismatch
// has to be found inside the chain and not at its end.
TEST_F(SignedWriteProcessTest, AHandEditedRowIsFoundAtTheNextStartAndOnRequest) {
    startGateway();
    json signing = doseSigning(3.0);
    signing["witnessUsername"] = "supervisor";
    signing["witnessPassword"] = kSignerPassword;
    ASSERT_EQ(sign(signing, operator_).status, 200);
    signing["value"] = 3.5;
    ASSERT_EQ(sign(signing, operator_).status, 200);
    // A good answer before the edit ties the later HashMismatch to the edit and not to the way the
    // rows were written.
    const auto clean = httpRequest(port_, "GET", "/api/audit/esign/verify", {{"Authorization", admin_}});
    ASSERT_TRUE(clean);
    EXPECT_EQ(json::parse(clean->body)["ok"], true) << clean->body;
    stopGateway();

    // The SQL contains a quoted text, so here the statement stands in double quotes for the shell,
    // the reverse of chainRows.
    commandOutput("sqlite3 '" + (data() / "arvane_esignature_chain.db").string() +
                  "' \"UPDATE signature_audit_chain SET new_value = 'double:9' WHERE entry_id = 1\"");
    startGateway();
    EXPECT_TRUE(kordo_->waitForOutput("chain integrity violation (boot): HashMismatch at entry 1"))
        << kordo_->output();

    const auto verify = httpRequest(port_, "GET", "/api/audit/esign/verify?refresh=true", {{"Authorization", admin_}});
    ASSERT_TRUE(verify);
    const json result = json::parse(verify->body);
    EXPECT_EQ(result["ok"], false) << verify->body;
    EXPECT_NE(verify->body.find("HashMismatch"), std::string::npos) << verify->body;
}

}  // namespace
