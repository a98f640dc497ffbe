// The proposal service over real parts: accounts, a memory tag provider, the
// tag service's write pipeline, the e-signature chain, the audit trail and a
// git repository. Only the version-control routes' working-copy write is a
// small stand-in here (it lives in the REST layer); the process test drives
// the real one.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>
#include <variant>

#include "ai/AiSettingsStore.h"
#include "ai/AiService.h"
#include "ai/ToolRegistry.h"
#include "ai/proposals/ProposalPaths.h"
#include "ai/proposals/ProposalService.h"
#include "ai/proposals/ProposalStore.h"
#include "ai/proposals/ProposalTools.h"
#include "ai/validation/Validator.h"
#include "core/vcs/GitRepository.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"
#include "signatures/ESignatureService.h"
#include "signatures/TamperEvidentAuditLog.h"
#include "support/TagManagerSupport.h"
#include "support/TempDir.h"

namespace arvane::ai::proposals {
namespace {

using json = nlohmann::json;
using services::Outcome;
using core::TagValue;
namespace fs = std::filesystem;

constexpr const char* kPassword = "Correct-Horse-42";

class ProposalServiceTest : public ::testing::Test {
protected:
    // The order matters: each part takes pointers or references to parts built before it. The
    // gateway files must be on disk before the repository opens and commits them, and the proposal
    // service comes last because it uses nearly everything else.
    void SetUp() override {
        auth_ = std::make_unique<security::auth::AuthManager>(std::string(64, 's'), 1800, dir_.file("users.json"), 3600,
                                                              dir_.file("refresh.json"));
        using C = security::auth::Capability;
        // This role may approve and write tags, but it lacks what restoring a file takes, so tests
        // can tell the two rights apart.
        ASSERT_TRUE(auth_->addRole("Approver", {C::AiApprove, C::TagWrite, C::RuntimeAccess}));
        ASSERT_TRUE(auth_->addUser("boss", kPassword, "Admin"));
        ASSERT_TRUE(auth_->addUser("approver", kPassword, "Approver"));
        ASSERT_TRUE(auth_->addUser("dev", kPassword, "Developer"));
        tags_ = kordo::tagsupport::makeTagManager(dir_);
        tags_->registerTagInProvider("DEFAULT", "Speed", kordo::tagsupport::good(TagValue(std::int32_t{40})), false, "");
        tags_->registerTagInProvider("DEFAULT", "Limited", kordo::tagsupport::good(TagValue(10.0)), false, "");
        // The upper limit of 100 makes a proposal of 500 fail at filing. A later test lowers it to
        // 50 to make an already filed value fail at approval.
        ASSERT_TRUE(tags_->setTagProperty("[DEFAULT]Limited", "EngHigh", TagValue(100.0)));
        tags_->registerTagInProvider("DEFAULT", "Bad", core::TagSample{TagValue(1.0), core::TagQuality::Bad, 1}, false, "");
        // 4242 appears nowhere else in the fixture, so finding it in a reply proves that the
        // unreadable value leaked.
        tags_->registerTagInProvider("DEFAULT", "Hidden", kordo::tagsupport::good(TagValue(std::int32_t{4242})), false, "");
        ASSERT_TRUE(tags_->setTagProperty("[DEFAULT]Hidden", "CanRead", false));
        audit_ = std::make_unique<security::AuditLogger>(dir_.file("audit.db"));
        tagService_ = std::make_unique<services::TagService>(
            services::TagServiceDeps{tags_.get(), auth_.get(), audit_.get(), nullptr, {}}, policy_, idempotency_);
        chain_ = std::make_unique<signatures::TamperEvidentAuditLog>(dir_.file("chain.db"), std::string(40, 'k'));
        esign_ = std::make_unique<signatures::ESignatureService>(*tagService_, auth_.get(), nullptr, chain_.get());
        settings_ = std::make_unique<AiSettingsStore>(fs::path());
        AiSettings s = settings_->snapshot();
        // With this switch off, proposeTagWrite answers TAG_PROPOSALS_OFF before it looks at its
        // arguments.
        s.proposeTagWrites = true;
        ASSERT_TRUE(settings_->save(s));

        root_ = dir_ / "gateway";
        fs::create_directories(root_ / "projects/plant/screens");
        std::ofstream(root_ / "arvane_project.json") << "{}";
        std::ofstream(root_ / "projects/plant/project.json") << "{\"name\":\"plant\"}\n";
        std::ofstream(root_ / "projects/plant/screens/main.json") << "{\n  \"a\": 1\n}\n";
        // The result holds either the repository or an error text. The text is read only when the
        // assertion fails, so the std::get below does not throw on success.
        auto opened = core::vcs::GitRepository::open(root_, "arvane_project.json", {"kordo", ""});
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<core::vcs::GitRepository>>(opened))
            << std::get<std::string>(opened);
        repo_ = std::move(std::get<std::unique_ptr<core::vcs::GitRepository>>(opened));
        // The first commit makes the sample files tracked, so later changes have a parent to be
        // compared with and restored from.
        ASSERT_TRUE(repo_->stageGatewayFiles(true));
        repo_->commit("import", {"kordo", ""});

        store_ = std::make_unique<ProposalStore>(fs::path());
        // The service asks this function for the time, so a test moves the clock by setting now_
        // and need not wait.
        service_ = std::make_unique<ProposalService>(*store_, *settings_, AiService::makeGates(auth_.get(), {}),
                                                     audit_.get(), [this] { return now_.load(); });
        service_->setServices(services());
        // Several tests call the service from many threads, and a notice can arrive on whichever
        // thread made the change, hence the lock.
        service_->setChangeNotifier([this](std::int64_t id, const std::string& state) {
            const std::lock_guard lock(noticesMutex_);
            notices_.emplace_back(id, state);
        });
    }

    // Hands out raw pointers to fixture members, so the fixture has to outlive the service's use
    // of them. The two callbacks imitate the gateway's file writes: a dry run touches nothing, and
    // a real one writes and stages but leaves the commit to the service.
    ProposalServices services() {
        ProposalServices s;
        s.tags = tagService_.get();
        s.tagPolicy = &policy_;
        s.repository = repo_.get();
        s.configPath = (root_ / "arvane_project.json").string();
        s.eSignature = esign_.get();
        s.configWriteMutex = &configMutex_;
        s.writeWorkingCopyFile = [this](const Actor&, const std::string& path, const std::string& content, bool dry) {
            // The gateway's own save stages what it writes.
            if (!dry) {
                // The temporary stream closes at the end of this statement, so the content is on
                // disk before it is staged. Binary mode keeps line endings as proposed.
                std::ofstream(root_ / path, std::ios::binary) << content;
                repo_->stageGatewayFiles(true);
            }
            return WorkingCopyReply{Outcome::Ok, json{{"dryRun", dry}, {"files", json::array({{{"path", path}}})}}};
        };
        s.restoreFile = [this](const Actor&, const std::string& ref, const std::string& path, bool dry) {
            // An unknown ref or path comes back as a Conflict carrying git's message, for dry and
            // real runs alike.
            auto content = repo_->readFile(ref, path);
            if (!content) return WorkingCopyReply{Outcome::Conflict, json{{"error", content.error().message}}};
            if (!dry) {
                std::ofstream(root_ / path, std::ios::binary) << content.value();
                repo_->stageGatewayFiles(true);
            }
            return WorkingCopyReply{Outcome::Ok, json{{"dryRun", dry}}};
        };
        return s;
    }

    // An agent with the Developer role. The name can be changed because the limit on pending
    // proposals is kept per proposer.
    static Principal model(std::string name = "agent-1") {
        Principal p;
        p.kind = PrincipalKind::Agent;
        p.name = std::move(name);
        p.role = "Developer";
        p.surface = "operator";
        return p;
    }
    static Actor person(const std::string& name, const std::string& role) { return Actor{name, role, "10.0.0.9"}; }

    // Files a proposal that the test expects to succeed and returns its id. A failure is recorded
    // with EXPECT, since ASSERT cannot be used in a function that returns a value, and 0 is
    // returned.
    std::int64_t fileTagWrite(const std::string& path, json value) {
        const auto outcome = service_->proposeTagWrite(model(), path, value, "because");
        EXPECT_TRUE(outcome.ok) << outcome.error << " " << outcome.message;
        return outcome.ok ? outcome.proposal->id : 0;
    }

    // Fetches up to 1000 rows without a filter and picks the action by exact match, so the counts
    // hold only while a test writes fewer rows than that.
    std::vector<security::AuditEntry> auditRows(const std::string& action) {
        std::vector<security::AuditEntry> rows;
        for (auto& row : audit_->query("", "", "", 1000))
            if (row.action == action) rows.push_back(row);
        return rows;
    }

    // The marker text keeps a file that cannot be read distinct from an empty one.
    std::string fileText(const std::string& path) { return readFileText(root_ / path).value_or("<missing>"); }

    // Minutes after a fixed start of 10:00 UTC, which is why a proposal filed at at(0) with a 15
    // minute limit expires at 10:15:00Z.
    static std::chrono::system_clock::time_point at(int minutes) {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1735725600 + minutes * 60));
    }

    // Members are destroyed in reverse order, so the directory outlives the databases and the
    // repository opened inside it, and service_ goes before the store, settings, audit log and
    // repository it points to. Keep that order when adding a member.
    kordo::testsupport::TempDir dir_{"proposals"};
    std::unique_ptr<security::auth::AuthManager> auth_;
    std::unique_ptr<core::TagManager> tags_;
    std::unique_ptr<security::AuditLogger> audit_;
    services::TagAccessPolicy policy_;
    services::IdempotencyStore idempotency_;
    std::unique_ptr<services::TagService> tagService_;
    std::unique_ptr<signatures::TamperEvidentAuditLog> chain_;
    std::unique_ptr<signatures::ESignatureService> esign_;
    std::unique_ptr<AiSettingsStore> settings_;
    fs::path root_;
    std::unique_ptr<core::vcs::GitRepository> repo_;
    std::mutex configMutex_;
    std::unique_ptr<ProposalStore> store_;
    // Atomic because the service reads the clock from the worker threads that the concurrent tests
    // start.
    std::atomic<std::chrono::system_clock::time_point> now_{at(0)};
    std::unique_ptr<ProposalService> service_;
    std::mutex noticesMutex_;
    std::vector<std::pair<std::int64_t, std::string>> notices_;
};

// A tag REST answers 404 for (CanRead false) is missing to every proposal
// door: filing refuses it for every kind of proposer, and a proposal that
// names it anyway shows and replies nothing of its value.
TEST_F(ProposalServiceTest, AnUnreadableTagIsMissingToFilingViewingAndApproving) {
    Principal user;
    user.name = "boss";
    user.role = "Admin";
    Principal script;
    script.kind = PrincipalKind::Script;
    script.name = "gateway";
    script.role = "script";
    // The script gets its rights from this list, whereas the person and the agent get theirs from
    // the role.
    script.capabilities = {security::auth::Capability::AiUse};
    for (const auto& proposer : {model(), user, script}) {
        const auto refused = service_->proposeTagWrite(proposer, "[DEFAULT]Hidden", 5, "because");
        EXPECT_FALSE(refused.ok) << proposer.name;
        EXPECT_EQ(refused.error, "NOT_FOUND");
        EXPECT_EQ(refused.message, "No tag '[DEFAULT]Hidden'.");
    }
    // Fills the proposal by hand and files it through fileProposal, which does not look the tag
    // up. That gives a stored proposal for a tag that proposeTagWrite would have refused.
    ChangeProposal stale;
    stale.kind = ProposalKind::TagWrite;
    stale.target = "[DEFAULT]Hidden";
    stale.newValue = 5;
    ASSERT_TRUE(service_->fileProposal(stale, model()).ok);
    const auto shown = service_->describe(stale.id, person("boss", "Admin"));
    ASSERT_EQ(shown.outcome, Outcome::Ok);
    EXPECT_EQ(shown.body["current"], json({{"exists", false}}));
    // The dry run goes first and must leave the proposal undecided; otherwise the real run would
    // be refused for its state and not with TAG_MISSING.
    for (const bool dryRun : {true, false}) {
        const auto approval = service_->approve(stale.id, person("boss", "Admin"), {dryRun, ""});
        EXPECT_EQ(approval.outcome, Outcome::Conflict) << approval.body.dump();
        EXPECT_EQ(approval.body["error"], "TAG_MISSING");
        EXPECT_EQ(approval.body["current"], json({{"exists", false}}));
        EXPECT_EQ(approval.body.dump().find("4242"), std::string::npos);
    }
    EXPECT_EQ(shown.body.dump().find("4242"), std::string::npos);
    // Reading from the tag manager directly bypasses the access policy and shows that the refused
    // approval wrote nothing.
    EXPECT_EQ(tags_->readTag("[DEFAULT]Hidden")->value, TagValue(std::int32_t{4242}));
    // A readable tag still shows its value to the viewer.
    const auto id = fileTagWrite("[DEFAULT]Speed", 41);
    // The current value is what the tag holds now, 40, and not the proposed 41.
    EXPECT_EQ(service_->describe(id, person("approver", "Approver")).body["current"]["value"], 40);
}

TEST_F(ProposalServiceTest, TagWriteProposalsAreCheckedBeforeFiling) {
    struct Case {
        std::string path;
        json value;
        std::string code;
    };
    // Pins which check answers first. The largest unsigned 64-bit number does not fit a signed one
    // and is refused as an argument. 500 is a well-formed value but lies above the tag's limit of
    // 100, so it gets its own code. An unclosed provider bracket is treated as an unknown tag.
    const Case cases[] = {
        {"[system]Uptime", 1, "READ_ONLY"},
        {std::string(513, 'x'), 1, "BAD_ARGUMENT"},
        {"[DEFAULT]Missing", nullptr, "BAD_ARGUMENT"},  // the value is judged before the tag
        {"[DEFAULT]Missing", 1, "NOT_FOUND"},
        {"[DEFAULT]Speed", std::uint64_t{18446744073709551615ULL}, "BAD_ARGUMENT"},
        {"[DEFAULT]Speed", std::string(4097, 'a'), "BAD_ARGUMENT"},
        {"[DEFAULT]Limited", 500.0, "INVALID_VALUE"},
        {"[DEFAULT", 1, "NOT_FOUND"},
    };
    for (const auto& c : cases) {
        const auto outcome = service_->proposeTagWrite(model(), c.path, c.value, "r");
        EXPECT_FALSE(outcome.ok) << c.path;
        EXPECT_EQ(outcome.error, c.code) << c.path << ": " << outcome.message;
    }
    EXPECT_EQ(store_->count(""), 0);
    // The provider is stored in its registered spelling, so "[default]" becomes "[DEFAULT]". A
    // rationale that is too long is cut from 5000 to 4000 characters, not refused.
    const auto filed = service_->proposeTagWrite(model(), "[default]Speed", 55, std::string(5000, 'r'));
    ASSERT_TRUE(filed.ok);
    EXPECT_EQ(filed.proposal->target, "[DEFAULT]Speed");
    EXPECT_EQ(filed.proposal->rationale.size(), 4000U);
    EXPECT_EQ(filed.proposal->expires, "2025-01-01T10:15:00Z");
    EXPECT_EQ(auditRows("AI_PROPOSAL_CREATED").size(), 1U);

    AiSettings off = settings_->snapshot();
    off.proposeTagWrites = false;
    settings_->save(off);
    // The path is empty on purpose: the answer shows that the switch is tested before the
    // arguments.
    EXPECT_EQ(service_->proposeTagWrite(model(), "", 1, "r").error, "TAG_PROPOSALS_OFF");
}

TEST_F(ProposalServiceTest, PendingLimitsHoldUnderConcurrentFiling) {
    std::vector<std::future<bool>> runs;
    // Forty filings race for 25 places. Counting the pending ones and adding a new one must be a
    // single step; otherwise two threads could both see 24 and both file.
    for (int i = 0; i < 40; ++i)
        runs.push_back(std::async(std::launch::async,
                                  [this] { return service_->proposeTagWrite(model(), "[DEFAULT]Speed", 1, "r").ok; }));
    int filed = 0;
    for (auto& r : runs) filed += r.get() ? 1 : 0;
    EXPECT_EQ(filed, 25);
    const auto refused = service_->proposeTagWrite(model(), "[DEFAULT]Speed", 1, "r");
    EXPECT_EQ(refused.error, "TOO_MANY_PENDING");
    // Another proposer, compared byte for byte, still files.
    EXPECT_TRUE(service_->proposeTagWrite(model("Agent-1"), "[DEFAULT]Speed", 1, "r").ok);
}

TEST_F(ProposalServiceTest, ExpiryIsLazyAndStrictlyAfterTheLimit) {
    const auto id = fileTagWrite("[DEFAULT]Speed", 1);
    // Exactly 15 minutes is still in time; one second more is too late.
    now_ = at(15);
    EXPECT_EQ(service_->expireDue(), 0);
    now_ = at(15) + std::chrono::seconds(1);
    // Nothing calls expireDue after the clock moves: listing alone must expire the proposal, store
    // the reason and write the audit row.
    const auto listed = service_->list("", 100, 0);
    EXPECT_EQ(listed["proposals"][0]["state"], "expired");
    EXPECT_EQ(store_->get(id)->reason, "Not approved within its time limit.");
    const auto rows = auditRows("AI_PROPOSAL_EXPIRED");
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].username, "system");
    EXPECT_EQ(rows[0].target.find("reason="), std::string::npos);
    EXPECT_EQ(service_->reject(id, person("boss", "Admin"), "x").body["message"], "This proposal is already expired.");
    EXPECT_EQ(service_->approve(id, person("boss", "Admin"), {}).body["error"], "PROPOSAL_EXPIRED");
}

TEST_F(ProposalServiceTest, ApprovalWritesThroughThePipelineAndTheOldValueCanBeProposedAgain) {
    const auto id = fileTagWrite("[DEFAULT]Speed", 55);
    // Dry runs change nothing.
    auto dry = service_->approve(id, person("boss", "Admin"), {true, ""});
    ASSERT_EQ(dry.outcome, Outcome::Ok) << dry.body.dump();
    // A dry run reports the value as text and leaves the tag at 40. It also writes no audit row of
    // its own, since a single TAG_WRITE and a single approval are counted further down.
    EXPECT_EQ(dry.body["wouldWrite"], "55");
    EXPECT_EQ(tags_->readTag("[DEFAULT]Speed")->value, TagValue(std::int32_t{40}));

    // Without AiApprove, and without the hand capability, nothing happens.
    EXPECT_EQ(service_->approve(id, person("dev", "Developer"), {}).outcome, Outcome::Forbidden);
    const auto reply = service_->approve(id, person("approver", "Approver"), {});
    ASSERT_EQ(reply.outcome, Outcome::Ok) << reply.body.dump();
    EXPECT_EQ(tags_->readTag("[DEFAULT]Speed")->value, TagValue(std::int32_t{55}));
    EXPECT_EQ(reply.body["result"]["oldValue"], "40");  // display text, rebuilt by its type
    EXPECT_EQ(reply.body["result"]["dataType"], "int");
    EXPECT_EQ(reply.body["proposal"]["approver"], "approver");
    EXPECT_EQ(auditRows("TAG_WRITE").size(), 1U);
    EXPECT_EQ(auditRows("AI_PROPOSAL_APPROVED").size(), 1U);
    // The one denied row belongs to the Developer's attempt. It did not decide the proposal, which
    // the approver could still apply.
    EXPECT_EQ(auditRows("AI_PROPOSAL_DENIED").size(), 1U);
    EXPECT_EQ(service_->approve(id, person("boss", "Admin"), {}).body["message"], "This proposal is already approved.");

    const auto again = service_->proposeOldValue(id, person("approver", "Approver"));
    ASSERT_EQ(again.outcome, Outcome::Created) << again.body.dump();
    // The stored old value is the text "40"; together with its data type "int" it turns back into
    // the number 40. The call answers Created because it files a new proposal and does not write
    // the tag.
    EXPECT_EQ(again.body["proposal"]["newValue"], 40);
    EXPECT_EQ(again.body["proposal"]["rationale"],
              "Restore the value this tag held before proposal #" + std::to_string(id) + ".");
    EXPECT_EQ(service_->proposeOldValue(999, person("approver", "Approver")).outcome, Outcome::NotFound);
}

TEST_F(ProposalServiceTest, RefusedApprovalsAreDeniedOrFailedAsTheyShouldBe) {
    const auto bad = fileTagWrite("[DEFAULT]Bad", 2.0);
    auto reply = service_->approve(bad, person("boss", "Admin"), {true, ""});
    EXPECT_EQ(reply.body["error"], "TAG_QUALITY_BAD");
    // Bad quality may pass, so the proposal stays pending and can be approved later. The reason is
    // recorded even though this was a dry run.
    EXPECT_EQ(store_->get(bad)->state, ProposalState::Pending);
    EXPECT_EQ(store_->get(bad)->reason, "The tag's quality is Bad, so its current value cannot be trusted. Not applied.");

    ChangeProposal broken;
    broken.target = "[DEFAULT]Speed";
    // An array cannot be written to a tag. That will not change with time, so even a dry run moves
    // the proposal to Failed. FileProposal lets such a value in, unlike proposeTagWrite.
    broken.newValue = json::array();
    ASSERT_TRUE(service_->fileProposal(broken, model()).ok);
    reply = service_->approve(broken.id, person("boss", "Admin"), {true, ""});
    EXPECT_EQ(reply.outcome, Outcome::Unprocessable);
    EXPECT_EQ(store_->get(broken.id)->state, ProposalState::Failed);

    // The tag was filed in range; its limit changed since, so the write fails the proposal.
    const auto limited = fileTagWrite("[DEFAULT]Limited", 90.0);
    ASSERT_TRUE(tags_->setTagProperty("[DEFAULT]Limited", "EngHigh", TagValue(50.0)));
    reply = service_->approve(limited, person("boss", "Admin"), {});
    EXPECT_EQ(reply.outcome, Outcome::OutOfRange);
    EXPECT_EQ(reply.body["error"], "E_RANGE");
    // The reply to a failed write still carries the tag's present value, so the approver can see
    // what it was compared with.
    EXPECT_TRUE(reply.body.contains("current"));
    EXPECT_EQ(store_->get(limited)->state, ProposalState::Failed);
}

TEST_F(ProposalServiceTest, ASignatureIsAskedForWhenTheSettingsDemandIt) {
    AiSettings s = settings_->snapshot();
    s.requireESignatureToApprove = true;
    settings_->save(s);
    const auto id = fileTagWrite("[DEFAULT]Speed", 66);
    // Approving without a password is refused but decides nothing, so the same proposal goes
    // through on the next call with one.
    auto reply = service_->approve(id, person("boss", "Admin"), {});
    EXPECT_EQ(reply.outcome, Outcome::Invalid);
    EXPECT_EQ(reply.body["error"], "SIGNATURE_REQUIRED");
    reply = service_->approve(id, person("boss", "Admin"), {false, kPassword});
    ASSERT_EQ(reply.outcome, Outcome::Ok) << reply.body.dump();
    EXPECT_EQ(reply.body["result"]["signed"], true);
    // The signature is recorded in the tamper-evident log, and the entry's number is returned with
    // the result.
    EXPECT_GT(reply.body["result"]["chainEntry"].get<std::int64_t>(), 0);
    EXPECT_EQ(tags_->readTag("[DEFAULT]Speed")->value, TagValue(std::int32_t{66}));

    // A wrong password leaves the proposal as it was (and slows the account down, so it comes last).
    const auto other = fileTagWrite("[DEFAULT]Speed", 67);
    reply = service_->approve(other, person("boss", "Admin"), {false, "wrong"});
    EXPECT_EQ(reply.outcome, Outcome::SignInRequired);
    EXPECT_EQ(store_->get(other)->state, ProposalState::Pending);
    EXPECT_EQ(store_->get(other)->reason, "");
}

TEST_F(ProposalServiceTest, ConcurrentApprovalsApplyOnce) {
    const auto id = fileTagWrite("[DEFAULT]Speed", 77);
    std::vector<std::future<ProposalReply>> runs;
    // Capturing id by reference is fine because each future is collected before the function ends.
    for (int i = 0; i < 8; ++i)
        runs.push_back(std::async(std::launch::async, [&] { return service_->approve(id, person("boss", "Admin"), {}); }));
    int applied = 0;
    for (auto& r : runs) {
        const auto reply = r.get();
        // A loser sees IN_PROGRESS while the winner is still writing and ALREADY_DECIDED once it
        // has finished; which one depends on timing, so both are accepted. The audit counts below
        // show that the tag was written once, not merely reported once.
        if (reply.outcome == Outcome::Ok) ++applied;
        else EXPECT_TRUE(reply.body["error"] == "IN_PROGRESS" || reply.body["error"] == "ALREADY_DECIDED") << reply.body;
    }
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(auditRows("TAG_WRITE").size(), 1U);
    EXPECT_EQ(auditRows("AI_PROPOSAL_APPROVED").size(), 1U);
}

TEST_F(ProposalServiceTest, RejectionNeedsApprovalRightsAndCleansItsReason) {
    const auto id = fileTagWrite("[DEFAULT]Speed", 1);
    EXPECT_EQ(service_->reject(id, person("dev", "Developer"), "no").outcome, Outcome::Forbidden);
    // The tab becomes a space, and the 603 characters are cut to 500.
    const auto reply = service_->reject(id, person("approver", "Approver"), "a\tb" + std::string(600, 'x'));
    ASSERT_EQ(reply.outcome, Outcome::Ok);
    EXPECT_EQ(reply.body["proposal"]["reason"].get<std::string>().size(), 500U);
    EXPECT_EQ(reply.body["proposal"]["reason"].get<std::string>().substr(0, 3), "a b");
    const auto rows = auditRows("AI_PROPOSAL_REJECTED");
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_NE(rows[0].target.find("proposal=" + std::to_string(id) + " kind=tagWrite target=[DEFAULT]Speed proposer=agent:agent-1"),
              std::string::npos);
    // Takes the same lock as the notifier before reading the list. Only the last notice matters
    // here, since filing may have sent earlier ones.
    const std::lock_guard lock(noticesMutex_);
    EXPECT_EQ(notices_.back(), (std::pair<std::int64_t, std::string>{id, "rejected"}));
}

TEST_F(ProposalServiceTest, ANewScreenIsCommittedWithItsTrailer) {
    const std::string path = "projects/plant/screens/overview.json";
    // The last argument says whether the file is meant to be new. An array is refused because a
    // screen must be a JSON object, a missing file cannot be edited, and content equal to what is
    // on disk is no change.
    EXPECT_EQ(service_->proposeResourceChange(model(), path, "[1,2]", "r", true).error, "INVALID_CONTENT");
    EXPECT_EQ(service_->proposeResourceChange(model(), path, "{}", "r", false).error, "NOT_FOUND");
    EXPECT_EQ(service_->proposeResourceChange(model(), "projects/plant/screens/main.json", "{\n  \"a\": 1\n}\n", "r",
                                              false)
                  .error,
              "NO_CHANGE");
    const auto filed = service_->proposeResourceChange(model(), path, "{\n  \"title\": \"Overview\"\n}\n", "r", true);
    ASSERT_TRUE(filed.ok) << filed.error << filed.message;
    // A new file has no earlier content, so the base hash is empty. Filing alone leaves the disk
    // untouched; the file appears only on approval.
    EXPECT_TRUE(filed.proposal->baseHash.empty());
    EXPECT_EQ(fileText(path), "<missing>");

    const auto reply = service_->approve(filed.proposal->id, person("boss", "Admin"), {});
    ASSERT_EQ(reply.outcome, Outcome::Ok) << reply.body.dump();
    const std::string commit = reply.body["result"]["commit"];
    ASSERT_EQ(commit.size(), 40U);
    EXPECT_EQ(fileText(path), "{\n  \"title\": \"Overview\"\n}\n");
    const auto history = repo_->history(1, 0, "");
    ASSERT_TRUE(history);
    // The newline at the end of the search text makes the id match whole, so proposal 1 is not
    // mistaken for proposal 10.
    EXPECT_NE(history.value()[0].message.find("Vyra-Proposal: " + std::to_string(filed.proposal->id) + "\n"),
              std::string::npos);
    EXPECT_EQ(auditRows("AI_PROPOSAL_APPLIED").size(), 1U);
}

TEST_F(ProposalServiceTest, AFileEditedAfterProposingIsNotOverwrittenAndARestoreAfterALaterEditIsRefused) {
    const std::string path = "projects/plant/screens/main.json";
    const auto first = service_->proposeResourceChange(model(), path, "{\n  \"a\": 2\n}\n", "r", false);
    ASSERT_TRUE(first.ok) << first.message;
    // The diff is fixed at filing time against the content then on disk: one hunk of three lines
    // with a single line replaced.
    EXPECT_EQ(first.proposal->diff, "--- a/" + path + "\n+++ b/" + path + "\n@@ -1,3 +1,3 @@\n {\n-  \"a\": 1\n+  \"a\": 2\n }\n");
    std::ofstream(root_ / path) << "{\n  \"a\": 9\n}\n";
    // The file no longer matches the base the proposal was made from, so approval stops and
    // returns the present content. The proposal stays pending because nothing was applied.
    auto reply = service_->approve(first.proposal->id, person("boss", "Admin"), {});
    EXPECT_EQ(reply.body["error"], "RESOURCE_CHANGED");
    EXPECT_EQ(reply.body["current"]["content"], "{\n  \"a\": 9\n}\n");
    EXPECT_EQ(store_->get(first.proposal->id)->state, ProposalState::Pending);

    // Commit the hand edit, propose again, approve, then edit once more.
    repo_->stageGatewayFiles(true);
    // With the hand edit committed, the second proposal is based on 9, and its commit has that
    // version as its parent. That is why the restore at the end brings back 9 and not the original
    // 1.
    repo_->commitPaths({path}, "hand edit", {"me", ""});
    const auto second = service_->proposeResourceChange(model(), path, "{\n  \"a\": 3\n}\n", "r", false);
    ASSERT_TRUE(second.ok);
    reply = service_->approve(second.proposal->id, person("boss", "Admin"), {});
    ASSERT_EQ(reply.outcome, Outcome::Ok) << reply.body.dump();
    std::ofstream(root_ / path) << "{\n  \"a\": 4\n}\n";
    // The disk holds 4 while the proposal applied 3. Restoring now would throw away the later
    // edit, so it is refused and the file stays as it is.
    reply = service_->restore(second.proposal->id, person("boss", "Admin"), false);
    EXPECT_EQ(reply.outcome, Outcome::Conflict);
    EXPECT_EQ(reply.body["error"], "RESOURCE_CHANGED");
    EXPECT_EQ(fileText(path), "{\n  \"a\": 4\n}\n");

    // Put the applied content back: now the restore goes through and commits.
    std::ofstream(root_ / path) << "{\n  \"a\": 3\n}\n";
    // The approver can approve tag writes, but restoring a file needs a right this role does not
    // have.
    EXPECT_EQ(service_->restore(second.proposal->id, person("approver", "Approver"), false).outcome, Outcome::Forbidden);
    reply = service_->restore(second.proposal->id, person("boss", "Admin"), false);
    ASSERT_EQ(reply.outcome, Outcome::Ok) << reply.body.dump();
    EXPECT_EQ(fileText(path), "{\n  \"a\": 9\n}\n");
    // The caret is git's notation for the parent, here the version just before the proposal was
    // applied.
    EXPECT_EQ(reply.body["restoredTo"], reply.body["proposal"]["result"]["commit"].get<std::string>() + "^");
    EXPECT_EQ(reply.body["restoreCommit"].get<std::string>().size(), 40U);
    EXPECT_EQ(reply.body["proposal"]["result"]["restoredBy"], "boss");
    // The first proposal was never applied, so it has no commit to go back from.
    EXPECT_EQ(service_->restore(first.proposal->id, person("boss", "Admin"), false).body["error"], "NOT_RESTORABLE");
}

TEST_F(ProposalServiceTest, ToolsFileProposalsForModels) {
    ToolRegistry registry(AiService::makeGates(auth_.get(), [] { return true; }), {}, std::make_shared<AiWorkPool>(AiWorkPool::Options{}));
    bool enabled = true;
    // The switch is captured by reference and asked again on later calls, so setting it to false
    // below takes effect without registering the tools again.
    registerProposalTools(registry, *service_, [&enabled] { return enabled; });
    Principal caller;
    caller.name = "boss";
    caller.role = "Admin";
    auto outcome = registry.call(caller, "propose_tag_write",
                                 json{{"path", "[DEFAULT]Speed"}, {"value", 5}, {"rationale", "r"}});
    ASSERT_EQ(outcome.code, ToolOutcome::OK) << outcome.message;
    EXPECT_EQ(outcome.result["state"], "pending");
    EXPECT_EQ(outcome.result["note"], kProposalNote);
    // The rationale is missing, so the registry refuses the call and nothing is filed.
    outcome = registry.call(caller, "propose_tag_write", json{{"path", "[DEFAULT]Speed"}, {"value", 5}});
    EXPECT_EQ(outcome.code, ToolOutcome::BAD_ARGUMENTS);
    outcome = registry.call(caller, "propose_resource_change",
                            json{{"path", "projects/plant/screens/x.json"}, {"content", "{}"}, {"op", "create"},
                                 {"rationale", "r"}});
    ASSERT_EQ(outcome.code, ToolOutcome::OK) << outcome.message;
    EXPECT_EQ(outcome.result["newFile"], true);
    enabled = false;
    outcome = registry.call(caller, "propose_tag_write", json{{"path", "[DEFAULT]Speed"}, {"value", 5}, {"rationale", "r"}});
    EXPECT_NE(outcome.code, ToolOutcome::OK);
    // Two are pending: the first tag write and the new screen. The call without a rationale and
    // the one made after switching off added nothing.
    EXPECT_EQ(store_->count("pending"), 2);
}

TEST_F(ProposalServiceTest, ProposedFilesAreValidatedBeforeAnythingIsFiled) {
    ToolRegistry registry(AiService::makeGates(auth_.get(), [] { return true; }), {}, std::make_shared<AiWorkPool>(AiWorkPool::Options{}));
    validation::Validator validator;
    // The validator is an optional last argument. The previous test registers without one, which
    // is why its bare "{}" could be filed as a screen.
    registerProposalTools(registry, *service_, [] { return true; }, &validator);
    Principal caller;
    caller.name = "boss";
    caller.role = "Admin";
    // The tool takes the content as text, so the JSON is dumped before it is sent.
    const auto propose = [&](const std::string& path, const json& content) {
        return registry.call(caller, "propose_resource_change",
                             json{{"path", path}, {"content", content.dump()}, {"op", "create"}, {"rationale", "r"}});
    };
    // Validation comes first: even a path the proposal rules refuse fails it.
    const json noRoot = {{"name", "x"}};
    auto outcome = propose("projects/plant/screens/../x.json", noRoot);
    EXPECT_EQ(outcome.errorCode, "VALIDATION_FAILED");
    EXPECT_EQ(outcome.message,
              "Nothing was filed: the content did not pass validation. Fix these and propose again (you get one retry):\n"
              "A screen needs a 'root' component object (a 'coordinate' container holding the other components).");
    EXPECT_EQ(store_->count("pending"), 0);

    // This screen has the required root object but also an unknown prop. That is only a warning:
    // the proposal is filed, and the message comes back with the result.
    const json screen = {{"name", "x"},
                         {"root",
                          {{"id", "r"}, {"type", "coordinate"}, {"x", 0}, {"y", 0}, {"width", 10}, {"height", 10},
                           {"props", {{"colour", "red"}}}}}};
    outcome = propose("projects/plant/screens/x.json", screen);
    ASSERT_EQ(outcome.code, ToolOutcome::OK) << outcome.message;
    EXPECT_EQ(outcome.result["validationWarnings"],
              json::parse(R"([{"message":"root (r): 'colour' is not a known prop of 'coordinate'."}])"));
    EXPECT_EQ(store_->count("pending"), 1);
}

}  // namespace
}  // namespace arvane::ai::proposals
