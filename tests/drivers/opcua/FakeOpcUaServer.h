/*
 * Keeps a node table, fault switches and call records in one server object, which the clients made
 * by the factory share by reference, so the server must outlive them. Connecting, creating
 * subscriptions and creating or deleting monitored items just set a flag or queue a completion;
 * runIterate carries them out on its caller's thread. It sleeps on the server's condition variable
 * until there is work, opens or loses the session, drops subscriptions on request, runs the queued
 * completions and last delivers changed values. A change is found by comparing a node's version
 * with the one an item last delivered. Browsing, reading and writing answer at once.
 */
#pragma once

// An OPC UA server and client in memory, behind the connection's client
// interface: stands in for the stack where its client is not there yet, and
// produces the faults a real server cannot be made to show on demand.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "drivers/opcua/IOpcUaClient.h"

namespace kordo::test {

using namespace arvane::drivers;

struct FakeNode {
    UaNodeId id;
    std::string browseName;
    std::string displayName;
    UaNodeClass nodeClass = UaNodeClass::Object;
    UaNodeId dataType;
    UaVariant value;
    UaStatusCode status = uastatus::Good;
    // Goes up by one with each setValue and each accepted write, so storing an equal value again
    // still counts as a change.
    std::uint64_t version = 0;
    std::vector<UaNodeId> children;
    // A bad status here makes writeValue return it and leave value and version alone; the attempt
    // is still recorded in writes.
    UaStatusCode writeStatus = uastatus::Good;
    std::function<UaVariant(const UaVariant&)> storeAs;  // what the node keeps of a written value
};

inline FakeNode makeNode(UaNodeId id, const std::string& name, UaNodeClass nodeClass, UaNodeId dataType = {},
                         UaVariant value = {}) {
    FakeNode node;
    node.id = std::move(id);
    node.browseName = name;
    node.displayName = name;
    node.nodeClass = nodeClass;
    node.dataType = std::move(dataType);
    node.value = std::move(value);
    return node;
}

class FakeOpcUaServer {
public:
    FakeOpcUaServer() {
        addNode(makeNode(UaNodeId::numericId(0, 84), "Root", UaNodeClass::Object));
        addNode(makeNode(UaNodeId::numericId(0, 85), "Objects", UaNodeClass::Object));
        link(UaNodeId::numericId(0, 84), UaNodeId::numericId(0, 85));
        certificate = {1, 2, 3, 4};
    }

    // Adding a node under an id already in the table replaces the whole entry, its children and
    // version included.
    void addNode(FakeNode node) {
        std::lock_guard lock(mutex);
        nodes[key(node.id)] = std::move(node);
    }
    // A parent not in the table gets a blank entry here, and a later addNode for it would replace
    // that entry and lose the link, so add the parent first. Linking a child twice lists it twice
    // when browsing.
    void link(const UaNodeId& parent, const UaNodeId& child) {
        std::lock_guard lock(mutex);
        nodes[key(parent)].children.push_back(child);
    }
    // A folder under Objects (or under `parent`).
    UaNodeId folder(const std::string& name, std::uint32_t id, UaNodeId parent = UaNodeId::numericId(0, 85)) {
        const auto node = UaNodeId::numericId(2, id);
        addNode(makeNode(node, name, UaNodeClass::Object));
        link(parent, node);
        return node;
    }
    // The type number serves both as the namespace 0 id of the data type and as the type of the
    // variant, so the two agree.
    UaNodeId variable(const std::string& name, UaNodeId node, std::uint32_t type, UaVariant::Payload value,
                      UaNodeId parent = UaNodeId::numericId(0, 85)) {
        addNode(makeNode(node, name, UaNodeClass::Variable, UaNodeId::numericId(0, type), UaVariant::of(type, value)));
        link(parent, node);
        return node;
    }
    void setValue(const UaNodeId& node, UaVariant value, UaStatusCode status = uastatus::Good) {
        {
            std::lock_guard lock(mutex);
            auto& n = nodes[key(node)];
            n.value = std::move(value);
            n.status = status;
            ++n.version;
        }
        wake.notify_all();
    }
    // Returns a copy taken under the lock. An unknown id yields the value of a blank node, which
    // stays in the table afterwards.
    UaVariant valueOf(const UaNodeId& node) {
        std::lock_guard lock(mutex);
        return nodes[key(node)].value;
    }
    void setUp(bool value) {
        up = value;
        wake.notify_all();
    }
    // The server drops the subscription on its own (as on a lifetime expiry).
    void deleteSubscriptions() {
        deleteRequested = true;
        wake.notify_all();
    }
    // Offers three endpoints for the url as it was passed in: one without security and without a
    // certificate, then Sign and SignAndEncrypt, both carrying the server certificate.
    std::vector<UaEndpoint> endpoints(const std::string& url) {
        std::lock_guard lock(mutex);
        std::vector<UaEndpoint> list;
        list.push_back({url, UaSecurityMode::None, "http://opcfoundation.org/UA/SecurityPolicy#None", {}, appUri});
        for (auto mode : {UaSecurityMode::Sign, UaSecurityMode::SignAndEncrypt})
            list.push_back({url, mode, "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", certificate, appUri});
        return list;
    }

    // The text form is the identity of a node: ids that print the same share one entry.
    static std::string key(const UaNodeId& id) { return nodeIdText(id); }

    // Guards the node table, the certificate and the record vectors; the atomics are read without
    // it. It is not recursive, so code holding it must not call a method that locks it again.
    std::mutex mutex;
    std::condition_variable wake;
    std::map<std::string, FakeNode> nodes;
    std::atomic<bool> up{true};
    // Non-zero: the endpoint lookup of that number from now fails once, as
    // a server still coming up may answer one lookup and not the next.
    std::atomic<int> failLookupNumber{0};
    std::atomic<bool> refuseConnectAtOnce{false};
    std::atomic<bool> deleteRequested{false};
    // Calls into a client from inside its own runIterate (its callbacks).
    std::atomic<int> reentrantDisconnects{0};
    std::atomic<bool> failSubscriptionCreate{false};
    // Counts DataType reads that found their node; reads of unknown nodes return before the count.
    std::atomic<int> dataTypeReads{0};
    std::atomic<int> subscriptionsCreated{0};
    std::vector<std::uint8_t> certificate;
    std::string appUri = "urn:fake:server";
    struct Write {
        UaNodeId node;
        UaVariant value;
    };
    // Holds write attempts in order, refused ones included. A write without an open session is not
    // recorded.
    std::vector<Write> writes;
    struct Sampling {
        std::uint32_t monitoredItemId;
        double samplingMs;
    };
    std::vector<Sampling> samplings;  // every create and modify, in order
    std::vector<OpcUaClientConfig> configs;
};

class FakeOpcUaClient final : public IOpcUaClient {
public:
    // Like a real client, it opens no channel to a server whose certificate
    // it was not told to trust (when told of any).
    FakeOpcUaClient(FakeOpcUaServer& server, std::vector<std::vector<std::uint8_t>> trusted)
        : server_(server), trusted_(std::move(trusted)) {}

    void setCallbacks(Callbacks callbacks) override { callbacks_ = std::move(callbacks); }
    void connectAsync(const std::string&) override {
        if (server_.refuseConnectAtOnce) throw std::runtime_error("BadCommunicationError");
        // Just notes the wish; a later runIterate opens the session once the server is up and its
        // certificate is trusted.
        wanted_ = true;
    }
    void runIterate(int timeoutMs) override {
        inIterate_ = true;
        // Clears the flag on every way out, the early returns and a throwing callback included;
        // otherwise later disconnects would be counted as reentrant.
        struct Leave {
            bool& flag;
            ~Leave() { flag = false; }
        } leave{inIterate_};
        bool trusted = true;
        {
            std::unique_lock lock(server_.mutex);
            server_.wake.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return stop_.load() || pending(); });
            // A stop made before this call ends the wait at once and is used up here, so it cuts
            // short one wait, not the following ones. The rest of the iteration still runs.
            stop_ = false;
            // Evaluated while the lock is held, because it reads the certificate, and kept for use
            // below, where callbacks run unlocked.
            trusted = trusts();
        }
        if (wanted_ && !open_ && server_.up && trusted) {
            open_ = true;
            if (callbacks_.connected) callbacks_.connected();
            if (callbacks_.sessionActivated) callbacks_.sessionActivated();
        } else if (open_ && !server_.up) {
            lose();
            return;
        }
        // Checked anew because a callback just above may have called disconnect.
        if (!open_) return;
        if (server_.deleteRequested.exchange(false)) {
            // The callbacks walk a copy after both maps are emptied, so one that disconnects
            // cannot disturb the loop. Queued completions stay: an item still waiting for a
            // dropped subscription then ends with BadSubscriptionIdInvalid.
            auto subs = subscriptions_;
            subscriptions_.clear();
            items_.clear();
            for (auto& [id, deleted] : subs)
                if (deleted) deleted(id);
        }
        // Completions go first, so an item created in this iteration gets its first value in the
        // same call, after its done callback.
        runCompletions();
        deliverChanges();
    }
    void stop() override {
        stop_ = true;
        server_.wake.notify_all();
    }
    // Closes at once rather than in the next iteration: an open session has its closing callbacks
    // run before this returns, while a client without one gets none.
    void disconnect() override {
        if (inIterate_) ++server_.reentrantDisconnects;
        wanted_ = false;
        if (open_) lose();
    }

    std::vector<UaReference> browseChildren(const UaNodeId& node) override {
        requireSession();
        std::lock_guard lock(server_.mutex);
        std::vector<UaReference> refs;
        const auto it = server_.nodes.find(FakeOpcUaServer::key(node));
        if (it == server_.nodes.end()) throw std::runtime_error("BadNodeIdUnknown");
        for (const auto& child : it->second.children) {
            const auto& c = server_.nodes[FakeOpcUaServer::key(child)];
            refs.push_back({child, 0, c.browseName, c.displayName, c.nodeClass});
        }
        return refs;
    }
    // Two statuses are in play: result.status speaks for the read call, result.value.status for
    // the node. An unknown node therefore gives Good in the first and BadNodeIdUnknown in the
    // second, and nothing is thrown, unlike in browseChildren.
    UaReadResult readAttribute(const UaNodeId& node, UaAttribute attribute) override {
        UaReadResult result;
        if (!open_) {
            result.status = uastatus::BadSessionClosed;
            return result;
        }
        std::lock_guard lock(server_.mutex);
        const auto it = server_.nodes.find(FakeOpcUaServer::key(node));
        result.status = uastatus::Good;
        if (it == server_.nodes.end()) {
            result.value.status = uastatus::BadNodeIdUnknown;
            return result;
        }
        const auto& n = it->second;
        result.value.hasValue = true;
        switch (attribute) {
            case UaAttribute::NodeClass: result.nodeClass = n.nodeClass; break;
            case UaAttribute::DataType:
                ++server_.dataTypeReads;
                result.nodeId = n.dataType;
                break;
            case UaAttribute::Value:
                result.value.value = n.value;
                result.value.status = n.status;
                break;
            // Other attributes come back Good with hasValue set but no content filled in.
            default: break;
        }
        return result;
    }
    UaStatusCode writeValue(const UaNodeId& node, const UaVariant& value) override {
        if (!open_) return uastatus::BadSessionClosed;
        {
            std::lock_guard lock(server_.mutex);
            auto& n = server_.nodes[FakeOpcUaServer::key(node)];
            server_.writes.push_back({node, value});
            if (isBad(n.writeStatus)) return n.writeStatus;
            // storeAs lets a node keep something other than what was written, such as a clamped
            // number. It runs with the server mutex held, so it must not call the server's locking
            // methods.
            n.value = n.storeAs ? n.storeAs(value) : value;
            // The next runIterate sees the new version through changed() before it would sleep, so
            // a client is also notified of its own writes.
            ++n.version;
        }
        return uastatus::Good;
    }
    void createSubscription(const UaSubscriptionParams&, SubscriptionDone done, SubscriptionDeleted deleted) override {
        requireSession();
        completions_.push_back([this, done, deleted] {
            // Read when the completion runs, not when the call was made, and it stays in force
            // until a test clears it.
            if (server_.failSubscriptionCreate) {
                done(uastatus::BadTimeout, 0);
                return;
            }
            const auto id = ++nextId_;
            subscriptions_[id] = deleted;
            ++server_.subscriptionsCreated;
            done(uastatus::Good, id);
        });
    }
    void createMonitoredItem(std::uint32_t subscriptionId, const UaMonitoredItemParams& params, ItemDone done,
                             DataChange onChange) override {
        requireSession();
        // Captures by value, since the caller's params may be gone by the time this runs.
        completions_.push_back([this, subscriptionId, params, done, onChange] {
            if (!subscriptions_.count(subscriptionId)) {
                done(uastatus::BadSubscriptionIdInvalid, 0);
                return;
            }
            {
                std::lock_guard lock(server_.mutex);
                if (!server_.nodes.count(FakeOpcUaServer::key(params.node))) {
                    done(uastatus::BadNodeIdUnknown, 0);
                    return;
                }
            }
            const auto id = ++nextId_;
            // A fresh node has version 0, so starting at 0 would make its value look delivered
            // already. The all-ones start differs from it, and the current value goes out as the
            // first notification.
            items_[id] = {subscriptionId, params.node, onChange, ~std::uint64_t{0}};
            {
                std::lock_guard lock(server_.mutex);
                server_.samplings.push_back({id, params.samplingIntervalMs});
            }
            done(uastatus::Good, id);
        });
    }
    void deleteMonitoredItem(std::uint32_t, std::uint32_t monitoredItemId, StatusDone done) override {
        completions_.push_back([this, monitoredItemId, done] {
            // erase returns how many items it removed, so deleting the same item twice gives Good,
            // then BadMonitoredItemIdInvalid.
            done(items_.erase(monitoredItemId) ? uastatus::Good : uastatus::BadMonitoredItemIdInvalid);
        });
    }
    // Answers directly instead of queuing, and grants exactly the interval asked for. The interval
    // is just recorded; it has no effect on when changes are delivered.
    std::pair<UaStatusCode, double> modifySamplingInterval(std::uint32_t subscriptionId, std::uint32_t monitoredItemId,
                                                           double samplingMs) override {
        if (!subscriptions_.count(subscriptionId)) return {uastatus::BadSubscriptionIdInvalid, 0};
        if (!items_.count(monitoredItemId)) return {uastatus::BadMonitoredItemIdInvalid, 0};
        std::lock_guard lock(server_.mutex);
        server_.samplings.push_back({monitoredItemId, samplingMs});
        return {uastatus::Good, samplingMs};
    }

private:
    struct Item {
        std::uint32_t subscriptionId;
        UaNodeId node;
        DataChange onChange;
        std::uint64_t deliveredVersion;
    };

    // Called with the server mutex held, as the wait condition of runIterate. A new reason for
    // runIterate to act must be added here too, or it is served only when something else wakes the
    // wait or the timeout runs out.
    bool pending() const {
        return !completions_.empty() || server_.deleteRequested || (wanted_ && !open_ && server_.up && trusts()) ||
               (open_ && !server_.up) || changed();
    }
    // Called with the server mutex held.
    bool trusts() const {
        return trusted_.empty() || std::find(trusted_.begin(), trusted_.end(), server_.certificate) != trusted_.end();
    }
    // Called with the server mutex held.
    bool changed() const {
        for (const auto& [id, item] : items_) {
            const auto it = server_.nodes.find(FakeOpcUaServer::key(item.node));
            if (it != server_.nodes.end() && it->second.version != item.deliveredVersion) return true;
        }
        return false;
    }
    void requireSession() const {
        if (!open_) throw std::runtime_error("BadSessionClosed");
    }
    void runCompletions() {
        // Each entry is taken off the queue before it runs, because it may queue more or, by
        // disconnecting, clear the queue. Entries added meanwhile run in the same loop: a
        // subscription's done callback can request an item, and that item is created in the same
        // iteration.
        while (!completions_.empty()) {
            auto next = std::move(completions_.front());
            completions_.pop_front();
            next();
        }
    }
    // Collects under the lock and calls the handlers after releasing it, so they may read and
    // write nodes. Several changes between two iterations merge into one: after three setValue
    // calls the version has moved from 0 to 3, and the handler sees the third value alone.
    void deliverChanges() {
        std::vector<std::pair<std::uint32_t, UaDataValue>> due;
        {
            std::lock_guard lock(server_.mutex);
            for (auto& [id, item] : items_) {
                const auto& n = server_.nodes[FakeOpcUaServer::key(item.node)];
                if (n.version == item.deliveredVersion) continue;
                item.deliveredVersion = n.version;
                due.push_back({id, UaDataValue{true, n.value, n.status}});
            }
        }
        for (auto& [id, value] : due) {
            // Looked up again because an earlier handler in this loop may have closed the session
            // and emptied items_.
            const auto it = items_.find(id);
            if (it != items_.end() && it->second.onChange) it->second.onChange(it->second.subscriptionId, id, value);
        }
    }
    // State is reset before the callbacks, so a disconnect made from one of them does not come
    // back in here. Queued completions are discarded without calling done, and subscriptions go
    // without their deleted callback. wanted_ is left as it is, so after an outage the client
    // reconnects by itself.
    void lose() {
        open_ = false;
        subscriptions_.clear();
        items_.clear();
        completions_.clear();
        if (callbacks_.sessionClosed) callbacks_.sessionClosed();
        if (callbacks_.disconnected) callbacks_.disconnected();
    }

    FakeOpcUaServer& server_;
    std::vector<std::vector<std::uint8_t>> trusted_;
    Callbacks callbacks_;
    // Atomic so that stop may come from another thread; the plain flags below belong to the thread
    // that calls runIterate.
    std::atomic<bool> stop_{false};
    bool wanted_ = false;
    bool open_ = false;
    bool inIterate_ = false;
    // Shared by subscriptions and items and not reset when the session is lost: the first
    // subscription gets 1, its first item 2, and ids from an old session are not handed out again
    // after a reconnect.
    std::uint32_t nextId_ = 0;
    std::deque<std::function<void()>> completions_;
    std::map<std::uint32_t, SubscriptionDeleted> subscriptions_;
    std::map<std::uint32_t, Item> items_;
};

class FakeOpcUaFactory final : public IOpcUaClientFactory {
public:
    explicit FakeOpcUaFactory(FakeOpcUaServer& server) : server_(server) {}

    std::unique_ptr<IOpcUaClient> createClient(const OpcUaClientConfig& config) override {
        {
            std::lock_guard lock(server_.mutex);
            server_.configs.push_back(config);
        }
        return std::make_unique<FakeOpcUaClient>(server_, config.trustedCertificates);
    }
    std::vector<UaEndpoint> discoverEndpoints(const std::string& url, const OpcUaClientConfig&) override {
        if (!server_.up) throw std::runtime_error("BadCommunicationError");
        // With 2 set, the first lookup lowers it to 1 and succeeds, the second reaches 0 and
        // throws, and later ones succeed because 0 turns the check off. Lookups while the server
        // is down throw earlier and are not counted.
        if (server_.failLookupNumber > 0 && --server_.failLookupNumber == 0)
            throw std::runtime_error("BadCommunicationError");
        return server_.endpoints(url);
    }
    bool ensureApplicationCertificate(const std::string& certPath, const std::string& keyPath, const std::string&,
                                      const std::string&, bool) override {
        // Existing files are kept only when both can be opened; if either is missing, both are
        // written anew with placeholder text.
        std::ifstream c(certPath), k(keyPath);
        if (c && k) return true;
        std::filesystem::create_directories(std::filesystem::path(certPath).parent_path());
        std::filesystem::create_directories(std::filesystem::path(keyPath).parent_path());
        std::ofstream(certPath) << "certificate";
        std::ofstream(keyPath) << "key";  // the umask's rights, as a careless generator would leave them
        return true;
    }
    std::string certificateSubject(const std::vector<std::uint8_t>&) override { return "/CN=fake server"; }

private:
    FakeOpcUaServer& server_;
};

}  // namespace kordo::test
