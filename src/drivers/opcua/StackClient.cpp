/*
 * Adapts the OPC UA stack's client to the IOpcUaClient interface and translates node ids, variants
 * and data values between the two sets of types. The factory turns a configuration into a
 * StackClient, which forwards calls to the stack and wraps its callbacks. Data changes are routed
 * by a client handle chosen here: handlers_ finds the receiver by handle, and handleOfItem_ leads
 * from the server's item id back to the handle. These maps have no lock, so calls and stack
 * callbacks must not run at the same time. Connect and browse failures are thrown, while reads,
 * writes and item operations report status codes.
 */
#include "drivers/opcua/StackClient.h"

#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include <spdlog/spdlog.h>

#include "opcua/Client.h"
#include "opcua/crypto/Certificate.h"
#include "opcua/crypto/OpcUaCert.h"

namespace arvane::drivers {

namespace {

namespace ua = arvane::opcua;
namespace cert = arvane::opcua::crypto;

// BrowseNext rounds of one Browse: a server that never stops handing out
// continuation points must not keep the IO thread forever.
constexpr int kMaxBrowseNextRounds = 1000;

// Numeric and string ids are rebuilt from their parts. Other kinds carry only their text form,
// which is parsed again here; text that does not parse throws.
ua::NodeId toStack(const UaNodeId& id) {
    switch (id.kind) {
        case UaNodeId::Kind::Numeric: return ua::NodeId(id.namespaceIndex, id.numeric);
        case UaNodeId::Kind::String: return ua::NodeId(id.namespaceIndex, id.text);
        case UaNodeId::Kind::Other: break;
    }
    if (auto parsed = ua::NodeId::parse(id.text)) return *parsed;
    throw std::runtime_error("node id '" + id.text + "' does not parse");
}

// Ids that are neither numeric nor string keep only their text, the form toStack parses back.
UaNodeId fromStack(const ua::NodeId& id) {
    if (const auto* n = std::get_if<std::uint32_t>(&id.identifier)) return UaNodeId::numericId(id.namespaceIndex, *n);
    if (const auto* s = std::get_if<std::string>(&id.identifier)) return UaNodeId::stringId(id.namespaceIndex, *s);
    return UaNodeId::otherId(id.toString());
}

// An array keeps its type id and flag but loses its elements. That is enough for scalarToTagValue
// to refuse it and for describeVariant to name it.
UaVariant fromStack(const ua::Variant& v) {
    UaVariant out;
    out.typeId = static_cast<std::uint32_t>(v.type());
    out.isArray = v.isArray;
    if (v.isArray) return out;
    // Widens each scalar to one of a few payload forms: signed integers to int64, unsigned ones to
    // uint64, float to double. An Int16 of -5 becomes an int64 -5 with the Int16 type id beside
    // it. A DateTime passes as its raw tick count, and types without a form here leave an empty
    // payload.
    out.payload = std::visit(
        [](const auto& x) -> UaVariant::Payload {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>) return x;
            else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t> ||
                               std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>)
                return static_cast<std::int64_t>(x);
            else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                               std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>)
                return static_cast<std::uint64_t>(x);
            else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) return static_cast<double>(x);
            else if constexpr (std::is_same_v<T, std::string>) return x;
            else if constexpr (std::is_same_v<T, ua::DateTime>) return x.ticks;
            else return std::monostate{};
        },
        v.value);
    return out;
}

// Narrows the payload back to the width named by typeId. Ranges are not checked here, so the
// caller must have done it, as tagValueToNodeVariant does; an SByte payload of 200 would become
// -56. A payload of the wrong form, or a type without a case such as DateTime, throws.
ua::Variant toStack(const UaVariant& v) {
    const auto* i = std::get_if<std::int64_t>(&v.payload);
    const auto* u = std::get_if<std::uint64_t>(&v.payload);
    const auto* d = std::get_if<double>(&v.payload);
    switch (v.typeId) {
        case uatype::Boolean:
            if (const auto* b = std::get_if<bool>(&v.payload)) return ua::Variant(*b);
            break;
        case uatype::SByte: if (i) return ua::Variant(static_cast<std::int8_t>(*i)); break;
        case uatype::Byte: if (u) return ua::Variant(static_cast<std::uint8_t>(*u)); break;
        case uatype::Int16: if (i) return ua::Variant(static_cast<std::int16_t>(*i)); break;
        case uatype::UInt16: if (u) return ua::Variant(static_cast<std::uint16_t>(*u)); break;
        case uatype::Int32: if (i) return ua::Variant(static_cast<std::int32_t>(*i)); break;
        case uatype::UInt32: if (u) return ua::Variant(static_cast<std::uint32_t>(*u)); break;
        case uatype::Int64: if (i) return ua::Variant(*i); break;
        case uatype::UInt64: if (u) return ua::Variant(*u); break;
        case uatype::Float: if (d) return ua::Variant(static_cast<float>(*d)); break;
        case uatype::Double: if (d) return ua::Variant(*d); break;
        case uatype::String:
            if (const auto* s = std::get_if<std::string>(&v.payload)) return ua::Variant(*s);
            break;
        default: break;
    }
    throw std::runtime_error("a value of type id " + std::to_string(v.typeId) + " cannot be written");
}

UaDataValue fromStack(const ua::DataValue& dv) {
    UaDataValue out;
    // A null variant counts as no value, the same as an absent one.
    out.hasValue = dv.value.has_value() && !dv.value->isEmpty();
    if (dv.value) out.value = fromStack(*dv.value);
    // A data value may leave out its status, which in OPC UA means Good.
    out.status = dv.statusOrGood().code;
    return out;
}

// Certificates may come as DER or PEM files; the stack wants DER.
cert::Bytes derOf(const std::vector<std::uint8_t>& bytes) {
    if (auto c = cert::Certificate::fromDer(bytes)) return c->der();
    if (auto c = cert::Certificate::fromPem(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
        return c->der();
    throw std::runtime_error("a certificate does not parse as DER or PEM");
}

// The callbacks handed to the stack capture `this`, so the object must stay at one address while
// client_ can call back.
class StackClient final : public IOpcUaClient {
public:
    explicit StackClient(ua::ClientConfig config) : client_(std::move(config)) {}

    void setCallbacks(Callbacks callbacks) override {
        // Stored first, because the wrappers look into callbacks_ when they run. Each tests its
        // target, so the caller may leave some of them empty.
        callbacks_ = std::move(callbacks);
        ua::ClientCallbacks wrapped;
        wrapped.onConnected = [this] {
            if (callbacks_.connected) callbacks_.connected();
        };
        wrapped.onSessionActivated = [this] {
            if (callbacks_.sessionActivated) callbacks_.sessionActivated();
        };
        wrapped.onSessionClosed = [this] {
            // The items of a lost session are gone with it.
            handlers_.clear();
            handleOfItem_.clear();
            // Called after both maps are cleared, so items the caller creates from inside this
            // callback are not wiped.
            if (callbacks_.sessionClosed) callbacks_.sessionClosed();
        };
        wrapped.onDisconnected = [this] {
            if (callbacks_.disconnected) callbacks_.disconnected();
        };
        client_.setCallbacks(std::move(wrapped));
        // A refused session has its own route and passes on the status as a name, not a code.
        client_.setSessionFailedCallback([this](ua::StatusCode status) {
            if (callbacks_.sessionRefused) callbacks_.sessionRefused(ua::statusCodeName(status));
        });
    }
    void connectAsync(const std::string& endpointUrl) override {
        // Only a failure to start is thrown here; how the connection turns out is told through the
        // callbacks.
        const auto status = client_.connectAsync(endpointUrl);
        if (status.isBad()) throw std::runtime_error(ua::statusCodeName(status));
    }
    // `timeoutMs` must not be negative: -1 would turn into 4294967295 ms.
    void runIterate(int timeoutMs) override { client_.runIterate(static_cast<std::uint32_t>(timeoutMs)); }
    // Each iteration ends within its own short time-out.
    void stop() override {}
    void disconnect() override { client_.disconnect(); }

    // Collects the children page by page: one Browse, then BrowseNext for as long as the server
    // returns a continuation point. Any failure throws, and the pages gathered so far are
    // discarded, so a returned list is complete.
    std::vector<UaReference> browseChildren(const UaNodeId& node) override {
        ua::BrowseDescription description;
        description.nodeId = toStack(node);
        auto result = client_.browse(description);
        // This is the status of the call as a whole; the page carries a second one for the node,
        // checked in the loop.
        if (!result.ok()) throw std::runtime_error("Browse failed: " + std::string(ua::statusCodeName(result.status)));
        std::vector<UaReference> children;
        auto page = std::move(result.value);
        for (int round = 0;; ++round) {
            if (page.statusCode.isBad())
                throw std::runtime_error("Browse failed: " + std::string(ua::statusCodeName(page.statusCode)));
            for (const auto& ref : page.references) {
                children.push_back({fromStack(ref.nodeId.nodeId), ref.nodeId.serverIndex, ref.browseName.name,
                                    ref.displayName.text, static_cast<UaNodeClass>(ref.nodeClass)});
            }
            if (page.continuationPoint.empty()) break;
            // Tested only when another page is due: rounds 0 to 999 may each fetch one, so a
            // browse ends after at most 1001 pages, the first included.
            if (round >= kMaxBrowseNextRounds) {
                // `true` asks the server to release the continuation point without sending another
                // page, so it does not go on holding it. The answer is ignored, since the browse
                // fails anyway.
                client_.browseNext({page.continuationPoint}, true);
                throw std::runtime_error("Browse gave no end of continuation points");
            }
            auto next = client_.browseNext({page.continuationPoint}, false);
            // One continuation point was sent, so exactly one result has to come back before
            // front() is used.
            if (!next.ok() || next.value.size() != 1)
                throw std::runtime_error("BrowseNext failed: " + std::string(ua::statusCodeName(next.status)));
            page = std::move(next.value.front());
        }
        return children;
    }
    UaReadResult readAttribute(const UaNodeId& node, UaAttribute attribute) override {
        const auto read = client_.readAttribute(toStack(node), static_cast<ua::AttributeId>(attribute));
        UaReadResult result;
        // The read has its own status beside the one inside the data value, and callers need to
        // look at both.
        result.status = read.status.code;
        result.value = fromStack(read.value);
        if (read.value.value) {
            // A node id has no payload form in UaVariant, so it is taken from the stack's variant
            // directly.
            if (const auto* id = read.value.value->get<ua::NodeId>()) result.nodeId = fromStack(*id);
            // Node classes travel as Int32. This is filled for any Int32 value, so it means
            // something only when the node class attribute was requested.
            if (const auto* cls = read.value.value->get<std::int32_t>()) result.nodeClass = static_cast<UaNodeClass>(*cls);
        }
        return result;
    }
    UaStatusCode writeValue(const UaNodeId& node, const UaVariant& value) override {
        // A bad node id or an unsupported value throws from toStack before anything is sent; a
        // refusal of the write comes back as the code.
        return client_.writeValue(toStack(node), toStack(value)).code;
    }

    void createSubscription(const UaSubscriptionParams& params, SubscriptionDone done,
                            SubscriptionDeleted deleted) override {
        ua::SubscriptionParameters p;
        p.publishingIntervalMs = params.publishingIntervalMs;
        p.lifetimeCount = params.lifetimeCount;
        p.maxKeepAliveCount = params.maxKeepAliveCount;
        p.maxNotificationsPerPublish = params.maxNotificationsPerPublish;
        p.priority = params.priority;
        ua::SubscriptionCallbacks callbacks;
        callbacks.onDataChange = [this](std::uint32_t subscriptionId, std::uint32_t handle, const ua::DataValue& dv) {
            // The handle is the one set in createMonitoredItem. A notification that arrives after
            // its item was deleted or its session closed finds no entry and is dropped.
            const auto it = handlers_.find(handle);
            if (it == handlers_.end() || !it->second.onChange) return;
            // The item id passed on is still 0 if a change arrives before the answer to the create
            // request.
            it->second.onChange(subscriptionId, it->second.monitoredItemId, fromStack(dv));
        };
        callbacks.onDeleted = std::move(deleted);
        client_.createSubscriptionAsync(p, std::move(callbacks),
                                        [done = std::move(done)](ua::StatusCode status, const ua::SubscriptionInfo& info) {
                                            // The id is of use only when the status is good.
                                            done(status.code, info.subscriptionId);
                                        });
    }
    void createMonitoredItem(std::uint32_t subscriptionId, const UaMonitoredItemParams& params, ItemDone done,
                             DataChange onChange) override {
        // Handles start at 1 and are not reset when a session closes, so a late notification for
        // an old item cannot reach the handler of a new one.
        const auto handle = ++nextHandle_;
        // Registered before the request goes out, so a first value that overtakes the create
        // response still finds its handler.
        handlers_[handle] = {0, std::move(onChange)};
        ua::MonitoredItemCreateRequest request;
        request.itemToMonitor.nodeId = toStack(params.node);
        request.itemToMonitor.attributeId = ua::AttributeId::Value;
        request.monitoringMode = ua::MonitoringMode::Reporting;
        request.requestedParameters.clientHandle = handle;
        request.requestedParameters.samplingInterval = params.samplingIntervalMs;
        request.requestedParameters.queueSize = params.queueSize;
        request.requestedParameters.discardOldest = params.discardOldest;
        client_.createMonitoredItemsAsync(
            subscriptionId, {std::move(request)},
            [this, handle, done = std::move(done)](ua::StatusCode status,
                                                   const std::vector<ua::MonitoredItemCreateResult>& results) {
                // Two levels of status: a bad service status decides alone, otherwise the code of
                // the single item counts. A result count other than one is reported as
                // BadUnexpectedError.
                UaStatusCode code = status.code;
                std::uint32_t id = 0;
                if (!status.isBad()) {
                    code = results.size() == 1 ? results[0].statusCode.code : uastatus::BadUnexpectedError;
                    if (results.size() == 1) id = results[0].monitoredItemId;
                }
                if (isGood(code)) {
                    // Looked up again because the session may have closed in the meantime and
                    // emptied the map; operator[] would bring back an entry without a receiver.
                    if (const auto it = handlers_.find(handle); it != handlers_.end()) it->second.monitoredItemId = id;
                    handleOfItem_[id] = handle;
                } else {
                    // A refused item sends no notifications, so its handler is dropped.
                    handlers_.erase(handle);
                }
                // Runs after the maps are up to date, so the caller may delete or modify the item
                // from within `done`.
                done(code, id);
            });
    }
    void deleteMonitoredItem(std::uint32_t subscriptionId, std::uint32_t monitoredItemId, StatusDone done) override {
        // The local entries go before the server answers, so changes stop reaching the caller at
        // once, even if the delete later fails. An id that is not known here is still sent to the
        // server.
        if (const auto it = handleOfItem_.find(monitoredItemId); it != handleOfItem_.end()) {
            handlers_.erase(it->second);
            handleOfItem_.erase(it);
        }
        client_.deleteMonitoredItemsAsync(
            subscriptionId, {monitoredItemId},
            [done = std::move(done)](ua::StatusCode status, const std::vector<ua::StatusCode>& results) {
                // As with creation, the service status comes first and then the result for the one
                // item.
                if (status.isBad()) done(status.code);
                else done(results.size() == 1 ? results[0].code : uastatus::BadUnexpectedError);
            });
    }
    // Waits for the answer, unlike creating and deleting. Returns the item's status and the
    // interval the server settled on, which may differ from the one requested; the failures caught
    // here return 0 as the interval.
    std::pair<UaStatusCode, double> modifySamplingInterval(std::uint32_t subscriptionId, std::uint32_t monitoredItemId,
                                                           double samplingIntervalMs) override {
        ua::MonitoredItemModifyRequest request;
        request.monitoredItemId = monitoredItemId;
        // A modify request replaces the item's client handle as well. The existing one must be
        // sent again, or later notifications would carry a handle that handlers_ does not know.
        if (const auto it = handleOfItem_.find(monitoredItemId); it != handleOfItem_.end())
            request.requestedParameters.clientHandle = it->second;
        request.requestedParameters.samplingInterval = samplingIntervalMs;
        // The queue settings are part of the same request, so each change of interval also sets
        // the queue to a single entry, which holds the newest value.
        request.requestedParameters.queueSize = 1;
        request.requestedParameters.discardOldest = true;
        const auto result = client_.modifyMonitoredItems(subscriptionId, {request});
        if (result.status.isBad()) return {result.status.code, 0};
        if (result.value.size() != 1) return {uastatus::BadUnexpectedError, 0};
        return {result.value[0].statusCode.code, result.value[0].revisedSamplingInterval};
    }

private:
    struct Handler {
        // Stays 0 until the server has confirmed the item.
        std::uint32_t monitoredItemId = 0;
        DataChange onChange;
    };

    ua::Client client_;
    Callbacks callbacks_;
    std::uint32_t nextHandle_ = 0;
    std::unordered_map<std::uint32_t, Handler> handlers_;
    // From the server's item id to the client handle, for delete and modify, which are given only
    // the item id. Entries are added once creation succeeds.
    std::unordered_map<std::uint32_t, std::uint32_t> handleOfItem_;
};

class StackClientFactory final : public IOpcUaClientFactory {
public:
    std::unique_ptr<IOpcUaClient> createClient(const OpcUaClientConfig& config) override {
        return std::make_unique<StackClient>(stackConfig(config));
    }
    std::vector<UaEndpoint> discoverEndpoints(const std::string& endpointUrl, const OpcUaClientConfig& config) override {
        // Zero or a negative setting falls back to 5000 ms. Nothing else from `config` is used for
        // discovery.
        const auto timeout = config.requestTimeoutMs > 0 ? static_cast<std::uint32_t>(config.requestTimeoutMs) : 5000u;
        const auto result = ua::getEndpoints(endpointUrl, timeout);
        if (!result.ok()) throw std::runtime_error(ua::statusCodeName(result.status));
        std::vector<UaEndpoint> endpoints;
        for (const auto& e : result.value) {
            endpoints.push_back({e.endpointUrl, static_cast<UaSecurityMode>(e.securityMode), e.securityPolicyUri,
                                 e.serverCertificate, e.server.applicationUri});
        }
        return endpoints;
    }
    bool ensureApplicationCertificate(const std::string& certPath, const std::string& keyPath,
                                      const std::string& applicationUri, const std::string& applicationName,
                                      bool managed) override {
        return cert::OpcUaCert::ensureApplicationCertificate(
            certPath, keyPath, applicationUri, applicationName,
            managed ? cert::OpcUaCert::PairSource::Managed : cert::OpcUaCert::PairSource::Configured);
    }
    std::string certificateSubject(const std::vector<std::uint8_t>& der) override {
        // A certificate whose subject cannot be read gives an empty string, not an error.
        return cert::OpcUaCert::certificateSubject(der).value_or(std::string());
    }

private:
    static ua::ClientConfig stackConfig(const OpcUaClientConfig& config) {
        ua::ClientConfig c;
        // An empty URI keeps the stack's own default.
        c.applicationUri = config.applicationUri.empty() ? c.applicationUri : config.applicationUri;
        // A plain cast, so both enums must number their security modes alike.
        c.securityMode = static_cast<ua::MessageSecurityMode>(config.mode);
        c.securityPolicyUri = config.securityPolicyUri;
        // Certificates are parsed only for a secured mode, so a connection without security works
        // with none configured. In a secured mode one certificate that does not parse, the
        // client's own or a trusted one, makes derOf throw, and createClient fails.
        if (config.mode != UaSecurityMode::None) {
            c.certificate = derOf(config.certificate);
            c.privateKey = config.privateKey;
            for (const auto& trusted : config.trustedCertificates) c.trustedCertificates.push_back(derOf(trusted));
        }
        c.userName = config.username;
        c.password = config.password;
        // Time-outs of zero or below leave the stack's defaults in place.
        if (config.requestTimeoutMs > 0) c.requestTimeoutMs = static_cast<std::uint32_t>(config.requestTimeoutMs);
        if (config.sessionTimeoutMs > 0) c.sessionTimeoutMs = config.sessionTimeoutMs;
        return c;
    }
};

}  // namespace

// The factory holds no state, so one instance can serve several connections.
std::shared_ptr<IOpcUaClientFactory> makeStackClientFactory() {
    return std::make_shared<StackClientFactory>();
}

}  // namespace arvane::drivers
