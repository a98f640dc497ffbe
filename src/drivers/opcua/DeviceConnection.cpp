/*
 * Runs one OPC UA client on its own IO thread and keeps the device's tags in step with the state
 * of the session. connect has a client built by the factory, and ioTurn then repeats network work,
 * certificate checks, subscription repair and queued tasks until a stop is requested. Client
 * callbacks set shared flags such as sessionActive_ and pinWatch_, which later turns act on. Other
 * threads hand work over through runOnIoThread or postToIoThread, and clientLock_ guards replacing
 * the client. When a session is lost, bound tags turn Bad and declared safe states are applied.
 */
#include "drivers/opcua/DeviceConnection.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/base/AtomicFile.h"
#include "core/groups/TagGroupManager.h"
#include "core/tags/DeviceTagRegistry.h"
#include "core/tags/TagManager.h"
#include "core/tags/TagPath.h"
#include "drivers/opcua/DeviceConnectionDetail.h"
#include "drivers/opcua/ServerPins.h"

namespace arvane::drivers {

namespace {

// Handed to each runIterate call. The stop flag, the timers and the task queue get their turn only
// between two such calls.
constexpr int kIterateMs = 50;
// Tasks handed to the IO thread beyond this are refused: a stalled server
// must not turn into unbounded memory.
constexpr std::size_t kMaxQueuedTasks = 1024;
// Goes into both the client configuration and the application certificate. OPC UA servers may
// compare the two, so both must come from this one constant.
constexpr const char* kApplicationUri = "urn:arvane:kordo:opcua-client";
constexpr const char* kApplicationName = "Arvane Kordo OPC-UA Client";
constexpr const char* kRefusedText = "secure transport unavailable — check certificate and security-mode configuration";
constexpr const char* kLostText = "connection lost — client disconnected";
constexpr int kDiscoveryTimeoutMs = 5000;

// How the certificate checks ask a server for its endpoints: without trust,
// credentials or the session's own time-out, so nothing is sent that a
// server not yet trusted must not see.
OpcUaClientConfig endpointDiscoveryConfig(const OpcUaClientConfig& base) {
    // The copy keeps the base's message security mode, which recheckServerCertificate compares
    // with the endpoints the server offers.
    OpcUaClientConfig discovery = base;
    discovery.trustedCertificates.clear();
    discovery.acceptAnyServerCertificate = true;
    discovery.requestTimeoutMs = kDiscoveryTimeoutMs;
    discovery.username.clear();
    discovery.password.clear();
    return discovery;
}

// How often a lost connection under a pin looks at the server's certificate.
constexpr std::int64_t kPinRecheckMs = 2000;

// Nothing is returned when the file cannot be opened or a read fails. An empty file is no failure:
// it gives an empty vector, so callers that test only the optional accept it.
std::optional<std::vector<std::uint8_t>> readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

}  // namespace

// Nanoseconds since the epoch of the system clock. That clock can be adjusted, so a later call may
// return a smaller value.
core::TimePoint wallClockNowNs() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

DeviceConnection::DeviceConnection(std::string name, std::string host, std::string port, std::string protocol,
                                   std::shared_ptr<IOpcUaClientFactory> factory, std::filesystem::path certificatesDir)
    : name_(std::move(name)),
      host_(std::move(host)),
      port_(std::move(port)),
      protocol_(std::move(protocol)),
      factory_(std::move(factory)),
      certificatesDir_(std::move(certificatesDir)) {}

// Calls disconnectNow directly, because disconnect on the IO thread would only leave a request for
// a later turn of an object that is about to vanish. An exception must not leave a destructor,
// hence the catch-all.
DeviceConnection::~DeviceConnection() {
    try {
        disconnectNow();
    } catch (...) {
    }
    if (auto* registry = tagRegistry_.exchange(nullptr); registry && registryListenerId_ != 0)
        registry->unsubscribe(registryListenerId_);
}

// Only a weak reference is kept, so the result is null once the manager's owners have let go.
// Callers hold the returned pointer for the length of their work and test it first.
std::shared_ptr<core::TagManager> DeviceConnection::tagManager() const {
    std::lock_guard lock(tagManagerMutex_);
    return tagManager_.lock();
}

void DeviceConnection::setTagManager(std::shared_ptr<core::TagManager> tagManager) {
    std::lock_guard lock(tagManagerMutex_);
    tagManager_ = tagManager;
}

std::string DeviceConnection::endpointUrl() const {
    return "opc." + protocol_ + "://" + host_ + ":" + port_;
}

// An attempt counts as settled once it has either succeeded or left an error text. With neither,
// it is still under way.
bool DeviceConnection::hasSettled() const {
    return isConnected() || !lastError().empty();
}

// The copy takes effect the next time prepareClient runs. A client already built keeps the
// settings it was given.
void DeviceConnection::setSecurityConfig(const OpcUaSecurityConfig& config) {
    std::lock_guard lock(securityMutex_);
    security_ = config;
}

// ---- lifecycle --------------------------------------------------------------

void DeviceConnection::stopIoThread() {
    if (!ioThread_.joinable()) return;
    // The flag is raised before the client is stopped, so that a runIterate call that returns
    // finds it set and no further turn begins.
    stopRequested_ = true;
    if (client_) client_->stop();
    if (ioThread_.get_id() == std::this_thread::get_id()) {
        // The last owner let go on the IO thread itself; it ends on its own.
        ioThread_.detach();
    } else {
        ioThread_.join();
    }
    // An empty id means that no IO thread exists. runOnIoThread then runs work on the caller's
    // thread, and postToIoThread refuses it.
    ioThreadId_ = std::thread::id();
}

void DeviceConnection::connect() {
    // The old thread must end before clientLock_ is taken: its last turn may need that lock for a
    // disconnect or a client swap, and joining it with the lock held would deadlock.
    stopIoThread();
    std::unique_lock lock(clientLock_);
    if (client_) client_->disconnect();
    auto prepared = prepareClient();
    // On refusal the old client is already disconnected and no IO thread is started, so only
    // another connect call tries again.
    if (!prepared) {
        status_.set(kRefusedText);
        spdlog::error("[DeviceConnection] Device '{}' not connecting — secure transport unavailable.", name_);
        return;
    }
    client_ = std::move(prepared);
    installCallbacks(*client_);
    const auto url = endpointUrl();
    try {
        client_->connectAsync(url);
    } catch (const std::exception& e) {
        // A failed start is recorded but does not return: the IO thread still starts below and
        // keeps serving the client and queued tasks.
        status_.set("connect to " + url + " failed: " + e.what());
        spdlog::error("[DeviceConnection] Connection to {} failed: {}", url, e.what());
    }
    // Cleared only now, after the old thread has gone and before the new one starts, whose first
    // turn would otherwise end at once.
    stopRequested_ = false;
    // The identity is known before any caller can look, so no task runs on a
    // caller's thread beside the new IO thread.
    ioThread_ = std::thread([weak = weak_from_this(), raw = this] { runIoThread(weak, raw); });
    ioThreadId_ = ioThread_.get_id();
}

void DeviceConnection::disconnect() {
    if (onIoThread()) {
        // Called from a client callback or a task, while the client is in the
        // middle of a call of its own: the IO thread finishes the disconnect
        // once that call has returned.
        disconnectRequested_ = true;
        stopRequested_ = true;
        return;
    }
    // On any other thread this blocks until the IO thread has been joined, so no turn is running
    // when it returns.
    disconnectNow();
}

void DeviceConnection::disconnectNow() {
    if (auto* groups = tagGroupManager_.load(); groups && rateListenerId_ != 0) {
        groups->removeRateListener(rateListenerId_);
        rateListenerId_ = 0;
    }
    stopIoThread();
    {
        std::lock_guard lock(taskMutex_);
        clientTasks_.clear();
    }
    taskDone_.notify_all();
    {
        std::unique_lock lock(clientLock_);
        if (client_) client_->disconnect();
        channelOpen_ = false;
    }
    {
        std::lock_guard lock(bindingsMutex_);
        heldNotifications_.clear();
    }
    // Entries are copied out so that itemsMutex_ is released before bindingsMutex_ is taken, and
    // setQuality is called with neither held.
    std::vector<MonitoredItemEntry> entries;
    {
        std::lock_guard lock(itemsMutex_);
        subscriptionActive_ = false;
        for (auto& [id, entry] : monitoredItems_) {
            // The entry itself stays in the map. Only the mark that it exists on the server is
            // dropped, since the server side ended with the connection.
            entry.created = false;
            entries.push_back(entry);
        }
    }
    const auto tm = tagManager();
    if (!tm) return;
    std::vector<std::string> current;
    {
        std::lock_guard lock(bindingsMutex_);
        // A tag that has since been bound to another node is passed over, so an outdated entry
        // cannot turn it Bad.
        for (const auto& e : entries)
            if (isCurrentBinding(e.tagPath, e.nodePath)) current.push_back(e.tagPath);
    }
    forgetAllPublished();
    for (const auto& path : current) {
        // Guarded tag by tag, so that one failing path does not leave the rest with their old
        // quality.
        try {
            tm->setQuality(path, core::TagQuality::Bad);
        } catch (const std::exception& e) {
            spdlog::error("[DeviceConnection] Device '{}': marking '{}' Bad threw: {}", name_, path, e.what());
        }
    }
    dropUnresolvedForwarding();
    std::lock_guard lock(itemsMutex_);
    for (auto& [id, entry] : monitoredItems_) {
        // Clearing the flag and the id makes a repeated disconnect harmless: the destructor runs
        // the same steps again and must not end a subscription twice.
        if (!entry.forwarding) continue;
        tm->unsubscribe(entry.forwardSubscriptionId);
        entry.forwarding = false;
        entry.forwardSubscriptionId = 0;
    }
}

// ---- IO thread and task queue ---------------------------------------------------

void DeviceConnection::runIoThread(const std::weak_ptr<DeviceConnection>& weak, DeviceConnection* raw) {
    // weak_from_this yields an empty pointer for an object that no shared_ptr owns, and that is
    // how the two kinds of ownership are told apart.
    if (weak.expired()) {
        // Not shared-owned: the owner's destructor joins this thread first.
        while (raw->ioTurn()) {
        }
        return;
    }
    // Each turn holds the connection, so its last owner can only let go of it
    // between turns, never while the client is inside a call.
    for (;;) {
        // If the other owners let go during the turn, self is the last one and the destructor runs
        // here, on the IO thread, where stopIoThread detaches instead of joining. The weak pointer
        // belongs to the thread's lambda, so it can still be read after the connection is gone.
        const auto self = weak.lock();
        if (!self || !self->ioTurn()) return;
    }
}

// One pass of the IO loop; false ends the thread. Exceptions from the client, the certificate
// check and the subscription work are caught one by one, so a failure in one step does not keep
// the queued tasks from running.
bool DeviceConnection::ioTurn() {
    ioThreadId_ = std::this_thread::get_id();
    if (stopRequested_) {
        // Tasks already queued still run before a requested disconnect, which would clear the
        // queue.
        drainTasks();
        // This is the second half of a disconnect called on this thread. The exchange takes the
        // request, so it is carried out once.
        if (disconnectRequested_.exchange(false)) disconnectNow();
        return false;
    }
    try {
        client_->runIterate(kIterateMs);
    } catch (const std::exception& e) {
        spdlog::debug("[DeviceConnection] Device '{}': runIterate: {}", name_, e.what());
    }
    if (pinWatch_ && !channelOpen_ && !stopRequested_ && wallClockMs() >= nextPinCheckMs_) {
        // Set before the check, so a failed one waits as well: a check begun at 10000 lets the
        // next start from 12000.
        nextPinCheckMs_ = wallClockMs() + kPinRecheckMs;
        try {
            recheckServerCertificate();
        } catch (const std::exception& e) {
            spdlog::error("[DeviceConnection] Device '{}': checking the server's certificate failed: {}", name_,
                          e.what());
        }
    }
    if (sessionActive_ && !stopRequested_) {
        const auto now = wallClockMs();
        // Zero means that nothing is scheduled. The time is cleared before the call, so a failure
        // does not repeat on every turn and a new time set during the call is kept.
        if (const auto at = resubscribeAtMs_.load(); at != 0 && now >= at) {
            resubscribeAtMs_ = 0;
            try {
                recreateSubscription();
            } catch (const std::exception& e) {
                spdlog::error("[DeviceConnection] Device '{}': recreating the subscription failed: {}", name_,
                              e.what());
            }
        }
        // The retry only raises bindingsDirty_, so the block below handles it in the same turn
        // along with any other changed binding.
        if (const auto at = retryUnresolvedAtMs_.load(); at != 0 && now >= at) {
            retryUnresolvedAtMs_ = 0;
            bindingsDirty_ = true;
        }
        // The tag manager is tested first, so that without one the flag stays raised for a later
        // turn. It is taken down before the work, so a change that arrives meanwhile raises it
        // again.
        if (tagManager() && bindingsDirty_.exchange(false)) {
            try {
                applyConfiguredSubscriptions();
            } catch (const std::exception& e) {
                bindingsDirty_ = true;
                spdlog::error("[DeviceConnection] Device '{}': ingress setup failed: {}", name_, e.what());
            }
        }
    }
    drainTasks();
    return true;
}

// Runs tasks in arrival order until the queue is empty, including those added meanwhile.
// taskMutex_ is released while a task runs, so the task and other threads can use the queue.
void DeviceConnection::drainTasks() {
    for (;;) {
        QueuedTask item;
        {
            std::lock_guard lock(taskMutex_);
            if (clientTasks_.empty()) return;
            item = std::move(clientTasks_.front());
            clientTasks_.pop_front();
        }
        std::function<void()> task;
        // A task somebody waits for lives in a shared state with its done and abandoned marks. A
        // posted one is stored in the queue item itself.
        if (item.state) {
            std::lock_guard lock(taskMutex_);
            // Tested under the mutex with which the waiting caller sets it, so a task whose caller
            // gave up before it began is never started.
            if (item.state->abandoned) continue;
            task = std::move(item.state->task);
        } else {
            task = std::move(item.task);
        }
        try {
            if (task) task();
            if (item.state) {
                std::lock_guard lock(taskMutex_);
                // Set only when the task returned without throwing, so a true result from
                // runOnIoThread on a queued task means that it ran to its end.
                item.state->done = true;
            }
        } catch (const std::exception& e) {
            spdlog::error("[DeviceConnection] Device '{}': queued client task threw: {}", name_, e.what());
        }
        taskDone_.notify_all();
    }
}

// Runs a task and waits for it. The task runs in place on the IO thread itself, through the queue
// when such a thread is active, and otherwise on the caller's thread under a shared clientLock_.
// False means that it was empty, refused or not finished in time.
bool DeviceConnection::runOnIoThread(std::function<void()> task) {
    if (!task) return false;
    // Queuing from the IO thread would make it wait for itself until the deadline.
    if (onIoThread()) {
        task();
        return true;
    }
    for (;;) {
        if (ioThreadId_.load() != std::thread::id() && !stopRequested_) {
            auto state = std::make_shared<TaskState>();
            // The task is moved only in this branch, which returns on every path, so the loop
            // never comes round with an emptied task.
            state->task = std::move(task);
            std::unique_lock lock(taskMutex_);
            if (clientTasks_.size() >= kMaxQueuedTasks) {
                spdlog::error("[DeviceConnection] Device '{}': {} client task(s) already wait — refusing another.",
                              name_, clientTasks_.size());
                return false;
            }
            clientTasks_.push_back({state, nullptr});
            const auto deadline = std::chrono::steady_clock::now() + timing_.taskWait;
            // Waiting releases taskMutex_, so the IO thread can fetch the task. taskDone_ is
            // shared by all waiters, so each must test its own done mark after waking.
            if (taskDone_.wait_until(lock, deadline, [&] { return state->done; })) return true;
            state->abandoned = true;
            spdlog::error("[DeviceConnection] Device '{}': queued client task timed out — the IO thread is not "
                          "draining.",
                          name_);
            return false;
        }
        // The shared lock lets several callers work at once, while connect and disconnectNow need
        // it exclusively to change or disconnect the client.
        std::shared_lock lock(clientLock_);
        // connect may have started an IO thread while this caller waited for the lock.
        if (ioThreadId_.load() != std::thread::id() && !stopRequested_) continue;
        task();
        return true;
    }
}

// Does not wait: from another thread, true means only that the task was queued, and a disconnect
// may still discard it. Without an active IO thread it is refused, where runOnIoThread would run
// it on the caller's thread.
bool DeviceConnection::postToIoThread(std::function<void()> task) {
    if (!task) return false;
    if (onIoThread()) {
        task();
        return true;
    }
    if (ioThreadId_.load() == std::thread::id() || stopRequested_) return false;
    std::lock_guard lock(taskMutex_);
    if (clientTasks_.size() >= kMaxQueuedTasks) {
        spdlog::error("[DeviceConnection] Device '{}': {} client task(s) already wait — dropping another.", name_,
                      clientTasks_.size());
        return false;
    }
    clientTasks_.push_back({nullptr, std::move(task)});
    return true;
}

// ---- connect sequence and transport security -------------------------------------

std::unique_ptr<IOpcUaClient> DeviceConnection::prepareClient() {
    // A copy taken under the lock, so that settings changed during the slow steps below cannot mix
    // with those already used.
    OpcUaSecurityConfig security;
    {
        std::lock_guard lock(securityMutex_);
        security = security_;
    }
    OpcUaClientConfig config;
    config.requestTimeoutMs = timeoutMs_;
    config.sessionTimeoutMs = sessionTimeoutMs_;
    config.applicationUri = kApplicationUri;
    if (!factory_) {
        spdlog::error("[DeviceConnection] Device '{}': no OPC UA client stack is available.", name_);
        return nullptr;
    }

    if (isNoneSecurityMode(security.mode)) {
        spdlog::warn("[DeviceConnection] Device '{}' uses OPC-UA SecurityPolicy None — traffic is unsigned/unencrypted "
                     "and the server is not authenticated. Set security.mode to 'SignAndEncrypt' where the PLC supports "
                     "it (ADR-076).",
                     name_);
        config.mode = UaSecurityMode::None;
        if (!security.username.empty()) {
            // Refused before a client exists, so the password reaches neither the configuration
            // nor the network unless the setting allows it.
            if (!security.allowPasswordOverNone) {
                spdlog::error("[DeviceConnection] Device '{}' would send a username/password token over SecurityPolicy "
                              "None — refusing. Use a secured mode, or set security.allowPasswordOverNone to true to "
                              "accept an unencrypted credential.",
                              name_);
                return nullptr;
            }
            config.username = security.username;
            config.password = security.password;
            spdlog::warn("[DeviceConnection] Device '{}' sends a username/password token over SecurityPolicy None — "
                         "the credential travels unencrypted (ADR-076).",
                         name_);
        }
        try {
            return factory_->createClient(config);
        } catch (const std::exception& e) {
            spdlog::error("[DeviceConnection] Device '{}': failed to build client config: {}", name_, e.what());
            return nullptr;
        }
    }

    const auto policyUri = securityPolicyUriOf(security.policy);
    if (!policyUri) {
        spdlog::error("[DeviceConnection] Device '{}': security.policy '{}' is not one this client offers "
                      "(Basic256Sha256, Aes128_Sha256_RsaOaep, Aes256_Sha256_RsaPss) — refusing to connect.",
                      name_, security.policy);
        return nullptr;
    }
    std::string certPath = security.certPath;
    std::string keyPath = security.keyPath;
    // One missing path replaces both: a configured certificate without a key path is not used,
    // because certificate and key must belong together.
    const bool managed = certPath.empty() || keyPath.empty();
    if (managed) {
        certPath = (certificatesDir_ / "opcua-client.crt").string();
        keyPath = (certificatesDir_ / "opcua-client.key").string();
    }
    if (!factory_->ensureApplicationCertificate(certPath, keyPath, kApplicationUri, kApplicationName, managed)) {
        spdlog::error("[DeviceConnection] Device '{}': failed to prepare the OPC-UA client application certificate — "
                      "refusing to connect insecurely.",
                      name_);
        return nullptr;
    }
    // The key may have been generated, or copied in by hand with loose rights.
    std::error_code ec;
    // Runs on every secured attempt, not just after a key was generated. The error code makes a
    // failing existence test count as absent instead of throwing.
    if (std::filesystem::exists(keyPath, ec)) core::restrictOwnerOnly(keyPath);
    auto cert = readFileBytes(certPath);
    auto key = readFileBytes(keyPath);
    if (!cert || !key) {
        spdlog::error("[DeviceConnection] Device '{}': security.mode='{}' requires a readable certPath + keyPath; "
                      "refusing to connect insecurely.",
                      name_, security.mode);
        return nullptr;
    }
    config.certificate = std::move(*cert);
    config.privateKey = std::move(*key);
    for (const auto& path : security.trustList) {
        if (auto bytes = readFileBytes(path)) {
            config.trustedCertificates.push_back(std::move(*bytes));
        } else {
            spdlog::warn("[DeviceConnection] Device '{}': trusted cert '{}' not readable — skipped.", name_, path);
        }
    }
    // A partly readable list is enough: with three names and one readable file the connection goes
    // on with one trusted certificate. Only a list that yields nothing is refused.
    if (!security.trustList.empty() && config.trustedCertificates.empty()) {
        spdlog::error("[DeviceConnection] Device '{}': security.trustList names {} file(s) but none could be read, so no "
                      "server certificate can be trusted — refusing to connect.",
                      name_, security.trustList.size());
        return nullptr;
    }
    if (security.requireExplicitTrust && security.trustList.empty()) {
        spdlog::error("[DeviceConnection] Device '{}': security.requireExplicitTrust is set but security.trustList is "
                      "empty, so no server certificate can be trusted — refusing to connect.",
                      name_);
        return nullptr;
    }
    config.mode = messageSecurityModeOf(security.mode);
    config.securityPolicyUri = *policyUri;
    if (security.trustOnFirstUse()) {
        std::vector<std::uint8_t> serverCert;
        if (!verifyServerCertificate(security, config, *policyUri, serverCert)) return nullptr;
        pinnedServerCertificate_ = serverCert;
        // Saved before the server's certificate and the user's credentials are added, so later
        // certificate checks start from a configuration without them.
        pinDiscoveryConfig_ = config;
        pinPolicyUri_ = *policyUri;
        // The moved vector is empty afterwards, so the copy for pinnedServerCertificate_ has to be
        // made first.
        config.trustedCertificates.push_back(std::move(serverCert));
    }
    // Credentials are filled in only after the server's certificate has passed the check above, or
    // when that check does not apply.
    config.username = security.username;
    config.password = security.password;
    std::unique_ptr<IOpcUaClient> client;
    try {
        client = factory_->createClient(config);
    } catch (const std::exception& e) {
        spdlog::error("[DeviceConnection] Device '{}': failed to build secure client config: {}", name_, e.what());
        return nullptr;
    }
    spdlog::info("[DeviceConnection] Device '{}': OPC-UA {} / {} enabled ({} trusted cert(s)).", name_, security.mode,
                 security.policy, config.trustedCertificates.size());
    return client;
}

// Asks the server for its endpoints, picks the first with the configured mode and policy, and
// compares its certificate's fingerprint with the pin file. The trusted argument is filled only
// when the result is true.
bool DeviceConnection::verifyServerCertificate(const OpcUaSecurityConfig& security, const OpcUaClientConfig& base,
                                               const std::string& policyUri, std::vector<std::uint8_t>& trusted) {
    const auto url = endpointUrl();
    const OpcUaClientConfig discovery = endpointDiscoveryConfig(base);
    std::vector<UaEndpoint> endpoints;
    // Separates a server that did not answer from one whose certificate was refused.
    // recheckServerCertificate keeps watching after the first and gives up after the second.
    pinLookupFailed_ = false;
    try {
        endpoints = factory_->discoverEndpoints(url, discovery);
    } catch (const std::exception& e) {
        pinLookupFailed_ = true;
        spdlog::error("[DeviceConnection] Device '{}': could not discover endpoints at '{}' for the trust-on-first-use "
                      "check: {}",
                      name_, url, e.what());
        return false;
    }
    const auto mode = messageSecurityModeOf(security.mode);
    const UaEndpoint* chosen = nullptr;
    for (const auto& endpoint : endpoints) {
        if (endpoint.mode == mode && endpoint.securityPolicyUri == policyUri) {
            chosen = &endpoint;
            break;
        }
    }
    // A server may offer other modes with certificates of their own, but one of those says nothing
    // about the endpoint this client will use.
    if (!chosen || chosen->serverCertificate.empty()) {
        spdlog::error("[DeviceConnection] Device '{}': no endpoint at '{}' advertises securityMode='{}' with "
                      "securityPolicy='{}' — cannot verify a server certificate for it (the server may simply not "
                      "offer this mode at all).",
                      name_, url, security.mode, security.policy);
        return false;
    }
    const auto fingerprint = sha256FingerprintHex(chosen->serverCertificate);
    if (!fingerprint) {
        spdlog::error("[DeviceConnection] Device '{}': the server's certificate could not be fingerprinted — refusing "
                      "to connect.",
                      name_);
        return false;
    }
    const auto subject = factory_->certificateSubject(chosen->serverCertificate);
    const auto pinFile = certificatesDir_ / kServerPinFileName;
    const auto check = checkServerPin(pinFile, name_, url, chosen->applicationUri, *fingerprint, subject);
    // An unreadable file is kept apart from a first use: treating it as empty would trust whatever
    // certificate the server offers now.
    switch (check.outcome) {
        case PinOutcome::Unreadable:
            spdlog::error("[DeviceConnection] Device '{}': the trust-pin file '{}' cannot be read, so the server's "
                          "certificate cannot be checked — refusing to connect.",
                          name_, pinFile.string());
            return false;
        case PinOutcome::Mismatch:
            spdlog::error("[DeviceConnection] Device '{}': the server's certificate has CHANGED since it was first "
                          "trusted — refusing to connect. Pinned fingerprint={}, offered fingerprint={}. If this change "
                          "is expected (e.g. the device's certificate was legitimately renewed), delete the entry for "
                          "'{}' from '{}' to re-trust it.",
                          name_, check.pinnedFingerprint, *fingerprint, serverPinKey(url, chosen->applicationUri),
                          pinFile.string());
            return false;
        case PinOutcome::FirstUse:
            if (!check.persisted) {
                // Trusting a certificate nothing remembers would accept any
                // other one next time without a word.
                spdlog::error("[DeviceConnection] Device '{}': could not record the trust-on-first-use pin — refusing "
                              "to connect.",
                              name_);
                return false;
            }
            spdlog::warn("[DeviceConnection] Device '{}': TRUSTING server certificate on FIRST USE — fingerprint={} "
                         "subject='{}' endpoint='{}' applicationUri='{}'. Set security.trustList (or "
                         "requireExplicitTrust=true) to require pre-provisioned certificates instead.",
                         name_, *fingerprint, subject, url, chosen->applicationUri);
            break;
        case PinOutcome::Migrated:
        case PinOutcome::Match:
            // Unlike on first use, a failed write is only a warning, because the certificate has
            // already been matched against a pin that exists.
            if (!check.persisted)
                spdlog::warn("[DeviceConnection] Device '{}': could not persist the trust-on-first-use pin — it will be "
                             "re-evaluated on the next connect.",
                             name_);
            if (check.outcome == PinOutcome::Migrated)
                spdlog::info("[DeviceConnection] Device '{}': moved its server-certificate pin from the device name to "
                             "endpoint '{}' + applicationUri '{}'.",
                             name_, url, chosen->applicationUri);
            break;
    }
    trusted = chosen->serverCertificate;
    return true;
}

// Runs in ioTurn while the channel is down. It looks for a changed certificate on the endpoint in
// use, and only a different one leads to a new client or to the end of the attempts.
void DeviceConnection::recheckServerCertificate() {
    const auto url = endpointUrl();
    const OpcUaClientConfig discovery = endpointDiscoveryConfig(pinDiscoveryConfig_);
    std::vector<UaEndpoint> endpoints;
    try {
        endpoints = factory_->discoverEndpoints(url, discovery);
    } catch (const std::exception& e) {
        // A server that is not back yet says nothing about its certificate.
        spdlog::debug("[DeviceConnection] Device '{}': no endpoints at '{}' yet: {}", name_, url, e.what());
        return;
    }
    const auto chosen = std::find_if(endpoints.begin(), endpoints.end(), [&](const UaEndpoint& e) {
        return e.mode == discovery.mode && e.securityPolicyUri == pinPolicyUri_;
    });
    // With the same certificate the existing client can reconnect by itself. The watch stays on in
    // both cases, and the next check follows after kPinRecheckMs.
    if (chosen == endpoints.end() || chosen->serverCertificate == pinnedServerCertificate_) return;
    // Another certificate: judged as at start-up, pin file and all. Refused,
    // the connection stops trying; accepted (its pin was removed to re-trust
    // it), the connection starts over with it.
    pinWatch_ = false;
    // prepareClient can fail before it reaches the lookup, for instance on an unreadable key, and
    // a mark left from an earlier lookup would then be taken for a silent server.
    pinLookupFailed_ = false;
    auto prepared = prepareClient();
    if (!prepared && pinLookupFailed_) {
        // A server still coming up can answer one lookup and not the next:
        // keep watching, and judge its certificate once it answers again.
        pinWatch_ = true;
        return;
    }
    // Taken only after prepareClient, so the lock covers the swap and not the network lookup.
    std::unique_lock lock(clientLock_);
    if (!prepared) {
        status_.set(kRefusedText);
        spdlog::error("[DeviceConnection] Device '{}' not connecting — secure transport unavailable.", name_);
        if (client_) client_->disconnect();
        // Ends the IO loop at its next turn. A refused certificate is not tried again until
        // connect is called.
        stopRequested_ = true;
        return;
    }
    if (client_) client_->disconnect();
    client_ = std::move(prepared);
    installCallbacks(*client_);
    client_->connectAsync(url);
}

// ---- client callbacks -----------------------------------------------------------

void DeviceConnection::installCallbacks(IOpcUaClient& client) {
    // The callbacks hold a bare this, which works because the connection owns the client. Both
    // callers install them before connectAsync, so the first events already find them.
    IOpcUaClient::Callbacks callbacks;
    callbacks.connected = [this] { onChannelOpened(); };
    callbacks.sessionActivated = [this] { onSessionActivated(); };
    callbacks.sessionClosed = [this] { onSessionLost("closed"); };
    callbacks.disconnected = [this] { onChannelLost(); };
    callbacks.sessionRefused = [this](const std::string& status) {
        // Otherwise the status would only say the channel came and went.
        status_.set("session refused by " + endpointUrl() + ": " + status);
    };
    client.setCallbacks(std::move(callbacks));
}

// An open channel is not yet a session: sessionActive_ stays as it is, and subscription work waits
// for onSessionActivated. The old error text is cleared, and the certificate watch ends because
// the server was reached.
void DeviceConnection::onChannelOpened() {
    status_.set({});
    channelOpen_ = true;
    pinWatch_ = false;
    spdlog::info("[DeviceConnection] Client '{}' connected.", name_);
}

void DeviceConnection::onSessionActivated() {
    spdlog::info("[DeviceConnection] Session '{}' activated.", name_);
    sessionActive_ = true;
    // The subscription is created right below, so a pending time would only build it a second
    // time.
    resubscribeAtMs_ = 0;
    recreateSubscription();
}

void DeviceConnection::onSessionLost(const char* what) {
    spdlog::info("[DeviceConnection] Session '{}' {}.", name_, what);
    // One outage can report both a closed session and a lost channel. The exchange lets only the
    // first of them mark the tags and drive the safe states.
    if (!sessionActive_.exchange(false)) return;
    markBound(core::TagQuality::Bad);
    applySafeStates();
}

void DeviceConnection::onChannelLost() {
    status_.set(kLostText);
    channelOpen_ = false;
    // The stack reconnects only to the certificate pinned; a server that
    // comes back with another one would otherwise stay "lost" without a word.
    if (!pinnedServerCertificate_.empty()) {
        pinWatch_ = true;
        // Zero lies before any clock reading, so the first check comes in the next turn that finds
        // the channel down instead of after a full interval.
        nextPinCheckMs_ = 0;
    }
    spdlog::info("[DeviceConnection] Client '{}' disconnected.", name_);
    if (!sessionActive_.exchange(false)) return;
    markBound(core::TagQuality::Bad);
    applySafeStates();
}

void DeviceConnection::markBound(core::TagQuality quality) {
    forgetAllPublished();
    const auto tm = tagManager();
    if (!tm) return;
    std::vector<std::string> paths;
    {
        // Paths are copied so that setQuality runs without bindingsMutex_, and whatever it sets
        // off may use the bindings again.
        std::lock_guard lock(bindingsMutex_);
        paths.reserve(bindings_.size());
        for (const auto& [tagPath, nodePath] : bindings_) paths.push_back(tagPath);
    }
    for (const auto& path : paths) {
        try {
            tm->setQuality(path, quality);
        } catch (const std::exception& e) {
            spdlog::error("[DeviceConnection] Device '{}': marking '{}' threw: {}", name_, path, e.what());
        }
    }
}

void DeviceConnection::applySafeStates() {
    const auto tm = tagManager();
    if (!tm) return;
    auto* registry = tagRegistry_.load();
    if (!registry) return;
    std::vector<std::string> paths;
    // The tags come from the registry's list for this device, not from bindings_, and are
    // normalised to the form in which the tag manager is addressed.
    for (const auto& binding : registry->tagsForDevice(name_)) paths.push_back(core::normaliseTagPath(binding.tagPath));
    if (paths.empty()) return;
    spdlog::warn("[DeviceConnection] Device '{}' disconnected — applying declared safe-state(s) to its local tags "
                 "(FINDING-024 / ADR-098).",
                 name_);
    // Both callers mark the bound tags Bad first, so the safe states are applied after that
    // marking and are not overwritten by it.
    tm->driveSafeStatesForTags(paths);
}

// ---- settings and status ----------------------------------------------------------

nlohmann::json DeviceConnection::configJson() const {
    nlohmann::json doc = {
        {"name", name_}, {"driver", driverName()}, {"host", host_}, {"port", port_}, {"protocol", protocol_}};
    nlohmann::json security;
    {
        std::lock_guard lock(securityMutex_);
        // The password is left out of the document, and a user name appears only when one is set.
        security = {{"mode", security_.mode},
                    {"policy", security_.policy},
                    {"certPath", security_.certPath},
                    {"keyPath", security_.keyPath},
                    {"trustList", security_.trustList},
                    {"requireExplicitTrust", security_.requireExplicitTrust}};
        if (!security_.username.empty()) security["username"] = security_.username;
    }
    doc["security"] = std::move(security);
    return doc;
}

// Each value is read by its own call without a common lock, so connected and lastError can stem
// from slightly different moments.
nlohmann::json DeviceConnection::statusJson() const {
    nlohmann::json doc = {
        {"name", name_}, {"driver", driverName()}, {"host", host_}, {"port", port_}, {"protocol", protocol_}};
    doc["endpoint"] = endpointUrl();
    doc["connected"] = isConnected();
    doc["lastError"] = lastError();
    doc["lastAttemptMs"] = lastAttemptMs();
    return doc;
}

}  // namespace arvane::drivers
