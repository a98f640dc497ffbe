/*
 * Runs the OPC UA server over the tag service: it starts and stops the listener, mirrors the tag
 * tree as folders and variables, and passes reads and writes on as the session's caller. One
 * thread iterates the server, runs queued tasks and keeps the nodes in step with the tree. Other
 * threads that need the live server queue a task and wait a limited time for its answer. Start,
 * stop and certificate verdicts take turns on one mutex; accepting a certificate restarts a
 * running server, while rejecting one closes its connections in place.
 */
#include "opcua_server/OpcUaServerEngine.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/base/EnvironmentSecrets.h"
#include "core/tags/TagPath.h"
#include "opcua/StatusCodes.h"
#include "opcua/server/NodeStore.h"
#include "opcua/server/Server.h"
#include "opcua_server/ArvaneAccessControl.h"
#include "opcua/Client.h"
#include "opcua_server/ClientCertificateQuarantine.h"
#include "opcua_server/ClientCertificateVerifier.h"
#include "opcua_server/OpcUaCertificate.h"
#include "opcua_server/TagNodes.h"
#include "services/TagService.h"

namespace arvane::opcua_server {

using opcua::NodeId;
using opcua::StatusCode;
namespace status = opcua::status;
namespace ua = opcua::server;

namespace {

// Reads and writes of tag nodes, through the tag service as the session's caller.
class ArvaneTagDataSource final : public ua::IValueBackend {
public:
    explicit ArvaneTagDataSource(OpcUaServerEngine::Impl& impl) : impl_(impl) {}
    StatusCode read(const NodeId& sessionId, const NodeId& node, opcua::DataValue& out) override;
    StatusCode write(const NodeId& sessionId, const NodeId& node, const opcua::DataValue& value) override;
    // Through the tag service without waiting: `done` runs once the write's
    // audit row is committed (or the write failed), on the audit writer's or completion thread.
    void writeAsync(const NodeId& sessionId, const NodeId& node, const opcua::DataValue& value,
                    WriteDone done) override;
    bool sampleValue(const NodeId& sessionId, const NodeId& node, opcua::DataValue& out) override;

private:
    // The door's own checks, ahead of the tag service's, in the order a
    // client is answered by: a refusal here leaves no audit row. On Good,
    // `path` and `converted` hold the write to hand on.
    StatusCode admit(const NodeId& node, const opcua::DataValue& value, std::string& path,
                     core::TagValue& converted) const;

    // The session's caller; anonymous when no access control is wired.
    services::Caller callerOf(const NodeId& sessionId) const;

    // A plain reference is enough: the engine state owns this object and drops it on stop, after
    // the server thread is joined and the server is gone.
    OpcUaServerEngine::Impl& impl_;
};

// The one place a write's outcome becomes an OPC UA status code. What the
// write pipeline refused carries its detail code: a tag that takes no writes
// is not writable, where other refusals of the target deny this user.
StatusCode statusOfWrite(const services::TagService::WriteResult& result) {
    // A write settled before the pipeline has only its outer outcome to go by; the detail is read
    // further down, for results that come from the pipeline.
    if (!result.fromPipeline) {
        switch (result.outcome) {
            case services::Outcome::Ok: return status::Good;
            case services::Outcome::SignInRequired:
            case services::Outcome::Forbidden: return status::BadUserAccessDenied;
            case services::Outcome::NotFound: return status::BadNodeIdUnknown;
            default: return status::BadInternalError;
        }
    }
    const services::WriteOutcome& o = result.detail;
    switch (o.outcome) {
        case services::Outcome::Ok: return status::Good;
        case services::Outcome::NotFound: return status::BadNodeIdUnknown;
        case services::Outcome::Throttled: return status::BadTooManyOperations;
        case services::Outcome::Unavailable: return status::BadNoCommunication;
        case services::Outcome::Deadline: return status::BadTimeout;
        case services::Outcome::OutOfRange: return status::BadOutOfRange;
        case services::Outcome::Invalid: return status::BadTypeMismatch;
        case services::Outcome::Forbidden:
            // The code splits one outcome in two. Forbidden with E_READONLY or E_DISABLED becomes
            // BadNotWritable, which is about the tag, and Forbidden with any other code becomes
            // BadUserAccessDenied, which is about the user.
            return o.code == "E_READONLY" || o.code == "E_DISABLED" ? status::BadNotWritable
                                                                    : status::BadUserAccessDenied;
        default: return status::BadInternalError;
    }
}

// Called after a write whose status is not good. The specific cases come first; the last branch
// prints the given reason or, when that is empty, the name of the outcome.
void logRefusedWrite(const std::string& path, const services::TagService::WriteResult& result, StatusCode st) {
    const std::string& code = result.detail.code;
    if (!result.fromPipeline && result.outcome == services::Outcome::SignInRequired)
        spdlog::warn("[OpcUaServer] refused anonymous write to '{}' \xE2\x80\x94 tag policy "
                     "(defaultTagAccess/publicWrite) does not allow anonymous writes.",
                     path);
    else if (result.fromPipeline && (code == "E_READONLY" || code == "E_DISABLED"))
        spdlog::warn("[OpcUaServer] refused write to '{}' - the tag is read-only, not writable or disabled.", path);
    else if (result.fromPipeline && code == "SIGNATURE_REQUIRED")
        spdlog::warn("[OpcUaServer] refused write to '{}' \xE2\x80\x94 tag requires an electronic signature "
                     "(ADR-143); use POST /api/audit/sign-and-execute.",
                     path);
    else if (result.fromPipeline && code == "E_THROTTLED")
        spdlog::warn("[OpcUaServer] write to '{}' throttled \xE2\x80\x94 write-rate cap exceeded.", path);
    else
        spdlog::warn("[OpcUaServer] write of '{}' refused: {} ({})", path,
                     result.reason.empty() ? std::string(services::outcomeName(result.outcome)) : result.reason,
                     opcua::statusCodeName(st));
}

// Only the two floating-point alternatives can hold NaN or infinity, so a value of another type
// passes as finite.
bool nonFinite(const core::TagValue& v) {
    if (const auto* d = std::get_if<double>(&v)) return !std::isfinite(*d);
    if (const auto* f = std::get_if<float>(&v)) return !std::isfinite(*f);
    return false;
}

}  // namespace

// How often the server thread brings the address space in step with the tag tree.
constexpr auto kTreeSyncInterval = std::chrono::seconds(1);

// The engine's whole state, shared by the server thread and its callers. The nodes, folders and
// node types are changed by the server thread while it runs, and by start and stop only before it
// is created or after it is joined. Callers of status() read copies under statusMutex instead, and
// taskMutex guards the queue along with the results that tasks hand back.
struct OpcUaServerEngine::Impl {
    services::TagService* tags;
    security::AuditLogger* auditLogger;
    std::uint16_t tagNamespaceIndex = 0;
    std::chrono::steady_clock::time_point lastTreeSync;
    std::uint64_t syncedVersion = 0;  // the tree's shape the address space was last brought in step with
    // Tag path to the value type its node was given when added. It also serves as the record of
    // which tags have a node, which the tree sync compares against.
    std::unordered_map<std::string, NodeDataType> nodeTypes;
    // Folder key, such as "P/a/b", to node id. The tree sync takes out tag nodes but no folders,
    // so an entry stays usable until the server stops.
    std::unordered_map<std::string, NodeId> folders;
    std::unique_ptr<ua::NodeStore> nodes;
    std::unique_ptr<ArvaneAccessControl> accessControl;
    std::unique_ptr<ArvaneTagDataSource> dataSource;
    std::unique_ptr<ua::Server> server;
    std::thread serverThread;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> running{false};
    std::mutex statusMutex;
    OpcUaServerConfig currentConfig;
    std::size_t nodeCount = 0;
    std::uint16_t boundPort = 0;
    std::mutex taskMutex;
    std::condition_variable taskCondition;
    std::deque<std::function<void()>> tasks;
    std::filesystem::path certificateDirectory;
    const core::EnvironmentSecrets* environmentSecrets = nullptr;
    std::unique_ptr<ClientCertificateQuarantine> quarantine;
    std::mutex lifecycleMutex;  // start, stop, accept and reject one at a time

    Impl(services::TagService* t, security::AuditLogger* a) : tags(t), auditLogger(a) {}

    // The gateway's own view of the tree: every tag whose CanRead allows it.
    static services::Caller gatewayView() {
        return services::Caller::gatewayAs("opc-ua-server", "Gateway", services::CallerSource::OpcUa);
    }

    // An explicitly set directory is used as it is. Otherwise "certs" is added to ARVANE_DATA_DIR,
    // or to the working directory when that variable is unset or empty: with "/data" the result is
    // "/data/certs".
    std::filesystem::path certDir() {
        if (!certificateDirectory.empty()) return certificateDirectory;
        const char* dataDir = std::getenv("ARVANE_DATA_DIR");
        return (dataDir && *dataDir ? std::filesystem::path(dataDir) : std::filesystem::current_path()) / "certs";
    }
    // Created on first use and kept across restarts, so the certificate directory has to be set
    // before then; a later change does not move it. Callers hold lifecycleMutex, which keeps two
    // of them from creating it at once.
    ClientCertificateQuarantine& trust() {
        if (!quarantine) {
            quarantine = std::make_unique<ClientCertificateQuarantine>(certDir());
            quarantine->loadQuarantineStore();
        }
        return *quarantine;
    }

    // Folders are told apart by the full key, not the name, so "P/a/x" and "P/b/x" are two nodes
    // that both show as x. The id is remembered only after the node was added, and a failure
    // throws.
    void getOrCreateFolder(const std::string& key, const std::string& name, const NodeId& parent, NodeId& out) {
        if (auto it = folders.find(key); it != folders.end()) {
            out = it->second;
            return;
        }
        const NodeId id = folderNodeId(tagNamespaceIndex, key);
        const auto st = nodes->addObject(id, parent, ua::refs::HasComponent, {tagNamespaceIndex, name},
                                         {"en-US", name}, ua::types::FolderType);
        if (!st.isGood()) throw std::runtime_error("cannot add folder '" + key + "': " + opcua::statusCodeName(st));
        folders.emplace(key, id);
        out = id;
    }

    void buildAddressSpace() {
        tagNamespaceIndex = nodes->registerNamespace(kTagNamespaceUri);
        // Needs the namespace index registered just above. The probe refers back to this state,
        // which owns the access control and so outlives it.
        accessControl->setTagContext(tagNamespaceIndex, tags, auditLogger,
                                     [this](const std::string& key, const services::Caller& caller) {
                                         return folderHoldsVisibleTag(key, caller);
                                     });
        const NodeId root = folderNodeId(tagNamespaceIndex, "Arvane");
        auto st = nodes->addObject(root, NodeId::numeric(opcua::ids::ObjectsFolder), ua::refs::HasComponent,
                                   {tagNamespaceIndex, "Arvane"}, {"en-US", "Arvane"}, ua::types::BaseObjectType);
        if (!st.isGood()) throw std::runtime_error("cannot add the root object: " + opcua::statusCodeName(st));
        folders.emplace("Arvane", root);
        // Read before the tree itself. A tag created between the two calls then leaves the version
        // looking old and the next sync picks it up; in the reverse order the change would be
        // marked as seen without being in the tree.
        syncedVersion = tags->structureVersion();
        const auto tree = tags->tree(gatewayView());
        if (tree.outcome != services::Outcome::Ok)
            throw std::runtime_error(std::string("the tag tree is not available: ") +
                                     std::string(services::outcomeName(tree.outcome)));
        // An exception from here ends the start, whereas the later sync logs a tag that cannot be
        // added and goes on with the others.
        for (const auto& tag : tree.tags) addTagNode(tag);
        lastTreeSync = std::chrono::steady_clock::now();
    }

    // Throws when the node cannot be added; a path that does not split is skipped.
    void addTagNode(const core::TagSnapshot& tag) {
        const auto parsed = core::parseTagPath(tag.path);
        if (!parsed || parsed->path.empty()) {
            spdlog::warn("[OpcUaServer] skipping tag '{}' — cannot be split into a provider/path pair.", tag.path);
            return;
        }
        std::vector<std::string> levels;
        std::size_t start = 0;
        // Cuts the path at each slash: "a/b/c" gives a, b and c. A path ending in a slash leaves
        // an empty last level, and the check after the loop drops such a tag because its node
        // would have no name.
        for (;;) {
            const auto slash = parsed->path.find('/', start);
            levels.push_back(parsed->path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        if (levels.back().empty()) return;
        NodeId parent;
        // For provider P and levels a, b, c this creates or finds the folders P, P/a and P/a/b,
        // each under the one before, and the variable c goes into the last.
        getOrCreateFolder(parsed->provider, parsed->provider, folders.at("Arvane"), parent);
        std::string key = parsed->provider;
        for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
            key += "/" + levels[i];
            NodeId next;
            getOrCreateFolder(key, levels[i], parent, next);
            parent = next;
        }
        // The index of the value's current alternative becomes the node's data type and stays so
        // for the node's life; later reads and writes are converted to it.
        const NodeDataType type = tag.value.index();
        opcua::Variant initial;
        const bool hasValue = tagValueToVariant(tag.value, type, initial);
        // Each session's own level narrows this one (userAccessLevel).
        const std::uint8_t level = core::isSystemTagPath(tag.path)
                                       ? ua::access::CurrentRead
                                       : ua::access::CurrentRead | ua::access::CurrentWrite;
        const auto st = nodes->addVariable(tagNodeId(tagNamespaceIndex, tag.path), parent, ua::refs::HasComponent,
                                           {tagNamespaceIndex, levels.back()}, {"en-US", levels.back()},
                                           NodeId::numeric(dataTypeIdOf(type)), level,
                                           hasValue ? std::optional(initial) : std::nullopt, dataSource.get());
        if (!st.isGood()) throw std::runtime_error("cannot add tag '" + tag.path + "': " + opcua::statusCodeName(st));
        // Recorded last, so a tag whose node could not be added is not taken for present and is
        // tried again when the tree next changes.
        nodeTypes[tag.path] = type;
    }

    // A folder shows when a tag under it is visible to the caller.
    bool folderHoldsVisibleTag(const std::string& key, const services::Caller& caller) const {
        const auto slash = key.find('/');
        // Turns a folder key into the start of the tag paths below it: "P/a/b" becomes "[P]a/b/"
        // and a bare "P" becomes "[P]". The closing slash keeps "[P]a/bc" from counting as part of
        // folder b.
        const std::string prefix =
            "[" + key.substr(0, slash) + "]" + (slash == std::string::npos ? "" : key.substr(slash + 1) + "/");
        for (const auto& [path, type] : nodeTypes) {
            (void)type;
            // The cheap text comparison comes first, so the tag service is asked only about tags
            // inside the folder, and the search ends at the first visible one.
            if (path.compare(0, prefix.size(), prefix) == 0 && tags->visible(caller, path)) return true;
        }
        return false;
    }

    // Adds the tags made since the last pass and takes out those gone (or no
    // longer readable). Runs on the server thread, which alone touches the nodes.
    void syncAddressSpace() {
        // Set before any work, so a pass that returns early or throws also waits a full interval
        // before the next.
        lastTreeSync = std::chrono::steady_clock::now();
        // Walking a large tree holds the server thread for milliseconds, late
        // for samples and publishes: only a changed shape is walked.
        const std::uint64_t version = tags->structureVersion();
        if (version == syncedVersion) return;
        const auto tree = tags->tree(gatewayView());
        // syncedVersion is still the old one here, so the next pass tries again. Below, it takes
        // the version read before the tree, for the same reason as in buildAddressSpace.
        if (tree.outcome != services::Outcome::Ok) return;
        syncedVersion = version;
        std::unordered_map<std::string, bool> present;
        std::size_t added = 0;
        for (const auto& tag : tree.tags) {
            present.emplace(tag.path, true);
            if (nodeTypes.count(tag.path)) continue;
            try {
                addTagNode(tag);
                ++added;
            } catch (const std::exception& e) {
                spdlog::warn("[OpcUaServer] {}", e.what());
            }
        }
        std::size_t removed = 0;
        for (auto it = nodeTypes.begin(); it != nodeTypes.end();) {
            if (present.count(it->first)) {
                ++it;
                continue;
            }
            // The node goes before the map entry, as its id is worked out from the entry's key.
            // Erasing returns the next entry, which keeps the walk valid.
            nodes->removeNode(tagNodeId(tagNamespaceIndex, it->first));
            it = nodeTypes.erase(it);
            ++removed;
        }
        if (added == 0 && removed == 0) return;
        spdlog::info("[OpcUaServer] address space follows the tag tree: {} tag node(s) added, {} removed.", added,
                     removed);
        // The lock is for status(), which reads the count from other threads.
        std::lock_guard lock(statusMutex);
        nodeCount = nodeTypes.size();
    }

    // The stack's settings for this start: the listener, and for Sign and
    // SignAndEncrypt the application certificate, one endpoint per policy and
    // the client-certificate check that feeds the quarantine. False after
    // logging why.
    bool buildServerConfig(const OpcUaServerConfig& config, ua::ServerConfig& sc) {
        try {
            sc.port = config.port;
            sc.bindAddress = config.bindAddress;
            sc.applicationUri = config.applicationUri;
            sc.applicationName = config.applicationName;
            // Without security there is a single endpoint, and neither an application certificate
            // nor a client-certificate check is set up, so the quarantine gets no entries from
            // such a server.
            if (config.securityMode == SecurityMode::None) {
                sc.endpoints = {{opcua::policy_uri::None, opcua::MessageSecurityMode::None}};
                return true;
            }
            return buildSecuredConfig(config, sc);
        } catch (const std::exception& e) {
            spdlog::error("[OpcUaServer] failed to build server config: {}", e.what());
            return false;
        }
    }

    bool buildSecuredConfig(const OpcUaServerConfig& config, ua::ServerConfig& sc) {
        std::string certPath = config.certPath;
        std::string keyPath = config.keyPath;
        auto source = OpcUaCert::PairSource::Configured;
        // The certificate and key must belong together, so when either path is missing both are
        // replaced by the managed pair; one configured path alone is not used.
        if (certPath.empty() || keyPath.empty()) {
            const auto dir = certDir();
            std::filesystem::create_directories(dir);
            certPath = (dir / "opcua-server.crt").string();
            keyPath = (dir / "opcua-server.key").string();
            source = OpcUaCert::PairSource::Managed;
            spdlog::info(
                "[OpcUaServer] certPath/keyPath not configured — using an auto-managed application certificate at "
                "'{}' / '{}'.",
                certPath, keyPath);
        }
        if (!OpcUaCert::ensureApplicationCertificate(certPath, keyPath, config.applicationUri, config.applicationName,
                                                     source)) {
            spdlog::error("[OpcUaServer] cannot start: failed to prepare the application certificate.");
            return false;
        }
        auto cert = OpcUaCert::readFileBytes(certPath);
        auto key = OpcUaCert::readFileBytes(keyPath);
        if (!cert || !key) {
            spdlog::error("[OpcUaServer] cannot start: certPath '{}' / keyPath '{}' could not be read.", certPath,
                          keyPath);
            return false;
        }
        sc.certificate = std::move(*cert);
        sc.privateKey = std::move(*key);
        // Built on each start, which is how a verdict given since the last start reaches the trust
        // list. The lambda shares ownership, so the verifier lives as long as the last copy of the
        // callback. Its plain pointer to the quarantine holds because the quarantine is kept while
        // servers come and go.
        auto verifier = std::make_shared<ClientCertificateVerifier>(config.trustList, &trust());
        sc.verifyClientCertificate = [verifier](const opcua::Bytes& der) {
            return StatusCode{verifier->verify(der)};
        };
        const auto mode = config.securityMode == SecurityMode::Sign ? opcua::MessageSecurityMode::Sign
                                                                     : opcua::MessageSecurityMode::SignAndEncrypt;
        sc.endpoints = {{opcua::policy_uri::Basic256Sha256, mode},
                        {opcua::policy_uri::Aes128Sha256RsaOaep, mode},
                        {opcua::policy_uri::Aes256Sha256RsaPss, mode}};
        sc.noneForDiscovery = true;
        const char* modeName = config.securityMode == SecurityMode::Sign ? "Sign" : "SignAndEncrypt";
        spdlog::info(
            "[OpcUaServer] securityMode={}: only {} endpoints are offered; SecurityPolicy#None (discovery calls only) "
            "and the deprecated Basic128Rsa15/Basic256 policies cannot open a session.",
            securityModeName(config.securityMode), modeName);
        return true;
    }

    // Runs on the server thread between iterations, so tasks may use the server without a lock of
    // their own. Each task is taken out under taskMutex but run without it, because the tasks lock
    // that mutex to store their result and would deadlock otherwise. Waiters are woken after each
    // task, and one that throws does not hold up the rest.
    void runQueuedTasks() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(taskMutex);
                if (tasks.empty()) return;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            try {
                task();
            } catch (const std::exception& e) {
                spdlog::error("[OpcUaServer] queued status task threw: {}", e.what());
            }
            taskCondition.notify_all();
        }
    }

    void runServer() {
        running = true;
        while (!stopRequested) {
            try {
                server->iterate(50);
            } catch (const std::exception& e) {
                spdlog::error("[OpcUaServer] runIterate: {}", e.what());
                // A failed iteration ends the loop rather than repeating. Shutdown still follows
                // and running turns false, but the thread object stays joinable until stopLocked
                // joins it.
                break;
            }
            runQueuedTasks();
            if (std::chrono::steady_clock::now() - lastTreeSync >= kTreeSyncInterval) {
                try {
                    syncAddressSpace();
                } catch (const std::exception& e) {
                    spdlog::error("[OpcUaServer] address space update failed: {}", e.what());
                }
            }
        }
        try {
            server->shutdown();
        } catch (const std::exception& e) {
            spdlog::error("[OpcUaServer] stop(): {}", e.what());
        }
        // Answers tasks queued during the last iteration or the shutdown, so their callers need
        // not wait out the time limit.
        runQueuedTasks();
        running = false;
    }
};

StatusCode ArvaneTagDataSource::read(const NodeId& sessionId, const NodeId& node, opcua::DataValue& out) {
    const auto path = tagPathFromNodeId(node, impl_.tagNamespaceIndex);
    if (!path || !impl_.tags) return status::BadNodeIdUnknown;
    const services::Caller caller = callerOf(sessionId);
    const auto reading = impl_.tags->read(caller, services::TagAddress(*path));
    // A refusal for lack of rights is reported as such; other failures, like a missing sample
    // below, read as an unknown node.
    switch (reading.outcome) {
        case services::Outcome::Ok: break;
        case services::Outcome::SignInRequired:
        case services::Outcome::Forbidden: return status::BadUserAccessDenied;
        default: return status::BadNodeIdUnknown;
    }
    if (!reading.sample) return status::BadNodeIdUnknown;
    const auto& sample = reading.sample;
    const auto it = impl_.nodeTypes.find(*path);
    // Uses the type the node was published with, not that of the current value, so clients keep
    // seeing the declared type. The value's own type is only the fallback for a path without a
    // recorded node.
    const NodeDataType type = it != impl_.nodeTypes.end() ? it->second : sample->value.index();
    opcua::Variant v;
    if (tagValueToVariant(sample->value, type, v)) {
        out.value = std::move(v);
        out.status = qualityToStatusCode(sample->quality);
        out.sourceTimestamp = toOpcUaTime(sample->timestamp);
    } else {
        // A value that does not fit the node's type is reported inside the data value, without a
        // value and with a bad status, while the call itself still returns Good.
        out.value.reset();
        out.status = status::BadTypeMismatch;
        out.sourceTimestamp = opcua::DateTime::now();
    }
    return status::Good;
}

// One admission, one value lookup and one CanRead per sample, decided anew
// each time, so a tag that goes or stops being readable is reported at the
// next sample and never served past it.
bool ArvaneTagDataSource::sampleValue(const NodeId& sessionId, const NodeId& node, opcua::DataValue& out) {
    const auto path = tagPathFromNodeId(node, impl_.tagNamespaceIndex);
    // False is returned only when the node is no tag path or no tag service is set. Whatever
    // happens to a real tag is reported in out with a return of true.
    if (!path || !impl_.tags) return false;
    const services::Caller caller = callerOf(sessionId);
    auto sampled = impl_.tags->sample(caller, *path);
    // All refusals come out as an unknown node here, where read tells missing rights apart.
    // Clearing out first keeps an earlier value from going along with the bad status.
    if (sampled.outcome != services::Outcome::Ok || !sampled.sample) {
        out = {};
        out.status = status::BadNodeIdUnknown;
        return true;
    }
    const auto it = impl_.nodeTypes.find(*path);
    const NodeDataType type = it != impl_.nodeTypes.end() ? it->second : sampled.sample->value.index();
    opcua::Variant v;
    if (tagValueToVariant(sampled.sample->value, type, v)) {
        out.value = std::move(v);
        out.status = qualityToStatusCode(sampled.sample->quality);
        out.sourceTimestamp = toOpcUaTime(sampled.sample->timestamp);
    } else {
        out.value.reset();
        out.status = status::BadTypeMismatch;
        out.sourceTimestamp = opcua::DateTime::now();
    }
    return true;
}

services::Caller ArvaneTagDataSource::callerOf(const NodeId& sessionId) const {
    return impl_.accessControl ? impl_.accessControl->callerOf(sessionId)
                               : services::Caller::anonymous(services::CallerSource::OpcUa, "opc-ua");
}

StatusCode ArvaneTagDataSource::admit(const NodeId& node, const opcua::DataValue& value, std::string& path,
                                      core::TagValue& converted) const {
    const auto given = tagPathFromNodeId(node, impl_.tagNamespaceIndex);
    if (!given || !impl_.tags) return status::BadNodeIdUnknown;
    path = *given;
    // The system and admin checks come before the value is looked at, so writing text to a numeric
    // SYSTEM tag is answered with access denied and not with a type mismatch.
    if (core::isSystemTagPath(path)) {
        spdlog::warn("[OpcUaServer] refused write to read-only SYSTEM tag '{}'.", path);
        return status::BadUserAccessDenied;
    }
    if (impl_.tags->isAdminWriteTag(path)) {
        spdlog::warn("[OpcUaServer] refused write to admin-tier tag '{}' \xE2\x80\x94 writing admin-tier tags is not "
                     "supported over OPC-UA in this version.",
                     path);
        return status::BadUserAccessDenied;
    }
    const auto it = impl_.nodeTypes.find(path);
    if (it == impl_.nodeTypes.end()) return status::BadNodeIdUnknown;
    // Converted to the node's recorded type, which is why a path without a node was turned away
    // just before. A write that carries no value at all is a type mismatch too.
    if (!value.value || !variantToTagValue(*value.value, it->second, converted)) return status::BadTypeMismatch;
    // A Double too large for a Float node arrives here as infinity.
    if (nonFinite(converted)) {
        spdlog::warn("[OpcUaServer] refused write of NaN/Infinity to '{}'.", path);
        return status::BadTypeMismatch;
    }
    return status::Good;
}

StatusCode ArvaneTagDataSource::write(const NodeId& sessionId, const NodeId& node, const opcua::DataValue& value) {
    std::string path;
    // A placeholder that admit overwrites with the converted value before it returns Good.
    core::TagValue converted{false};
    if (const StatusCode refused = admit(node, value, path, converted); !refused.isGood()) return refused;
    const services::Caller caller = callerOf(sessionId);
    const auto result = impl_.tags->write(caller, services::TagAddress(path), converted);
    const StatusCode st = statusOfWrite(result);
    if (!st.isGood()) logRefusedWrite(path, result, st);
    return st;
}

void ArvaneTagDataSource::writeAsync(const NodeId& sessionId, const NodeId& node, const opcua::DataValue& value,
                                     WriteDone done) {
    std::string path;
    core::TagValue converted{false};
    // A refusal at the door calls done at once, on the calling thread and before this function
    // returns, so the caller has to be ready for that.
    if (const StatusCode refused = admit(node, value, path, converted); !refused.isGood()) return done(refused);
    const services::Caller caller = callerOf(sessionId);
    // The completion holds nothing of the engine: it may come after the
    // server has stopped, and then only its reply is gone.
    impl_.tags->writeAsync(caller, services::TagAddress(path), converted, {},
                           [done = std::move(done), tagPath = path](services::TagService::WriteResult result) {
                               const StatusCode st = statusOfWrite(result);
                               if (!st.isGood()) logRefusedWrite(tagPath, result, st);
                               done(st);
                           });
}

OpcUaServerEngine::OpcUaServerEngine(services::TagService* tags, security::AuditLogger* auditLogger)
    : impl_(std::make_unique<Impl>(tags, auditLogger)) {}

OpcUaServerEngine::~OpcUaServerEngine() {
    // Stopping first ends the handshakes that feed the quarantine; the flush then waits for saves
    // already asked for, before the state is destroyed.
    stop();
    if (impl_->quarantine) impl_->quarantine->flush();
}

void OpcUaServerEngine::setCertificateDirectory(std::filesystem::path dir) {
    impl_->certificateDirectory = std::move(dir);
}
void OpcUaServerEngine::setEnvironmentSecrets(const core::EnvironmentSecrets* secrets) {
    impl_->environmentSecrets = secrets;
}

bool OpcUaServerEngine::isRunning() const { return impl_->running; }

std::uint16_t OpcUaServerEngine::boundPort() const { return impl_->boundPort; }

bool OpcUaServerEngine::start(const OpcUaServerConfig& config) {
    std::lock_guard lock(impl_->lifecycleMutex);
    return startLocked(config);
}

void OpcUaServerEngine::stop() {
    std::lock_guard lock(impl_->lifecycleMutex);
    stopLocked();
}

// The caller holds lifecycleMutex. The mutex is not recursive, so code already under it, such as
// acceptClientCertificate, has to use this and stopLocked rather than start and stop. A disabled
// configuration counts as success, since nothing went wrong.
bool OpcUaServerEngine::startLocked(const OpcUaServerConfig& config) {
    auto& d = *impl_;
    if (!config.enabled) {
        spdlog::info(
            "[OpcUaServer] disabled in configuration ('opcuaServer.enabled' is false) — the opc.tcp listener stays "
            "closed.");
        return true;
    }
    // Looks at the thread and server objects, not at running, which is already false when the
    // server thread ended after an error. That thread must still be joined, because assigning over
    // a joinable std::thread ends the process.
    if (d.serverThread.joinable() || d.server) {
        spdlog::warn("[OpcUaServer] start() called while already running — restarting.");
        stopLocked();
    }
    std::vector<std::string> problems;
    if (!config.validate(&problems)) {
        for (const auto& p : problems) spdlog::error("[OpcUaServer] cannot start: {}", p);
        return false;
    }
    if (!d.tags) {
        spdlog::error("[OpcUaServer] cannot start: no tag service wired.");
        return false;
    }
    std::string user, password;
    if (!config.authUsernameEnvVar.empty() && !config.authPasswordEnvVar.empty()) {
        const core::EnvironmentSecrets fromEnvironment;
        const core::EnvironmentSecrets& secrets = d.environmentSecrets != nullptr ? *d.environmentSecrets : fromEnvironment;
        const auto u = secrets.value(config.authUsernameEnvVar);
        const auto p = secrets.value(config.authPasswordEnvVar);
        // Taken as a pair or not at all: when either variable is unset or empty, both strings stay
        // empty. That is why testing the user name alone is enough below. With anonymous access
        // allowed, the start goes on without a service account.
        if (u && !u->empty() && p && !p->empty()) {
            user = *u;
            password = *p;
        }
    }
    if (!config.allowAnonymous && user.empty()) {
        spdlog::error(
            "[OpcUaServer] cannot start: environment variables '{}' / '{}' did not resolve to a non-empty "
            "username/password.",
            config.authUsernameEnvVar, config.authPasswordEnvVar);
        return false;
    }
    ua::ServerConfig sc;
    // Prepares certificates and the client check before any engine state is built, so a failure
    // here has nothing to undo.
    if (!d.buildServerConfig(config, sc)) return false;
    if (config.allowAnonymous)
        spdlog::warn(
            "[OpcUaServer] allowAnonymous=true — OPC-UA sessions on port {} require NO credential. Set "
            "opcuaServer.allowAnonymous=false to require the configured service account.",
            config.port);
    if (config.securityMode == SecurityMode::None)
        spdlog::warn(
            "[OpcUaServer] securityMode=None — traffic to opc.tcp://{}:{} is NOT signed or encrypted. Set "
            "opcuaServer.securityMode to Sign or SignAndEncrypt for a production deployment.",
            config.bindAddress, config.port);

    // The access control, node store and data source must all exist before buildAddressSpace,
    // which passes the tag context to the first, fills the second and attaches the third to each
    // variable.
    d.accessControl = std::make_unique<ArvaneAccessControl>(config.allowAnonymous, user, password);
    std::fill(password.begin(), password.end(), '\0');
    d.nodes = std::make_unique<ua::NodeStore>(config.applicationUri);
    d.dataSource = std::make_unique<ArvaneTagDataSource>(d);
    d.nodeTypes.clear();
    d.folders.clear();
    try {
        d.buildAddressSpace();
    } catch (const std::exception& e) {
        spdlog::error("[OpcUaServer] failed to build address space: {}", e.what());
        // A failed build may leave part of the tree behind. Clearing it puts the engine back to
        // its stopped state, so the next start begins from empty maps.
        d.nodeTypes.clear();
        d.folders.clear();
        d.dataSource.reset();
        d.nodes.reset();
        d.accessControl.reset();
        return false;
    }
    d.server = std::make_unique<ua::Server>(sc, *d.nodes, *d.accessControl);
    std::string error;
    if (!d.server->start(error)) {
        spdlog::error("[OpcUaServer] cannot start: the opc.tcp listener on port {} did not come up: {}", config.port,
                      error);
        // The server goes first because it was handed the node store and access control by
        // reference; stopLocked keeps the same order.
        d.server.reset();
        d.dataSource.reset();
        d.nodes.reset();
        d.accessControl.reset();
        d.nodeTypes.clear();
        d.folders.clear();
        return false;
    }
    {
        std::lock_guard lock(d.statusMutex);
        d.currentConfig = config;
        d.nodeCount = d.nodeTypes.size();
        // Taken from the server once it listens, and used for status and the start message in
        // place of the configured port.
        d.boundPort = d.server->boundPort();
    }
    // Must be cleared before the thread exists: left true by an earlier stop, it would end the new
    // loop at once. Setting running here as well lets isRunning() answer true as soon as start
    // returns, without waiting for the thread to get going.
    d.stopRequested = false;
    d.running = true;
    d.serverThread = std::thread([&d] { d.runServer(); });
    spdlog::info("[OpcUaServer] started on opc.tcp://{}:{} — {} tag node(s), securityMode={}, allowAnonymous={}.",
                 config.bindAddress, d.boundPort, d.nodeTypes.size(), securityModeName(config.securityMode),
                 config.allowAnonymous ? "true" : "false");
    return true;
}

void OpcUaServerEngine::stopLocked() {
    auto& d = *impl_;
    // Makes a repeated stop, or one without a start, do nothing. A server whose thread ended by
    // itself still passes, since its thread and objects remain to be cleaned up.
    if (!d.serverThread.joinable() && !d.server) return;
    d.stopRequested = true;
    // Everything taken apart below is used by the server thread, so nothing may be dropped before
    // this join.
    if (d.serverThread.joinable()) d.serverThread.join();
    {
        std::lock_guard lock(d.taskMutex);
        // Removes tasks queued after the thread's last run of the queue, which a later start would
        // otherwise execute. Their result is never marked done, so a caller waiting on one stays
        // until its time limit.
        d.tasks.clear();
    }
    d.taskCondition.notify_all();
    d.server.reset();
    d.dataSource.reset();
    d.nodes.reset();
    d.accessControl.reset();
    d.nodeTypes.clear();
    d.folders.clear();
    {
        std::lock_guard lock(d.statusMutex);
        d.nodeCount = 0;
    }
    d.running = false;
    spdlog::info("[OpcUaServer] stopped.");
}

// Takes no lifecycle lock, so it can answer while a start, stop or verdict is under way. A server
// that is not running gives the default status.
OpcUaServerStatus OpcUaServerEngine::status() {
    auto& d = *impl_;
    OpcUaServerStatus s;
    if (!d.running) return s;
    {
        std::lock_guard lock(d.statusMutex);
        s.running = true;
        s.port = d.boundPort;
        s.nodeCount = d.nodeCount;
        s.securityMode = securityModeName(d.currentConfig.securityMode);
        s.allowAnonymous = d.currentConfig.allowAnonymous;
    }
    struct Count {
        std::size_t count = 0;
        bool done = false;
    };
    // Shared with the task rather than kept on the stack, because the task may run after this call
    // has given up waiting.
    auto state = std::make_shared<Count>();
    {
        std::lock_guard lock(d.taskMutex);
        d.tasks.push_back([&d, state] {
            const std::size_t n = d.server ? d.server->sessionCount() : 0;
            std::lock_guard inner(d.taskMutex);
            state->count = n;
            state->done = true;
        });
    }
    std::unique_lock lock(d.taskMutex);
    // Returns as soon as the count is in, or after two seconds. On a timeout the session count is
    // reported as 0 while the other fields are still filled.
    d.taskCondition.wait_for(lock, std::chrono::seconds(2), [&] { return state->done; });
    s.sessionCount = state->count;
    return s;
}

std::vector<TrustStoreEntry> OpcUaServerEngine::listClientCertificates() {
    std::lock_guard lock(impl_->lifecycleMutex);
    return impl_->trust().listClientCertificates();
}

std::vector<TrustStoreEntry> OpcUaServerEngine::listClientCertificates(ClientCertificateState state) {
    std::lock_guard lock(impl_->lifecycleMutex);
    return impl_->trust().listClientCertificates(state);
}

// Returns true once the verdict is recorded, even when the restart after it fails; effect, which
// may be null, tells the two apart.
bool OpcUaServerEngine::acceptClientCertificate(const std::string& fingerprint, ClientCertificateVerdictEffect* effect) {
    std::lock_guard lock(impl_->lifecycleMutex);
    if (!impl_->trust().acceptClientCertificate(fingerprint)) return false;
    if (impl_->running) {
        if (effect) effect->serverRunning = true;
        OpcUaServerConfig copy;
        {
            std::lock_guard s(impl_->statusMutex);
            // A copy is needed because startLocked locks statusMutex itself and overwrites
            // currentConfig, so neither the lock nor a reference can be held across the restart.
            copy = impl_->currentConfig;
        }
        // The running verifier read its trust list when it was built, so only a restart brings the
        // new certificate in. It ends the sessions of the other clients as well.
        stopLocked();
        const bool restarted = startLocked(copy);
        if (effect) effect->serverRestarted = restarted;
        if (!restarted)
            spdlog::error(
                "[OpcUaServer] client certificate '{}' was accepted, but restarting the server to admit it failed — see "
                "the preceding [OpcUaServer] log lines.",
                fingerprint);
    }
    return true;
}

bool OpcUaServerEngine::rejectClientCertificate(const std::string& fingerprint, ClientCertificateVerdictEffect* effect) {
    std::lock_guard lock(impl_->lifecycleMutex);
    auto& d = *impl_;
    if (!d.trust().rejectClientCertificate(fingerprint)) return false;
    // With no server running there are no connections to close, and the verdict is already saved.
    if (!d.running || !d.server) return true;
    if (effect) effect->serverRunning = true;
    const auto entry = d.trust().store().find(fingerprint);
    // Connections are matched by the certificate's bytes, so an entry without them leaves nothing
    // to look for.
    if (!entry || entry->certificateDer.empty()) return true;
    // The server thread alone touches the server: it ends the certificate's
    // channels and sessions between two iterations.
    struct Outcome {
        ua::RevokedClient ended;
        bool done = false;
    };
    // Shared for the same reason as in status(): the task may outlive this call. It also carries
    // its own copy of the certificate bytes.
    auto outcome = std::make_shared<Outcome>();
    {
        std::lock_guard tasksLock(d.taskMutex);
        d.tasks.push_back([&d, outcome, der = opcua::Bytes(entry->certificateDer)] {
            const auto ended = d.server ? d.server->revokeClientCertificate(der) : ua::RevokedClient{};
            std::lock_guard inner(d.taskMutex);
            outcome->ended = ended;
            outcome->done = true;
        });
    }
    std::unique_lock wait(d.taskMutex);
    // After five seconds the call returns true with the closed counts in effect left as they were.
    // The task stays in the queue and still runs when the server thread reaches it.
    if (!d.taskCondition.wait_for(wait, std::chrono::seconds(5), [&] { return outcome->done; })) {
        spdlog::warn("[OpcUaServer] client certificate '{}' rejected; its open channels close once the server thread "
                     "gets to it.",
                     fingerprint);
        return true;
    }
    spdlog::info("[OpcUaServer] client certificate '{}' rejected: {} channel(s) and {} session(s) using it closed.",
                 fingerprint, outcome->ended.channels, outcome->ended.sessions);
    if (effect) {
        effect->closedChannels = outcome->ended.channels;
        effect->closedSessions = outcome->ended.sessions;
    }
    return true;
}

}  // namespace arvane::opcua_server
