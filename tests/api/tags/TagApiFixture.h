#pragma once
// A running web server with the real tag services behind the tag, tag-group,
// UDT and device controllers: the project file is loaded by the real
// configuration loader, its tag groups applied as the gateway applies them,
// tokens come from a real AuthManager, secrets go to a real secrets file, and
// the audit trail is a real SQLite file.

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/devices/IDeviceDirectory.h"
#include "api/server/StartupGate.h"
#include "api/support/HttpClient.h"
#include "api/support/Process.h"
#include "api/support/ServerFixture.h"
#include "api/support/TestControllers.h"
#include "api/taggroups/TagGroupController.h"
#include "api/tags/TagController.h"
#include "core/config/ConfigLoader.h"
#include "core/config/ConfigMigration.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "core/groups/TagGroupManager.h"
#include "core/groups/TagQualityMonitor.h"
#include "core/tags/DeviceTagRegistry.h"
#include "core/tags/TagManager.h"
#include "security/AuditLogger.h"
#include "security/SecretsManager.h"
#include "security/auth/AuthManager.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"
#include "support/LogCapture.h"

namespace arvane::test {

// The project document with the schema marker that keeps saves from migrating.
inline nlohmann::json projectDocument(nlohmann::json doc) {
    doc["schemaVersion"] = core::kCurrentSchemaVersion;
    return doc;
}

// The device directory the server is wired with; a test points it at its own
// devices, and without them the device API answers as if none were running.
class SwitchableDeviceDirectory final : public api::IDeviceDirectory {
public:
    void use(api::IDeviceDirectory* inner) {
        std::lock_guard lock(mutex_);
        inner_ = inner;
    }
    bool available() const override { return current() != nullptr; }
    nlohmann::json statusJson() const override {
        auto* inner = current();
        return inner ? inner->statusJson() : nlohmann::json::array();
    }
    std::shared_ptr<drivers::IDeviceConnection> find(const std::string& name) const override {
        auto* inner = current();
        return inner ? inner->find(name) : nullptr;
    }

private:
    api::IDeviceDirectory* current() const {
        std::lock_guard lock(mutex_);
        return inner_;
    }
    mutable std::mutex mutex_;
    api::IDeviceDirectory* inner_ = nullptr;
};

// Fails the test that owns it when a handler dropped a reply callback or
// answered a request twice: the client still gets a 500, so only the
// server's log shows the fault.
class ReplyFaultWatch {
public:
    ReplyFaultWatch()
        : sink_(std::make_shared<Sink>()), hub_(kordo::testsupport::captureHub(spdlog::default_logger())) {
        hub_->add_sink(sink_);
    }
    ~ReplyFaultWatch() {
        hub_->remove_sink(sink_);
        for (const auto& line : sink_->faults()) ADD_FAILURE() << line;
    }
    ReplyFaultWatch(const ReplyFaultWatch&) = delete;
    ReplyFaultWatch& operator=(const ReplyFaultWatch&) = delete;

private:
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> faults() {
            std::lock_guard lock(this->mutex_);
            return faults_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            const std::string_view text(msg.payload.data(), msg.payload.size());
            if (text.find("dropped its reply callback") != std::string_view::npos ||
                text.find("answered a request twice") != std::string_view::npos)
                faults_.emplace_back(text);
        }
        void flush_() override {}

    private:
        std::vector<std::string> faults_;
    };
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> hub_;
};

class TagApiServer {
public:
    // Adds to the parts the server's controllers are made from, and adds
    // providers of its own, before the server is wired; the fixture then
    // provides the tag, tag-group, UDT, device, configuration and system
    // controllers the extension did not.
    using Extension = std::function<void(TagApiServer& server, TestParts& parts, api::ControllerProviders& providers)>;

    explicit TagApiServer(const nlohmann::json& project, const Extension& extend = {})
        : server_(projectDocument(project)) {
        core::ConfigLoader loader(server_.configPath().string());
        bundle_ = loader.load(configStore_);
        auth_ = std::make_unique<security::auth::AuthManager>(std::string(48, 'k'), 3600,
                                                              (server_.dir() / "users.json").string(), 86400,
                                                              (server_.dir() / "refresh.json").string());
        audit_ = std::make_unique<security::AuditLogger>(auditPath().string());
        secrets_ = std::make_unique<security::SecretsManager>((server_.dir() / "secrets.json").string());
        groups_ = std::make_unique<core::TagGroupManager>();
        groups_->setTagManager(bundle_.tagManager.get());
        const auto doc = nlohmann::json::parse(readConfigText());
        groups_->applyGroups(*core::ConfigLoader::loadTagGroups(doc), core::collectTagGroupAssignments(doc));
        monitor_ = std::make_unique<core::TagQualityMonitor>(bundle_.tagManager.get());
        config_ = std::make_unique<core::ConfigService>(configStore_, server_.configPath());
        TestParts parts;
        parts.config = config_.get();
        parts.tagManager = bundle_.tagManager.get();
        parts.auth = auth_.get();
        parts.audit = audit_.get();
        parts.secrets = secrets_.get();
        parts.deviceTags = bundle_.deviceTagRegistry.get();
        parts.devices = &devices_;
        // One policy and one tag service for every door, as the gateway wires them.
        parts.policy = &policy_;
        parts.server = &server_.server();
        parts.outbound = &outbound_;
        parts.securityLive = &securityLive_;
        api::ControllerProviders providers;
        if (extend) extend(*this, parts, providers);
        parts.groups = groups_.get();
        parts.monitor = monitor_.get();
        tagService_.attach(services::TagServiceDeps{parts.tagManager, auth_.get(), audit_.get(), groups_.get(), {}});
        parts.tags = &tagService_;
        policy_.apply(nlohmann::json::parse(readConfigText()));
        addCoreControllers(providers, parts);
        if (!providers.provides("SystemController"))
            addSystemController(providers, server_.server(), auth_.get(), audit_.get(), true);
        server_.server().activate(std::move(providers), serverServicesOf(parts));
        server_.gate().open();
    }

    std::string token(const std::string& role) {
        if (!auth_->roleExists(role)) auth_->addRole(role, {});
        return "Bearer " + auth_->issueTokenFor("user-" + role, role).value_or("");
    }

    HttpReply call(const std::string& method, const std::string& target, const std::string& role = {},
                   const nlohmann::json& body = nullptr, std::map<std::string, std::string> headers = {}) {
        if (!role.empty()) headers["Authorization"] = token(role);
        std::string text;
        if (!body.is_null()) {
            headers["Content-Type"] = "application/json";
            text = body.dump();
        }
        return request(server_.port(), method, target, headers, text);
    }

    // Audit rows as the sqlite3 tool prints them: action|user|target|result|new value.
    std::string auditRows(const std::string& where = "1=1") const {
        return runCommand("sqlite3 " + shellQuote(auditPath().string()) + " " +
                          shellQuote("SELECT action, username, target, result, new_value FROM audit_events WHERE " +
                                     where + " ORDER BY id"))
            .output;
    }

    std::string readConfigText() const {
        std::ifstream in(server_.configPath());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path auditPath() const { return server_.dir() / "audit.db"; }
    core::TagManager& tags() { return *bundle_.tagManager; }
    core::DeviceTagRegistry& deviceTags() { return *bundle_.deviceTagRegistry; }
    security::auth::AuthManager& auth() { return *auth_; }
    security::AuditLogger& audit() { return *audit_; }
    // The configuration service the server is wired with, over the server's own store.
    core::ConfigService& config() { return *config_; }
    // The access policy the server is wired with.
    services::TagAccessPolicy& policy() { return policy_; }
    // The tag service every door of the server asks.
    services::TagService& tagService() { return tagService_; }
    // The tag groups the server's tags are applied to.
    core::TagGroupManager& tagGroups() { return *groups_; }
    // The tag controller the server made.
    api::TagController& tagController() { return *server_.server().tagController(); }
    RunningServer& server() { return server_; }
    // The devices behind the device API; null: none are running.
    void useDevices(api::IDeviceDirectory* devices) { devices_.use(devices); }

private:
    ReplyFaultWatch replyFaults_;        // outlives the server, whose threads log to it
    SwitchableDeviceDirectory devices_;  // outlives the server that asks it
    core::ConfigStore configStore_;      // outlives the service and the server
    services::TagAccessPolicy policy_;   // outlives the server that reads it
    // The gateway's own HTTP client and running security side, which a
    // restore applies to; they outlive the server.
    outbound::OutboundHttp outbound_;
    settings::SecurityLiveState securityLive_;
    services::IdempotencyStore idempotency_;
    services::TagService tagService_{policy_, idempotency_};
    std::unique_ptr<core::ConfigService> config_;
    RunningServer server_;
    core::RuntimeBundle bundle_;
    std::unique_ptr<security::auth::AuthManager> auth_;
    std::unique_ptr<security::AuditLogger> audit_;
    std::unique_ptr<security::SecretsManager> secrets_;
    std::unique_ptr<core::TagGroupManager> groups_;
    std::unique_ptr<core::TagQualityMonitor> monitor_;
};

inline nlohmann::json bodyOf(const HttpReply& r) {
    return r.body.empty() ? nlohmann::json() : nlohmann::json::parse(r.body, nullptr, false);
}

}  // namespace arvane::test
