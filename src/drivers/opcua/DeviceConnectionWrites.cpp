// Write forwarding with read-back, and browsing the server.

#include <future>

#include <spdlog/spdlog.h>

#include "core/groups/TagGroupManager.h"
#include "core/tags/DeviceWriteCompletion.h"
#include "core/tags/TagManager.h"
#include "drivers/opcua/DeviceConnectionDetail.h"

namespace arvane::drivers {

namespace {

// The standard Objects folder, where browsing starts when no path is given.
const UaNodeId kObjectsFolder = UaNodeId::numericId(0, 85);
// A browse answer larger than this is cut: it is for a person to pick from.
constexpr std::size_t kMaxBrowseEntries = 5000;
// When a new path would go beyond this number, browse empties the whole cache instead of choosing
// an entry to remove.
constexpr std::size_t kMaxCachedBrowsePaths = 256;

}  // namespace

// Subscribes to the tag's changes and stores the subscription id in the item's entry, where
// unsubscribe finds it. The tag manager is called without itemsMutex_, so the item can disappear
// meanwhile and must be looked up again.
void DeviceConnection::registerWriteForwarding(std::uint64_t itemId, const std::string& tagPath) {
    const auto tm = tagManager();
    if (!tm) return;
    std::weak_ptr<DeviceConnection> self = weak_from_this();
    const auto id = tm->subscribe(tagPath, [self, tagPath](const core::TagChangeEvent& event) {
        if (const auto me = self.lock()) me->forwardWrite(tagPath, event);
    });
    bool stored = false;
    {
        std::lock_guard lock(itemsMutex_);
        if (const auto it = monitoredItems_.find(itemId); it != monitoredItems_.end()) {
            it->second.forwardSubscriptionId = id;
            it->second.forwarding = true;
            stored = true;
        }
    }
    // The item was removed while the subscription was being made. No entry holds this id, so the
    // subscription has to be ended here.
    if (!stored) tm->unsubscribe(id);
}

// Makes the set of refusing forwarders match the given map, which must hold the complete set of
// unresolved tags: a tag left out loses its forwarder, and an empty map removes them all. The
// forwarders exist so that a command to a tag without a node is answered and does not vanish.
void DeviceConnection::keepUnresolvedForwarding(const std::unordered_map<std::string, std::string>& unresolved) {
    const auto tm = tagManager();
    if (!tm) return;
    std::vector<std::uint64_t> dropped;
    std::vector<std::pair<std::string, std::string>> added;
    {
        std::lock_guard lock(itemsMutex_);
        for (auto it = unresolvedForwards_.begin(); it != unresolvedForwards_.end();) {
            if (unresolved.count(it->first)) {
                ++it;
                continue;
            }
            // The ids are collected under the lock and unsubscribed after it, so the tag manager
            // is not called with itemsMutex_ held.
            dropped.push_back(it->second);
            it = unresolvedForwards_.erase(it);
        }
        for (const auto& entry : unresolved)
            if (!unresolvedForwards_.count(entry.first)) added.push_back(entry);
    }
    for (const auto id : dropped) tm->unsubscribe(id);
    std::weak_ptr<DeviceConnection> self = weak_from_this();
    for (const auto& [tagPath, nodePath] : added) {
        const auto id = tm->subscribe(tagPath, [self, tagPath, nodePath](const core::TagChangeEvent& event) {
            const auto me = self.lock();
            // The same filter as in forwardWrite: a change of quality or a value that is not a
            // device command needs no refusal.
            if (!me || event.qualityOnly || !core::isDeviceCommand(event.origin)) return;
            // Safe-state commands are passed over without a refusal, so they do not mark the tag
            // through refuseWrite.
            if (event.origin == core::ChangeOrigin::SafeState) return;
            me->refuseWrite(tagPath, event.deviceWrite.lock(), core::DeviceRefusal::BadAddress,
                            "the server has no node '" + nodePath + "'");
        });
        std::lock_guard lock(itemsMutex_);
        unresolvedForwards_[tagPath] = id;
    }
}

void DeviceConnection::dropUnresolvedForwarding() {
    std::unordered_map<std::string, std::uint64_t> taken;
    {
        std::lock_guard lock(itemsMutex_);
        // The swap empties the member under the lock, and the tag manager is called afterwards
        // without it.
        taken.swap(unresolvedForwards_);
    }
    if (const auto tm = tagManager())
        for (const auto& [path, id] : taken) tm->unsubscribe(id);
}

// After a failure it is not certain which value the device holds, so the tag becomes Uncertain and
// its cached reading is forgotten; the next reading then goes in as new. completion may be null
// when no writer is waiting.
void DeviceConnection::failWrite(const std::string& tagPath,
                                 const std::shared_ptr<core::DeviceWriteCompletion>& completion,
                                 const std::string& reason) {
    spdlog::error("[DeviceConnection] Device '{}': write to '{}' failed.", name_, tagPath);
    forgetPublished(tagPath);
    if (const auto tm = tagManager()) {
        // An exception here must not keep the writer below from getting its answer.
        try {
            tm->setQuality(tagPath, core::TagQuality::Uncertain);
        } catch (const std::exception& e) {
            spdlog::error("[DeviceConnection] Device '{}': marking '{}' Uncertain threw: {}", name_, tagPath, e.what());
        }
    }
    if (completion) completion->reportFailed(name_, reason);
}

// For a write that was turned down before it was sent. With a writer present the tag's quality is
// left alone, unlike in failWrite.
void DeviceConnection::refuseWrite(const std::string& tagPath,
                                   const std::shared_ptr<core::DeviceWriteCompletion>& completion,
                                   core::DeviceRefusal kind, const std::string& reason) {
    // Without a writer to answer, the refusal is a failure like any other.
    if (!completion) {
        failWrite(tagPath, completion, reason);
        return;
    }
    // The writer answers it and puts the tag back: nothing reached the server.
    spdlog::error("[DeviceConnection] Device '{}': write to '{}' refused: {}.", name_, tagPath, reason);
    completion->reportRefused(name_, kind, reason);
}

// Runs in the tag manager's callback, checks and converts the value, and queues it for
// executeWrite. Reasons to refuse are found before anything is queued, so that the writer gets its
// answer at once.
void DeviceConnection::forwardWrite(const std::string& tagPath, const core::TagChangeEvent& event) {
    // The origin decides, never the delivering thread: values read from the
    // server are not written back, nor is a change of quality, nor a safe
    // state driven because this very server was lost.
    if (event.qualityOnly || !core::isDeviceCommand(event.origin)) return;
    // With the session up, a safe-state value is forwarded like other commands.
    if (event.origin == core::ChangeOrigin::SafeState && !sessionActive_) return;
    const auto completion = event.deviceWrite.lock();
    // A default thread id stands for no thread, so the IO thread has not recorded its own yet.
    if (ioThreadId_.load() == std::thread::id()) {
        spdlog::debug("[DeviceConnection] Device '{}': write-forward for '{}' suppressed — IO thread not yet "
                      "established.",
                      name_, tagPath);
        refuseWrite(tagPath, completion, core::DeviceRefusal::Unavailable, "the device connection has not started");
        return;
    }
    auto write = std::make_shared<PendingWrite>();
    {
        // bindingsMutex_ is held while publish calls the tag manager, and this function is itself
        // called by the tag manager. The second mutex keeps the two from waiting on each other.
        std::lock_guard lock(writeBindingsMutex_);
        const auto it = bindings_.find(tagPath);
        if (it == bindings_.end()) {
            spdlog::debug("[DeviceConnection] Device '{}': not forwarding a write to '{}' — the tag is no longer bound "
                          "to this device.",
                          name_, tagPath);
            return;
        }
        write->nodePath = it->second;
    }
    write->tagPath = tagPath;
    write->value = event.value;
    write->completion = completion;
    bool clamped = false;
    if (const auto tm = tagManager()) {
        // An empty result means the value cannot be expressed in the device's type. A clamped one
        // is still sent, but then differs from what the tag shows.
        const auto device = tm->toDeviceValue(tagPath, event.value);
        if (!device) {
            refuseWrite(tagPath, completion, core::DeviceRefusal::OutOfRange,
                        "the value does not fit the device's data type");
            return;
        }
        write->value = device->value;
        clamped = device->clamped;
    }
    // Commanded and clamped writes are read back whatever the group says. If 150 was clamped to
    // 100, the read-back is what brings the tag to the value the device really has.
    write->readBack = event.commanded || clamped;
    if (!write->readBack)
        if (auto* groups = tagGroupManager_.load()) write->readBack = groups->groupInfoFor(tagPath).readAfterWrite;
    // Tested after the conversion, so a value that does not fit is reported as out of range even
    // while the device is offline.
    if (!sessionActive_) {
        refuseWrite(tagPath, completion, core::DeviceRefusal::Unavailable, "the device is not connected");
        return;
    }
    // The server answers every write; a writer that can wait answers from
    // that, not from the hope that it went through.
    if (completion) completion->awaitOutcome();
    // The IO thread makes the write: the writer, often a web thread, never
    // waits on the server.
    if (!postToIoThread([this, write] { executeWrite(write); }))
        refuseWrite(tagPath, completion, core::DeviceRefusal::Unavailable,
                    "the device connection cannot take more writes now");
}

// Runs on the IO thread: finds the item, learns the node's data type if needed, writes, answers
// the writer and then, if asked, reads the value back into the tag.
void DeviceConnection::executeWrite(const std::shared_ptr<PendingWrite>& write) {
    const auto& tagPath = write->tagPath;
    UaNodeId nodeId;
    NodeValueKind kind = NodeValueKind::Unsupported;
    bool known = false;
    std::uint64_t itemId = 0;
    bool found = false;
    {
        // The item is looked up now, by tag and node, because time has passed since the write was
        // queued. If the tag has moved from node A to node B meanwhile, a write queued for A finds
        // no item and fails.
        std::lock_guard lock(itemsMutex_);
        for (const auto& [id, entry] : monitoredItems_) {
            if (entry.tagPath != tagPath || entry.nodePath != write->nodePath) continue;
            nodeId = entry.nodeId;
            kind = entry.dataTypeKind;
            known = entry.dataTypeKnown;
            itemId = id;
            found = true;
            break;
        }
    }
    if (!found) {
        spdlog::error("[DeviceConnection] Device '{}': write to '{}' failed — not a currently monitored tag.", name_,
                      tagPath);
        failWrite(tagPath, write->completion, "the tag is not monitored on the server");
        return;
    }
    try {
        // The data type is read at the first write and kept in the entry, so later writes through
        // the same item save a round trip.
        if (!known) {
            const auto read = client_->readAttribute(nodeId, UaAttribute::DataType);
            // The status of the call comes first; when that is not bad, the status of the value
            // decides.
            const auto status = isBad(read.status) ? read.status : read.value.status;
            if (isBad(status) || !read.nodeId) {
                const auto text = isBad(status) ? statusCodeName(status) : std::string("the value is not a node id");
                spdlog::error("[DeviceConnection] Device '{}': write to '{}' failed — could not resolve OPC-UA data "
                              "type: {}",
                              name_, tagPath, text);
                failWrite(tagPath, write->completion, "could not read the node's data type: " + text);
                return;
            }
            kind = valueKindOfDataType(*read.nodeId);
            // The lock was free during the read, so the item may be gone. This write still uses
            // the type just read; it is then merely not cached. The guard ends with this block,
            // before the write goes to the server.
            std::lock_guard lock(itemsMutex_);
            if (const auto it = monitoredItems_.find(itemId); it != monitoredItems_.end()) {
                it->second.dataTypeKind = kind;
                it->second.dataTypeKnown = true;
            }
        }
        UaVariant variant;
        if (!tagValueToNodeVariant(write->value, kind, variant)) {
            spdlog::error("[DeviceConnection] Device '{}': write to '{}' failed — value does not match the node's "
                          "OPC-UA type.",
                          name_, tagPath);
            failWrite(tagPath, write->completion, "the value does not match the node's OPC UA type");
            return;
        }
        const auto status = client_->writeValue(nodeId, variant);
        // Only a bad status counts as failure; an uncertain one is treated as written.
        if (isBad(status)) {
            spdlog::error("[DeviceConnection] Device '{}': write to '{}' failed: {}", name_, tagPath,
                          statusCodeName(status));
            failWrite(tagPath, write->completion, "the server refused the write: " + statusCodeName(status));
            return;
        }
        spdlog::debug("[DeviceConnection] Device '{}': wrote tag '{}'.", name_, tagPath);
        // The writer is answered as soon as the server has taken the value and does not wait for
        // the read-back. A bad status there changes the tag's quality but not this answer.
        if (write->completion) write->completion->reportWritten(name_);
        if (!write->readBack) return;

        const auto read = client_->readAttribute(nodeId, UaAttribute::Value);
        core::TagValue readValue{false};
        // An empty reason stands for success. The checks run in order, so the conversion is tried
        // only on a value that is really there.
        std::string reason;
        const auto readStatus = isBad(read.status) ? read.status : read.value.status;
        if (isBad(readStatus)) reason = "failed: " + statusCodeName(readStatus);
        else if (!read.value.hasValue) reason = "failed: " + statusCodeName(uastatus::BadUnexpectedError);
        else if (!scalarToTagValue(read.value.value, readValue)) reason = "returned an unconvertible OPC-UA type";
        const auto tm = tagManager();
        // As in onDataChange, the lock is held from the check until the tag is updated, so a
        // binding change cannot slip in between.
        std::lock_guard lock(bindingsMutex_);
        if (!isCurrentBinding(tagPath, write->nodePath)) {
            spdlog::debug("[DeviceConnection] Device '{}': dropping the read-back of '{}' from '{}' — the tag was "
                          "rebound while the write was in flight.",
                          name_, tagPath, write->nodePath);
            return;
        }
        if (!tm) return;
        // What the server said last through its notifications no longer
        // stands for the tag either way.
        forgetPublished(tagPath);
        if (reason.empty()) {
            // For the clamped example, 100 is read back and the tag receives 100 with Good quality
            // and the local time.
            tm->applyDeviceValue(tagPath, core::TagSample{readValue, core::TagQuality::Good, wallClockNowNs()});
        } else {
            spdlog::error("[DeviceConnection] Device '{}': read-back of '{}' {} — marking Uncertain.", name_, tagPath,
                          reason);
            tm->setQuality(tagPath, core::TagQuality::Uncertain);
        }
    } catch (const std::exception& e) {
        // Guards taken inside the try block are already released when this handler runs.
        spdlog::error("[DeviceConnection] Device '{}': write to '{}' threw: {}", name_, tagPath, e.what());
        failWrite(tagPath, write->completion, e.what());
    }
}

// ---- browse ---------------------------------------------------------------------------

std::vector<DeviceBrowseNode> DeviceConnection::browse(const std::string& path) {
    // On the IO thread the work is done directly: a task posted from here could not start while
    // this thread waited for it.
    if (onIoThread()) return browseOnIoThread(path);
    // Shared with the task, because the wait below may give up first; the promise must still exist
    // when the task sets it. A result that comes too late is not cached.
    auto promise = std::make_shared<std::promise<std::vector<DeviceBrowseNode>>>();
    auto answer = promise->get_future();
    if (!postToIoThread([this, promise, path] { promise->set_value(browseOnIoThread(path)); })) return {};
    // A request thread waits only briefly; a slow server answers from what it
    // listed last.
    if (answer.wait_for(timing_.browseWait) == std::future_status::ready) {
        auto nodes = answer.get();
        std::lock_guard lock(browseCacheMutex_);
        // With 256 paths stored, a new one clears the cache first, while a path already present is
        // just replaced.
        if (browseCache_.size() >= kMaxCachedBrowsePaths && !browseCache_.count(path)) browseCache_.clear();
        browseCache_[path] = nodes;
        return nodes;
    }
    std::lock_guard lock(browseCacheMutex_);
    // A path that was not listed before, or was cleared since, gives an empty list.
    const auto known = browseCache_.find(path);
    return known == browseCache_.end() ? std::vector<DeviceBrowseNode>{} : known->second;
}

// Lists the objects and variables directly below a path. A path that does not resolve gives an
// empty list, and an exception, including one from resolveNodePath, ends the listing with what was
// found up to then.
std::vector<DeviceBrowseNode> DeviceConnection::browseOnIoThread(const std::string& path) {
    std::vector<DeviceBrowseNode> nodes;
    if (!client_) return nodes;
    try {
        // "Objects" is spelled out because resolveNodePath starts one level higher, at Root, and
        // the paths returned here must resolve again.
        UaNodeId start = kObjectsFolder;
        std::string base = "Objects";
        // Below a node named by its id, children are named by theirs: a name
        // appended to a node id would read as part of a string identifier.
        const bool byNodeId = parseNodeIdText(path).has_value();
        if (!path.empty()) {
            const auto resolved = resolveNodePath(path);
            if (!resolved) return nodes;
            start = *resolved;
            base = path;
        }
        for (const auto& child : client_->browseChildren(start)) {
            if (nodes.size() >= kMaxBrowseEntries) break;
            if (child.serverIndex != 0) continue;
            // Other node classes, such as methods, are left out; objects lead further down and
            // variables carry values.
            if (child.nodeClass != UaNodeClass::Object && child.nodeClass != UaNodeClass::Variable) continue;
            DeviceBrowseNode node;
            node.name = child.displayName;
            // Below "Objects/Line1" a child shown as Speed gets "Objects/Line1/Speed", which
            // resolveNodePath finds by display name. Below a node id the child gets its own node
            // id text.
            node.path = byNodeId ? nodeIdText(child.target) : base + "/" + node.name;
            node.isFolder = child.nodeClass == UaNodeClass::Object;
            if (!node.isFolder) {
                node.dataType = "Unknown";
                // Costs one read per variable. A bad status leaves the type "Unknown" and the node
                // stays in the list.
                const auto read = client_->readAttribute(child.target, UaAttribute::DataType);
                if (!isBad(read.status) && !isBad(read.value.status) && read.nodeId)
                    node.dataType = valueKindName(valueKindOfDataType(*read.nodeId));
            }
            nodes.push_back(std::move(node));
        }
    } catch (const std::exception&) {
        // What was listed so far is the answer.
    }
    return nodes;
}

}  // namespace arvane::drivers
