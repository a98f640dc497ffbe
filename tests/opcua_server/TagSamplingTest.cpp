// Monitored items over the gateway's tags: what each sample delivers when a
// tag changes, goes away or stops being readable while it is followed.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "opcua/Client.h"
#include "opcua/StatusCodes.h"
#include "opcua_server/OpcUaServerEngine.h"
#include "LoopbackConfig.h"
#include "opcua_server/TagNodes.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"
#include "support/TagManagerSupport.h"
#include "support/TempDir.h"

using namespace arvane;
using namespace arvane::opcua_server;
using nlohmann::json;

namespace {

// Client handles, one per followed tag. Notifications carry the handle and not the tag path, so
// these numbers are the keys under which values are collected.
constexpr std::uint32_t kOpen = 1, kGone = 2, kHidden = 3, kPolicy = 4;

// Runs a real server engine on the loopback interface over a tag manager, with an access policy
// that can be changed while a client is subscribed. The members are declared in dependency order:
// the engine points to the service and the service to the tags, so destruction in reverse stops
// the users before what they use.
class TagSamplingTest : public ::testing::Test {
protected:
    void SetUp() override {
        tags_ = kordo::tagsupport::makeTagManager(dir_);
        for (const char* name : {"Open", "Gone", "Hidden", "Policy"})
            tags_->registerTagInProvider("DEFAULT", std::string("Plant/") + name, kordo::tagsupport::good(1.0), false,
                                         "");
        // Anonymous sessions may read every tag but "Policy", which is public
        // by its own entry only while the entry stands.
        openPolicy(true);
        // The service receives the address of the tag manager and works with the fixture's policy,
        // so a later openPolicy call affects sessions that are already open.
        service_ = std::make_unique<services::TagService>(
            services::TagServiceDeps{tags_.get(), nullptr, nullptr, nullptr, {}}, policy_, idempotency_);
        engine_ = std::make_unique<OpcUaServerEngine>(service_.get(), nullptr);
        // Set before start, so the certificate files land inside the temporary folder.
        engine_->setCertificateDirectory(dir_.path() / "certs");
        ASSERT_TRUE(engine_->start(test::loopbackConfig()));
    }
    // Applies a complete policy document each time. Access to "Policy" is withdrawn by leaving its
    // entry out, not by an explicit denial.
    void openPolicy(bool policyTagPublic) {
        json tagsEntry = json::array({{{"path", "Plant/Open"}, {"publicRead", true}},
                                      {{"path", "Plant/Gone"}, {"publicRead", true}},
                                      {{"path", "Plant/Hidden"}, {"publicRead", true}}});
        if (policyTagPublic) tagsEntry.push_back({{"path", "Plant/Policy"}, {"publicRead", true}});
        policy_.apply(json{{"providers", {{{"name", "DEFAULT"}, {"tags", tagsEntry}}}}});
    }
    void set(const char* name, double v) {
        tags_->writeTag(std::string("[DEFAULT]Plant/") + name, kordo::tagsupport::good(v));
    }

    kordo::testsupport::TempDir dir_;
    std::unique_ptr<core::TagManager> tags_;
    services::TagAccessPolicy policy_;
    services::IdempotencyStore idempotency_;
    std::unique_ptr<services::TagService> service_;
    std::unique_ptr<OpcUaServerEngine> engine_;
};

// Follows four tags through one subscription and then takes three away in different ways:
// deletion, a tag property and a policy change. "Open" stays readable and shows that sampling is
// still running.
TEST_F(TagSamplingTest, EachSampleKeepsTheTagsAccessRulesAndReportsWhatWentAway) {
    opcua::Client client(opcua::ClientConfig{});
    ASSERT_EQ(client.connect("opc.tcp://127.0.0.1:" + std::to_string(engine_->boundPort())), opcua::status::Good);
    std::mutex mutex;
    std::map<std::uint32_t, std::vector<opcua::DataValue>> seen;
    opcua::SubscriptionParameters params;
    params.publishingIntervalMs = 20;
    // The callback appends under the lock that the waiting code below also takes, so each handle
    // keeps its full history in order of arrival.
    auto sub = client.createSubscription(params, {[&](std::uint32_t, std::uint32_t handle, const opcua::DataValue& v) {
                                                      std::lock_guard lock(mutex);
                                                      seen[handle].push_back(v);
                                                  },
                                                  {}});
    ASSERT_TRUE(sub.ok());
    std::vector<opcua::MonitoredItemCreateRequest> items;
    for (const auto& [name, handle] :
         std::vector<std::pair<const char*, std::uint32_t>>{{"Open", kOpen}, {"Gone", kGone}, {"Hidden", kHidden},
                                                            {"Policy", kPolicy}}) {
        opcua::MonitoredItemCreateRequest r;
        r.itemToMonitor.nodeId = tagNodeId(2, std::string("[DEFAULT]Plant/") + name);
        r.requestedParameters.clientHandle = handle;
        r.requestedParameters.samplingInterval = 20;
        // Room for several samples between two publishes, so a quick run of changes is not reduced
        // to the newest one.
        r.requestedParameters.queueSize = 10;
        items.push_back(r);
    }
    const auto created = client.createMonitoredItems(sub.value.subscriptionId, items);
    ASSERT_TRUE(created.ok());
    // The call as a whole can succeed while single items fail, so each item's own status is
    // checked.
    for (const auto& r : created.value) ASSERT_TRUE(r.statusCode.isGood()) << opcua::statusCodeName(r.statusCode);

    // The last notification of `handle` once `done` holds for it.
    const auto waitFor = [&](std::uint32_t handle, auto done) -> std::optional<opcua::DataValue> {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            // Runs before the lock is taken. The callback locks the same non-recursive mutex, and
            // calling this with it held could block forever.
            client.runIterate(10);
            std::lock_guard lock(mutex);
            // Looks at the newest notification only. A value replaced before this check is missed
            // here, though it remains in the history.
            if (!seen[handle].empty() && done(seen[handle].back())) return seen[handle].back();
        }
        return std::nullopt;
    };
    const auto valueIs = [](double expected) {
        return [expected](const opcua::DataValue& v) {
            // Null both when the notification has no value and when the value is not a double, so
            // a refusal can never match a number.
            const double* d = v.value ? v.value->get<double>() : nullptr;
            return d != nullptr && *d == expected;
        };
    };
    const auto refused = [](const opcua::DataValue& v) { return !v.statusOrGood().isGood(); };
    // The first value of each tag must arrive before anything is changed; otherwise a later
    // refusal could come from an item that had never delivered.
    for (const auto handle : {kOpen, kGone, kHidden, kPolicy}) ASSERT_TRUE(waitFor(handle, valueIs(1.0))) << handle;
    set("Open", 2.0);
    EXPECT_TRUE(waitFor(kOpen, valueIs(2.0)));

    // A tag deleted while followed is an unknown node from its next sample on,
    // before the address space drops its node.
    tags_->removeTag("[DEFAULT]Plant/Gone");
    const auto gone = waitFor(kGone, refused);
    ASSERT_TRUE(gone);
    // The same status is expected for a deleted tag and, further down, for a hidden one, so a
    // client cannot tell the two apart.
    EXPECT_EQ(opcua::statusCodeName(gone->statusOrGood()), "BadNodeIdUnknown");
    EXPECT_FALSE(gone->value);

    // CanRead turned off, and a policy that no longer lets anonymous
    // sessions read: refused at once, and no later value is delivered.
    ASSERT_TRUE(tags_->setTagProperty("[DEFAULT]Plant/Hidden", "CanRead", core::TagValue{false}));
    openPolicy(false);
    for (const auto handle : {kHidden, kPolicy}) {
        const auto r = waitFor(handle, refused);
        ASSERT_TRUE(r) << handle;
        EXPECT_EQ(opcua::statusCodeName(r->statusOrGood()), "BadNodeIdUnknown") << handle;
        EXPECT_FALSE(r->value) << handle;
    }
    set("Hidden", 9.0);
    set("Policy", 9.0);
    set("Open", 3.0);
    // Written after the two 9.0 values, so its arrival shows that sampling went on after them. The
    // ten further rounds then leave time for a late notification to turn up.
    ASSERT_TRUE(waitFor(kOpen, valueIs(3.0)));
    for (int i = 0; i < 10; ++i) client.runIterate(10);
    std::lock_guard lock(mutex);
    // Searches the whole history, since a forbidden value followed by another refusal would not
    // show in the last notification.
    for (const auto handle : {kHidden, kPolicy, kGone})
        for (const auto& v : seen[handle]) EXPECT_FALSE(valueIs(9.0)(v)) << handle;
    EXPECT_TRUE(refused(seen[kGone].back()));
}

}  // namespace
