// Signed tag writes and resource changes through real accounts, a real tag
// manager and a real chain file: who may sign, what each attempt leaves in
// the chain, and that nothing is written without its record.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "security/auth/AuthManager.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"
#include "signatures/ESignatureService.h"
#include "signatures/TamperEvidentAuditLog.h"
#include "support/TagManagerSupport.h"
#include "support/TempDir.h"

namespace {

using arvane::core::TagValue;
using arvane::signatures::ESignatureService;
using arvane::signatures::SignatureRequest;
using arvane::signatures::SignatureStatus;
using arvane::signatures::SignedActionKind;
using arvane::signatures::SignedActionResult;
using arvane::signatures::TamperEvidentAuditLog;

// Shared by the signer and both witnesses, so when a case passes it and is still refused, the
// cause is the account and not the password.
constexpr const char* kPassword = "Correct-Horse-42";

// Gives each test its own accounts, tags and empty chain in a temporary directory. SetUp builds
// them from the bottom up, since the service takes plain pointers and references to the parts and
// owns none of them. The tests then sign requests through service_ and look at the outcome, the
// chain record and the tag itself.
class ESignatureServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        auth_ = std::make_unique<arvane::security::auth::AuthManager>(std::string(64, 's'), 1800, dir_.file("users.json"), 3600,
                                                           dir_.file("refresh.json"));
        // A failed assertion in SetUp keeps the test body from running, so no test goes on with a
        // missing account.
        ASSERT_TRUE(auth_->addUser("operator1", kPassword, "Operator"));
        ASSERT_TRUE(auth_->addUser("supervisor", kPassword, "Admin"));
        // Can log in but lacks the right to witness, which separates "not permitted" from "wrong
        // password" in the refusal cases.
        ASSERT_TRUE(auth_->addUser("developer", kPassword, "Developer"));
        tags_ = kordo::tagsupport::makeTagManager(dir_);
        tags_->registerTagInProvider("DEFAULT", "Speed", kordo::tagsupport::good(TagValue(std::int32_t{40})), false, "");
        tags_->registerTagInProvider("DEFAULT", "Dose", kordo::tagsupport::good(TagValue(1.5)), false, "");
        // The demand for a witness sits on the tag, so a request for Dose needs one even though
        // its own requireWitness flag is not set.
        ASSERT_TRUE(tags_->setTagProperty("[DEFAULT]Dose", "RequireWitness", TagValue(true)));
        chain_ = std::make_unique<TamperEvidentAuditLog>(dir_.file("chain.db"), std::string(40, 'k'));
        service_ = makeService(chain_.get());
    }

    // Builds a service over a given chain, which may be null to stand for a chain that could not
    // be opened. The tag service is made on the first call and shared by later ones, so two
    // services in one test act on the same tags. Call it after auth_ and tags_ are set, because it
    // passes on their raw pointers.
    std::unique_ptr<ESignatureService> makeService(TamperEvidentAuditLog* chain) {
        if (!tagService_)
            tagService_ = std::make_unique<arvane::services::TagService>(
                arvane::services::TagServiceDeps{tags_.get(), auth_.get(), nullptr, nullptr, {}}, policy_,
                idempotency_);
        return std::make_unique<ESignatureService>(*tagService_, auth_.get(), nullptr, chain);
    }

    // Returns a request that is valid for a tag without a witness rule. Tests take it and spoil or
    // add one thing, so the outcome can be traced to that change.
    static SignatureRequest tagWrite(const std::string& path, TagValue value) {
        SignatureRequest r;
        r.action = SignedActionKind::tagWrite;
        r.targetPath = path;
        r.value = std::move(value);
        r.signerUsername = "operator1";
        r.signerPassword = kPassword;
        r.clientAddress = "127.0.0.1";
        return r;
    }

    // Reads from the tag manager directly, not through the service under test. The tag must exist,
    // as the result is dereferenced unchecked.
    TagValue valueOf(const std::string& path) const { return tags_->readTag(path)->value; }

    // Members are destroyed in reverse order, so service_ goes before the chain and the tag
    // service it refers to, and the directory goes last, after the objects that keep files in it.
    kordo::testsupport::TempDir dir_{"esign"};
    std::unique_ptr<arvane::security::auth::AuthManager> auth_;
    std::unique_ptr<arvane::core::TagManager> tags_;
    arvane::services::TagAccessPolicy policy_;
    arvane::services::IdempotencyStore idempotency_;
    std::unique_ptr<arvane::services::TagService> tagService_;
    std::unique_ptr<TamperEvidentAuditLog> chain_;
    std::unique_ptr<ESignatureService> service_;
};

TEST_F(ESignatureServiceTest, AGrantedWriteIsRecordedThenWritten) {
    // The provider is registered as DEFAULT and written here in small letters: the write still
    // finds the tag, while the record keeps the path as it was sent.
    const auto outcome = service_->signAndExecute(tagWrite("[default]Speed", TagValue(std::int32_t{55})));
    ASSERT_EQ(outcome.status, SignatureStatus::Executed) << outcome.message;
    EXPECT_EQ(outcome.message, "Signed action executed");
    EXPECT_EQ(valueOf("[DEFAULT]Speed"), TagValue(std::int32_t{55}));
    ASSERT_TRUE(outcome.record);
    // The first id is 1, so neither the accounts nor the tags made in SetUp leave anything in the
    // signature chain.
    EXPECT_EQ(outcome.record->entryId, 1);
    EXPECT_EQ(outcome.record->result, "success");
    EXPECT_EQ(outcome.record->signerRole, "Operator");
    EXPECT_EQ(outcome.record->targetPath, "[default]Speed");
    // The chain holds the plain text of the value; the type is the tag's.
    EXPECT_EQ(outcome.record->oldValue, "40");
    EXPECT_EQ(outcome.record->newValue, "55");
    ASSERT_TRUE(outcome.value);
    // The outcome carries the typed value, an int32, where the record has the text "55".
    EXPECT_EQ(*outcome.value, TagValue(std::int32_t{55}));
}

TEST_F(ESignatureServiceTest, RefusalsAreRecordedAsFailuresAndWriteNothing) {
    struct Case {
        const char* name;
        // Spoils an otherwise valid request, so each row states just what differs from a granted
        // write.
        std::function<void(SignatureRequest&)> change;
        SignatureStatus status;
        std::string message;
        // Empty for the wrong signer password: without a successful login the record names no
        // role. The witness and tag refusals come with an authenticated signer and do name it.
        std::string signerRole;
    };
    const std::vector<Case> cases = {
        {"witness demanded, none named", [](SignatureRequest& r) { r.requireWitness = true; },
         SignatureStatus::WitnessRequired, "This action requires a witness signature", "Operator"},
        {"witness is the signer in other letters",
         [](SignatureRequest& r) {
             r.witnessUsername = "OPERATOR1";
             r.witnessPassword = kPassword;
         },
         SignatureStatus::WitnessIsSigner, "Witness must be a different user from the signer", "Operator"},
        {"witness password wrong",
         [](SignatureRequest& r) {
             r.witnessUsername = "supervisor";
             r.witnessPassword = "nope";
         },
         SignatureStatus::WitnessRejected, "Witness re-authentication failed", "Operator"},
        {"witness without the supervisor right",
         [](SignatureRequest& r) {
             r.witnessUsername = "developer";
             r.witnessPassword = kPassword;
         },
         SignatureStatus::WitnessNotPermitted, "Witness does not hold the required supervisor-tier capability",
         "Operator"},
        {"unknown tag", [](SignatureRequest& r) { r.targetPath = "[DEFAULT]Missing"; }, SignatureStatus::NotFound,
         "Tag not found: [DEFAULT]Missing", "Operator"},
        // A failed password slows its account down, so it comes last.
        {"wrong signer password", [](SignatureRequest& r) { r.signerPassword = "nope"; },
         SignatureStatus::SignerRejected, "Signer re-authentication failed", ""},
    };
    // Counts the attempts made so far. Each refusal has to add exactly one record, so the ids run
    // from 1 to 6 without a gap.
    std::int64_t entry = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Asks for 77 where the tag holds 40, so a write that slipped through would show in the
        // last check of the loop.
        SignatureRequest request = tagWrite("[DEFAULT]Speed", TagValue(std::int32_t{77}));
        c.change(request);
        const auto outcome = service_->signAndExecute(request);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.message, c.message);
        ASSERT_TRUE(outcome.record);
        EXPECT_EQ(outcome.record->entryId, ++entry);
        EXPECT_EQ(outcome.record->result, "failure");
        // The chain stores the same words the caller is given, so a change to a message also
        // changes what new records say.
        EXPECT_EQ(outcome.record->failureReason, c.message);
        EXPECT_EQ(outcome.record->signerRole, c.signerRole);
        EXPECT_EQ(valueOf("[DEFAULT]Speed"), TagValue(std::int32_t{40}));
    }
    // Text offered to an int32 tag is refused as an invalid request, with a code of its own for
    // callers to test.
    const auto typeRefusal = service_->signAndExecute(tagWrite("[DEFAULT]Speed", TagValue(std::string("fast"))));
    EXPECT_EQ(typeRefusal.status, SignatureStatus::InvalidRequest);
    EXPECT_EQ(typeRefusal.code, "E_TYPE");
    // Records of refused attempts are linked and authenticated like the others, so a chain full of
    // failures still verifies.
    EXPECT_TRUE(chain_->verifyAll().ok());
}

TEST_F(ESignatureServiceTest, ATagThatRequiresAWitnessIsWrittenOnlyWithOne) {
    SignatureRequest request = tagWrite("[DEFAULT]Dose", TagValue(2.25));
    // The first attempt names no witness and must not write. The same request is then sent again
    // with only the witness added, which shows that the earlier refusal does not block it.
    EXPECT_EQ(service_->signAndExecute(request).status, SignatureStatus::WitnessRequired);
    request.witnessUsername = "supervisor";
    request.witnessPassword = kPassword;
    const auto outcome = service_->signAndExecute(request);
    ASSERT_EQ(outcome.status, SignatureStatus::Executed) << outcome.message;
    EXPECT_EQ(outcome.record->witnessUsername, "supervisor");
    // The witness's role comes from the account, since the request carries just a name and a
    // password.
    EXPECT_EQ(outcome.record->witnessRole, "Admin");
    EXPECT_EQ(valueOf("[DEFAULT]Dose"), TagValue(2.25));
}

TEST_F(ESignatureServiceTest, NothingIsWrittenWhenTheRecordCannotBeStored) {
    auto unchained = makeService(nullptr);
    const auto noChain = unchained->signAndExecute(tagWrite("[DEFAULT]Speed", TagValue(std::int32_t{55})));
    EXPECT_EQ(noChain.status, SignatureStatus::NotRecorded);
    // The escapes are the UTF-8 bytes of a long dash. The space after them also ends the last
    // escape; a letter from a to f or a digit there would be read as part of it.
    EXPECT_EQ(noChain.message, "Audit chain unavailable \xE2\x80\x94 action was not recorded.");
    EXPECT_FALSE(noChain.record);

    {
        // A second connection plants a trigger that aborts each insert, while the service keeps
        // its own connection open. The chain can still be read, so it is the storing of the record
        // that fails. The block closes this connection before the signing starts.
        SQLite::Database db(dir_.file("chain.db"), SQLite::OPEN_READWRITE);
        db.exec("CREATE TRIGGER refuse BEFORE INSERT ON signature_audit_chain "
                "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    }
    const auto failed = service_->signAndExecute(tagWrite("[DEFAULT]Speed", TagValue(std::int32_t{56})));
    EXPECT_EQ(failed.status, SignatureStatus::NotRecorded);
    EXPECT_EQ(failed.message, "Failed to write the tamper-evident audit record \xE2\x80\x94 action was not recorded.");
    // Covers both attempts: neither 55 from the service without a chain nor 56 from the failed
    // insert reached the tag.
    EXPECT_EQ(valueOf("[DEFAULT]Speed"), TagValue(std::int32_t{40}));
}

TEST_F(ESignatureServiceTest, ResourceChangesRunTheirExecutorAfterTheSignature) {
    // Borrows the helper for its signer and password. The path and the action are what matter
    // here; the value false is a filler.
    SignatureRequest request = tagWrite("projects/main/screen.json", TagValue(false));
    request.action = SignedActionKind::resourceChange;
    // A resource change has no built-in way to run, so a request without an executor is turned
    // down with a message and not treated as done.
    EXPECT_EQ(service_->signAndExecute(request).message, "No executor for this action");

    // The last item of the result ends up as the record's new value, so the executor decides what
    // the chain says was stored.
    request.executor = [] { return SignedActionResult{true, "", "sha:old", "sha:new"}; };
    auto done = service_->signAndExecute(request);
    EXPECT_EQ(done.status, SignatureStatus::Executed);
    EXPECT_EQ(done.message, "Signed action executed");
    EXPECT_EQ(done.record->action, "resourceChange");
    EXPECT_EQ(done.record->newValue, "sha:new");

    // The body has no return statement, so the return type must be spelled out; it would otherwise
    // be deduced as void and not fit the executor.
    request.executor = []() -> SignedActionResult { throw std::runtime_error("commit refused"); };
    auto thrown = service_->signAndExecute(request);
    // An exception from the executor does not reach the caller. It becomes the status Failed, and
    // its text is kept as the reason in the record.
    EXPECT_EQ(thrown.status, SignatureStatus::Failed);
    EXPECT_EQ(thrown.record->failureReason, "commit refused");

    request.signerPassword = "nope";
    // Set by the executor through a reference, so the test can tell "refused before running" from
    // "ran and then failed". The status alone would not show that.
    bool ran = false;
    request.executor = [&ran] {
        ran = true;
        return SignedActionResult{true, "", "", ""};
    };
    EXPECT_EQ(service_->signAndExecute(request).status, SignatureStatus::SignerRejected);
    EXPECT_FALSE(ran);
}

}  // namespace
