#include "drivers/cip/CipTagLibrary.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <vector>

#include "drivers/cip/CipStatus.h"

namespace arvane::drivers::cip {

namespace {

constexpr std::size_t kMaxAttributesLength = 4096;
constexpr std::size_t kMaxTags = 200000;
// Bounds on what one tag or pseudo-tag may accumulate from a controller.
constexpr std::size_t kMaxTagBytes = 4u << 20;
constexpr std::size_t kMaxListingEntries = 500000;
constexpr std::size_t kMaxTemplateBytes = 1u << 20;
constexpr int kStringCapacity = 82;
constexpr int kStringTotal = 88;
constexpr int kIoTimeoutMs = 5000;

enum class TagKind { Value, Bit, Listing, Template };

std::uint16_t get16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }

void put16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
    put16(b, v);
    put16(b, v >> 16);
}

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool parseNumber(std::string_view s, std::uint32_t& out) {
    if (!allDigits(s) || s.size() > 9) return false;
    std::from_chars(s.data(), s.data() + s.size(), out);
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

struct Attributes {
    std::string protocol, gateway, path, plc, name;
    std::uint32_t elements = 1;
};

bool parseAttributes(std::string_view text, Attributes& out) {
    if (text.size() > kMaxAttributesLength) return false;
    while (!text.empty()) {
        const auto amp = text.find('&');
        const std::string_view pair = text.substr(0, amp);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) return false;
        const std::string key = lower(pair.substr(0, eq));
        const std::string_view value = pair.substr(eq + 1);
        if (key == "protocol") out.protocol = lower(value);
        else if (key == "gateway") out.gateway = value;
        else if (key == "path") out.path = value;
        else if (key == "plc" || key == "cpu") out.plc = lower(value);
        else if (key == "name") out.name = value;
        else if (key == "elem_count") {
            if (!parseNumber(value, out.elements) || out.elements < 1 || out.elements > 0xFFFF) return false;
        }
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
    return (out.protocol == "ab_eip" || out.protocol == "ab-eip") && !out.gateway.empty() && !out.name.empty();
}

bool isMicro800(const std::string& plc) { return plc == "micro800" || plc == "mlgx800" || plc == "micrologix800"; }

}  // namespace

struct CipTag {
    TagKind kind = TagKind::Value;
    std::string key;  // of its connection
    CipConnection* connection = nullptr;
    Bytes path;       // the element, or the program scope of a listing
    std::uint16_t templateId = 0;
    int bit = 0;
    std::uint16_t elements = 1;

    mutable std::mutex mutex;
    std::condition_variable settled;
    bool createPending = false;
    int status = kCipOk;
    std::uint64_t operation = 0;  // completions of older operations are ignored
    Bytes data;
    Bytes typeInfo;

    // Work in progress.
    Bytes gathered;
    std::vector<SymbolEntry> symbols;
    TemplateAttributes layout;
    std::size_t written = 0;
};

namespace {

using TagPtr = std::shared_ptr<CipTag>;

void finish(CipTag& tag, int status) {
    tag.status = status;
    tag.settled.notify_all();
}

void submitNext(const TagPtr& tag, std::uint64_t operation, Bytes request, std::size_t expected);

// A reply is either the status that ends the operation or a reason to ask for more.
void onValueReply(const TagPtr& tag, std::uint64_t operation, int rc, const RouterReply& reply) {
    std::unique_lock lock(tag->mutex);
    if (tag->operation != operation) return;
    if (rc != kCipOk) return finish(*tag, rc);
    if (reply.generalStatus != 0 && reply.generalStatus != kStatusPartial)
        return finish(*tag, statusFromGeneral(reply.generalStatus, reply.extendedStatus));
    if (reply.data.size() < 2) return finish(*tag, kCipErrBadReply);
    const std::size_t typeLength = get16(reply.data, 0) == 0x02A0 ? 4 : 2;
    if (reply.data.size() < typeLength) return finish(*tag, kCipErrBadReply);
    tag->typeInfo.assign(reply.data.begin(), reply.data.begin() + static_cast<std::ptrdiff_t>(typeLength));
    const std::size_t chunk = reply.data.size() - typeLength;
    if (tag->gathered.size() + chunk > kMaxTagBytes) return finish(*tag, kCipErrTooLarge);
    tag->gathered.insert(tag->gathered.end(), reply.data.begin() + static_cast<std::ptrdiff_t>(typeLength),
                         reply.data.end());
    if (reply.generalStatus == kStatusPartial) {
        if (chunk == 0) return finish(*tag, kCipErrBadReply);
        Bytes next = buildReadFragmented(tag->path, tag->elements, static_cast<std::uint32_t>(tag->gathered.size()));
        lock.unlock();
        return submitNext(tag, operation, std::move(next), 512);
    }
    tag->data.swap(tag->gathered);
    tag->gathered.clear();
    finish(*tag, kCipOk);
}

void onWriteReply(const TagPtr& tag, std::uint64_t operation, std::size_t sent, int rc, const RouterReply& reply);

// The next piece of a write; small writes go in one request.
void continueWrite(const TagPtr& tag, std::uint64_t operation, std::unique_lock<std::mutex>& lock) {
    const std::size_t limit = tag->connection->packetLimit();
    const std::size_t room = limit > tag->path.size() + 32 ? (limit - tag->path.size() - 32) & ~std::size_t{3} : 0;
    if (room == 0) return finish(*tag, kCipErrTooLarge);
    Bytes request;
    std::size_t sent = 0;
    if (tag->written == 0 && tag->data.size() <= room) {
        request = buildWriteTag(tag->path, tag->typeInfo, tag->elements, tag->data);
        sent = tag->data.size();
    } else {
        sent = std::min(room, tag->data.size() - tag->written);
        request = buildWriteFragmented(tag->path, tag->typeInfo, tag->elements,
                                       static_cast<std::uint32_t>(tag->written),
                                       ByteView(tag->data).subspan(tag->written, sent));
    }
    lock.unlock();
    tag->connection->submit(std::move(request), 4, [tag, operation, sent](int rc, const RouterReply& reply) {
        onWriteReply(tag, operation, sent, rc, reply);
    });
}

void onWriteReply(const TagPtr& tag, std::uint64_t operation, std::size_t sent, int rc, const RouterReply& reply) {
    std::unique_lock lock(tag->mutex);
    if (tag->operation != operation) return;
    if (rc != kCipOk) return finish(*tag, rc);
    if (reply.generalStatus != 0) return finish(*tag, statusFromGeneral(reply.generalStatus, reply.extendedStatus));
    tag->written += sent;
    if (tag->written >= tag->data.size()) return finish(*tag, kCipOk);
    continueWrite(tag, operation, lock);
}

void onListingReply(const TagPtr& tag, std::uint64_t operation, int rc, const RouterReply& reply) {
    std::unique_lock lock(tag->mutex);
    if (tag->operation != operation) return;
    if (rc != kCipOk) return finish(*tag, rc);
    if (reply.generalStatus != 0 && reply.generalStatus != kStatusPartial)
        return finish(*tag, statusFromGeneral(reply.generalStatus, reply.extendedStatus));
    const std::size_t before = tag->symbols.size();
    if (!parseSymbolList(reply.data, tag->symbols)) return finish(*tag, kCipErrBadReply);
    if (tag->symbols.size() > kMaxListingEntries) return finish(*tag, kCipErrTooLarge);
    if (reply.generalStatus == kStatusPartial) {
        if (tag->symbols.size() == before) return finish(*tag, kCipErrBadReply);
        Bytes next = buildSymbolListRequest(tag->path, tag->symbols.back().instance + 1);
        lock.unlock();
        return submitNext(tag, operation, std::move(next), 4000);
    }
    Bytes out;
    for (const auto& s : tag->symbols) {
        put32(out, s.instance);
        put16(out, s.type);
        put16(out, s.elementSize);
        for (const auto d : s.dims) put32(out, d);
        put16(out, static_cast<std::uint32_t>(s.name.size()));
        out.insert(out.end(), s.name.begin(), s.name.end());
    }
    tag->symbols.clear();
    tag->data.swap(out);
    finish(*tag, kCipOk);
}

void onTemplateBodyReply(const TagPtr& tag, std::uint64_t operation, int rc, const RouterReply& reply) {
    std::unique_lock lock(tag->mutex);
    if (tag->operation != operation) return;
    if (rc != kCipOk) return finish(*tag, rc);
    if (reply.generalStatus != 0 && reply.generalStatus != kStatusPartial)
        return finish(*tag, statusFromGeneral(reply.generalStatus, reply.extendedStatus));
    const std::uint32_t total = templateDefinitionBytes(tag->layout.definitionWords);
    tag->gathered.insert(tag->gathered.end(), reply.data.begin(), reply.data.end());
    if (reply.generalStatus == kStatusPartial && tag->gathered.size() < total) {
        if (reply.data.empty()) return finish(*tag, kCipErrBadReply);
        const auto offset = static_cast<std::uint32_t>(tag->gathered.size());
        Bytes next = buildTemplateRead(tag->templateId, offset, static_cast<std::uint16_t>(std::min<std::uint32_t>(total - offset, 0xFFFF)));
        lock.unlock();
        return submitNext(tag, operation, std::move(next), 4000);
    }
    Bytes out;
    put16(out, tag->templateId);
    put32(out, tag->layout.definitionWords);
    put32(out, tag->layout.structureSize);
    put16(out, tag->layout.memberCount);
    put16(out, tag->layout.handle);
    out.insert(out.end(), tag->gathered.begin(), tag->gathered.end());
    tag->gathered.clear();
    tag->data.swap(out);
    finish(*tag, kCipOk);
}

void onTemplateAttributes(const TagPtr& tag, std::uint64_t operation, int rc, const RouterReply& reply) {
    std::unique_lock lock(tag->mutex);
    if (tag->operation != operation) return;
    if (rc != kCipOk) return finish(*tag, rc);
    if (reply.generalStatus != 0) return finish(*tag, statusFromGeneral(reply.generalStatus, reply.extendedStatus));
    const auto layout = parseTemplateAttributes(reply.data);
    if (!layout) return finish(*tag, kCipErrBadReply);
    const std::uint32_t total = templateDefinitionBytes(layout->definitionWords);
    if (total > kMaxTemplateBytes) return finish(*tag, kCipErrTooLarge);
    tag->layout = *layout;
    Bytes next = buildTemplateRead(tag->templateId, 0, static_cast<std::uint16_t>(std::min<std::uint32_t>(total, 0xFFFF)));
    lock.unlock();
    tag->connection->submit(std::move(next), 4000, [tag, operation](int rc2, const RouterReply& r) {
        onTemplateBodyReply(tag, operation, rc2, r);
    });
}

void submitNext(const TagPtr& tag, std::uint64_t operation, Bytes request, std::size_t expected) {
    const TagKind kind = tag->kind;
    tag->connection->submit(std::move(request), expected, [tag, operation, kind](int rc, const RouterReply& reply) {
        if (kind == TagKind::Listing) onListingReply(tag, operation, rc, reply);
        else if (kind == TagKind::Template) onTemplateBodyReply(tag, operation, rc, reply);
        else onValueReply(tag, operation, rc, reply);
    });
}

// Starts a read; the caller holds the tag's lock and gives it up here.
void startRead(const TagPtr& tag, std::unique_lock<std::mutex>& lock) {
    const std::uint64_t operation = ++tag->operation;
    tag->status = kCipPending;
    tag->gathered.clear();
    tag->symbols.clear();
    const std::size_t expected = tag->data.empty() ? 64 : tag->data.size() + 4;
    lock.unlock();
    switch (tag->kind) {
        case TagKind::Listing:
            return submitNext(tag, operation, buildSymbolListRequest(tag->path, 0), 4000);
        case TagKind::Template:
            tag->connection->submit(buildTemplateAttributesRequest(tag->templateId), 32,
                                    [tag, operation](int rc, const RouterReply& reply) {
                                        onTemplateAttributes(tag, operation, rc, reply);
                                    });
            return;
        default:
            return submitNext(tag, operation, buildReadTag(tag->path, tag->elements), expected);
    }
}

int waitFor(CipTag& tag, std::unique_lock<std::mutex>& lock, int timeoutMs) {
    if (!tag.settled.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return tag.status != kCipPending; })) {
        ++tag.operation;  // the late reply is ignored
        tag.status = kCipErrTimeout;
    }
    return tag.status;
}

bool counted(const CipTag& tag) { return tag.kind == TagKind::Value; }

}  // namespace

CipTagLibrary::CipTagLibrary() = default;

CipTagLibrary::~CipTagLibrary() {
    std::map<std::string, ConnectionSlot> connections;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
        tags_.clear();
    }
}

std::int32_t CipTagLibrary::create(std::string_view attributeText, int timeoutMs) {
    Attributes attributes;
    if (!parseAttributes(attributeText, attributes)) return kCipErrBadAttributes;

    auto tag = std::make_shared<CipTag>();
    tag->elements = static_cast<std::uint16_t>(attributes.elements);
    const std::string& name = attributes.name;
    static constexpr std::string_view kListing = ".@tags";
    if (name == "@tags") {
        tag->kind = TagKind::Listing;
    } else if (name.size() > kListing.size() && name.compare(name.size() - kListing.size(), kListing.size(), kListing) == 0) {
        const std::string scope = name.substr(0, name.size() - kListing.size());
        const auto path = encodeTagPath(scope);
        if (scope.rfind("Program:", 0) != 0 || !path) return kCipErrBadName;
        tag->kind = TagKind::Listing;
        tag->path = *path;
    } else if (name.rfind("@udt/", 0) == 0) {
        std::uint32_t id = 0;
        if (!parseNumber(std::string_view(name).substr(5), id) || id > 0x0FFF) return kCipErrBadName;
        tag->kind = TagKind::Template;
        tag->templateId = static_cast<std::uint16_t>(id);
    } else {
        std::string_view element = name;
        const auto dot = name.rfind('.');
        std::uint32_t bit = 0;
        if (dot != std::string::npos && dot > 0 && name.find(']', dot) == std::string::npos &&
            parseNumber(std::string_view(name).substr(dot + 1), bit)) {
            if (bit > 63) return kCipErrBadName;
            tag->kind = TagKind::Bit;
            tag->bit = static_cast<int>(bit);
            element = std::string_view(name).substr(0, dot);
        }
        const auto path = encodeTagPath(element);
        if (!path) return kCipErrBadName;
        tag->path = *path;
    }

    CipEndpoint endpoint;
    endpoint.host = attributes.gateway;
    if (const auto colon = attributes.gateway.rfind(':'); colon != std::string::npos) {
        std::uint32_t port = 0;
        if (!parseNumber(std::string_view(attributes.gateway).substr(colon + 1), port) || port == 0 || port > 65535)
            return kCipErrBadGateway;
        endpoint.host = attributes.gateway.substr(0, colon);
        endpoint.port = static_cast<std::uint16_t>(port);
    }
    if (endpoint.host.empty()) return kCipErrBadGateway;
    if (!isMicro800(attributes.plc)) {
        const auto route = encodeRoute(attributes.path);
        if (!route) return kCipErrBadAttributes;
        endpoint.route = *route;
    }
    std::string key = endpoint.host + ":" + std::to_string(endpoint.port) + "/";
    for (const auto b : endpoint.route) key += std::to_string(b) + ",";

    std::int32_t handle = 0;
    {
        std::lock_guard lock(mutex_);
        if (tags_.size() >= kMaxTags) return kCipErrTooLarge;
        auto& slot = connections_[key];
        if (!slot.connection) slot.connection = std::make_unique<CipConnection>(endpoint, kIoTimeoutMs);
        slot.users += 1;
        tag->key = key;
        tag->connection = slot.connection.get();
        do {
            handle = nextHandle_;
            nextHandle_ = nextHandle_ >= 0x7FFFFFFE ? 1 : nextHandle_ + 1;
        } while (tags_.count(handle) != 0);
        tags_.emplace(handle, tag);
    }
    tag->connection->requestConnect();
    if (timeoutMs <= 0) {
        std::lock_guard lock(tag->mutex);
        tag->createPending = true;
        return handle;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int rc = tag->connection->waitSettled(timeoutMs) ? tag->connection->state() : kCipErrTimeout;
    if (rc == kCipOk && (tag->kind == TagKind::Value || tag->kind == TagKind::Bit)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        rc = read(handle, std::max<int>(1, static_cast<int>(left.count())));
    }
    if (rc != kCipOk) {
        destroy(handle);
        return rc;
    }
    return handle;
}

std::shared_ptr<CipTag> CipTagLibrary::find(std::int32_t handle) const {
    std::lock_guard lock(mutex_);
    const auto it = tags_.find(handle);
    return it == tags_.end() ? nullptr : it->second;
}

int CipTagLibrary::status(std::int32_t handle) const {
    const auto tag = find(handle);
    if (!tag) return kCipErrBadHandle;
    std::lock_guard lock(tag->mutex);
    if (tag->createPending) {
        const int state = tag->connection->state();
        if (state == kCipOk) tag->createPending = false;
        return state;
    }
    return tag->status;
}

int CipTagLibrary::read(std::int32_t handle, int timeoutMs) {
    const auto tag = find(handle);
    if (!tag) return kCipErrBadHandle;
    std::unique_lock lock(tag->mutex);
    if (tag->status == kCipPending) return kCipErrBusy;
    tag->createPending = false;
    startRead(tag, lock);
    if (timeoutMs <= 0) return kCipPending;
    lock.lock();
    return waitFor(*tag, lock, timeoutMs);
}

int CipTagLibrary::write(std::int32_t handle, int timeoutMs) {
    const auto tag = find(handle);
    if (!tag) return kCipErrBadHandle;
    std::unique_lock lock(tag->mutex);
    if (tag->status == kCipPending) return kCipErrBusy;
    if (tag->kind != TagKind::Value) return kCipErrUnsupported;
    if (tag->typeInfo.empty() || tag->data.empty()) return kCipErrNoData;
    const std::uint64_t operation = ++tag->operation;
    tag->status = kCipPending;
    tag->written = 0;
    continueWrite(tag, operation, lock);
    if (timeoutMs <= 0) return kCipPending;
    lock.lock();
    return waitFor(*tag, lock, timeoutMs);
}

int CipTagLibrary::abort(std::int32_t handle) {
    const auto tag = find(handle);
    if (!tag) return kCipErrBadHandle;
    std::lock_guard lock(tag->mutex);
    ++tag->operation;
    if (tag->status == kCipPending) finish(*tag, kCipErrAborted);
    return kCipOk;
}

int CipTagLibrary::destroy(std::int32_t handle) {
    std::shared_ptr<CipTag> tag;
    {
        std::lock_guard lock(mutex_);
        const auto it = tags_.find(handle);
        if (it == tags_.end()) return kCipErrBadHandle;
        tag = it->second;
        tags_.erase(it);
    }
    {
        std::lock_guard lock(tag->mutex);
        ++tag->operation;
    }
    release(tag->key);
    return kCipOk;
}

// The last handle of a controller closes its session (outside the lock: the
// worker thread is joined).
void CipTagLibrary::release(const std::string& key) {
    std::unique_ptr<CipConnection> closing;
    {
        std::lock_guard lock(mutex_);
        const auto it = connections_.find(key);
        if (it == connections_.end()) return;
        if (--it->second.users > 0) return;
        closing = std::move(it->second.connection);
        connections_.erase(it);
    }
}

int CipTagLibrary::size(std::int32_t handle) const {
    const auto tag = find(handle);
    if (!tag) return kCipErrBadHandle;
    std::lock_guard lock(tag->mutex);
    return tag->kind == TagKind::Bit ? 1 : static_cast<int>(tag->data.size());
}

template <typename T>
T CipTagLibrary::get(std::int32_t handle, int offset) const {
    const auto tag = find(handle);
    if (!tag || offset < 0) return T{};
    std::lock_guard lock(tag->mutex);
    if (static_cast<std::size_t>(offset) + sizeof(T) > tag->data.size()) return T{};
    T value;
    std::memcpy(&value, tag->data.data() + offset, sizeof(T));  // the wire order is little-endian, as is ours
    return value;
}

template <typename T>
int CipTagLibrary::set(std::int32_t handle, int offset, T value) {
    const auto tag = find(handle);
    if (!tag) return kCipErrBadHandle;
    if (offset < 0) return kCipErrOutOfBounds;
    std::lock_guard lock(tag->mutex);
    if (tag->status == kCipPending) return kCipErrBusy;
    if (static_cast<std::size_t>(offset) + sizeof(T) > tag->data.size()) return kCipErrOutOfBounds;
    std::memcpy(tag->data.data() + offset, &value, sizeof(T));
    return kCipOk;
}

int CipTagLibrary::getBit(std::int32_t handle, int bitOffset) const {
    const auto tag = find(handle);
    if (!tag) return kCipErrBadHandle;
    std::lock_guard lock(tag->mutex);
    const int bit = bitOffset + (tag->kind == TagKind::Bit ? tag->bit : 0);
    if (bit < 0 || static_cast<std::size_t>(bit / 8) >= tag->data.size()) return kCipErrOutOfBounds;
    return (tag->data[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1;
}

int CipTagLibrary::setBit(std::int32_t handle, int bitOffset, bool value) {
    const auto tag = find(handle);
    if (!tag) return kCipErrBadHandle;
    std::lock_guard lock(tag->mutex);
    if (tag->kind == TagKind::Bit) return kCipErrUnsupported;
    if (bitOffset < 0 || static_cast<std::size_t>(bitOffset / 8) >= tag->data.size()) return kCipErrOutOfBounds;
    auto& byte = tag->data[static_cast<std::size_t>(bitOffset / 8)];
    const auto mask = static_cast<std::uint8_t>(1u << (bitOffset % 8));
    byte = value ? static_cast<std::uint8_t>(byte | mask) : static_cast<std::uint8_t>(byte & ~mask);
    return kCipOk;
}

std::uint8_t CipTagLibrary::getUint8(std::int32_t h, int o) const { return get<std::uint8_t>(h, o); }
std::int8_t CipTagLibrary::getInt8(std::int32_t h, int o) const { return get<std::int8_t>(h, o); }
std::uint16_t CipTagLibrary::getUint16(std::int32_t h, int o) const { return get<std::uint16_t>(h, o); }
std::int16_t CipTagLibrary::getInt16(std::int32_t h, int o) const { return get<std::int16_t>(h, o); }
std::uint32_t CipTagLibrary::getUint32(std::int32_t h, int o) const { return get<std::uint32_t>(h, o); }
std::int32_t CipTagLibrary::getInt32(std::int32_t h, int o) const { return get<std::int32_t>(h, o); }
std::uint64_t CipTagLibrary::getUint64(std::int32_t h, int o) const { return get<std::uint64_t>(h, o); }
std::int64_t CipTagLibrary::getInt64(std::int32_t h, int o) const { return get<std::int64_t>(h, o); }
float CipTagLibrary::getFloat32(std::int32_t h, int o) const { return get<float>(h, o); }
double CipTagLibrary::getFloat64(std::int32_t h, int o) const { return get<double>(h, o); }
int CipTagLibrary::setUint8(std::int32_t h, int o, std::uint8_t v) { return set(h, o, v); }
int CipTagLibrary::setInt8(std::int32_t h, int o, std::int8_t v) { return set(h, o, v); }
int CipTagLibrary::setUint16(std::int32_t h, int o, std::uint16_t v) { return set(h, o, v); }
int CipTagLibrary::setInt16(std::int32_t h, int o, std::int16_t v) { return set(h, o, v); }
int CipTagLibrary::setUint32(std::int32_t h, int o, std::uint32_t v) { return set(h, o, v); }
int CipTagLibrary::setInt32(std::int32_t h, int o, std::int32_t v) { return set(h, o, v); }
int CipTagLibrary::setUint64(std::int32_t h, int o, std::uint64_t v) { return set(h, o, v); }
int CipTagLibrary::setInt64(std::int32_t h, int o, std::int64_t v) { return set(h, o, v); }
int CipTagLibrary::setFloat32(std::int32_t h, int o, float v) { return set(h, o, v); }
int CipTagLibrary::setFloat64(std::int32_t h, int o, double v) { return set(h, o, v); }

int CipTagLibrary::getStringLength(std::int32_t handle, int offset) const {
    const auto tag = find(handle);
    if (!tag) return kCipErrBadHandle;
    std::lock_guard lock(tag->mutex);
    if (offset < 0 || static_cast<std::size_t>(offset) >= tag->data.size()) return kCipErrOutOfBounds;
    const auto at = static_cast<std::size_t>(offset);
    if (counted(*tag)) {
        if (at + kStringTotal > tag->data.size()) return kCipErrOutOfBounds;
        std::int32_t length = 0;
        std::memcpy(&length, tag->data.data() + at, 4);
        return length < 0 || length > kStringCapacity ? kCipErrBadReply : length;
    }
    const auto end = std::find(tag->data.begin() + static_cast<std::ptrdiff_t>(at), tag->data.end(), std::uint8_t{0});
    if (end == tag->data.end()) return kCipErrOutOfBounds;
    return static_cast<int>(end - tag->data.begin() - static_cast<std::ptrdiff_t>(at));
}

int CipTagLibrary::getString(std::int32_t handle, int offset, char* buffer, int bufferSize) const {
    const int length = getStringLength(handle, offset);
    if (length < 0) return length;
    if (!buffer || bufferSize < length) return kCipErrTooLarge;
    const auto tag = find(handle);
    if (!tag) return kCipErrBadHandle;
    std::lock_guard lock(tag->mutex);
    const std::size_t start = static_cast<std::size_t>(offset) + (counted(*tag) ? 4 : 0);
    if (start + static_cast<std::size_t>(length) > tag->data.size()) return kCipErrOutOfBounds;
    std::memcpy(buffer, tag->data.data() + start, static_cast<std::size_t>(length));
    if (bufferSize > length) buffer[length] = '\0';
    return kCipOk;
}

int CipTagLibrary::getStringTotalLength(std::int32_t handle, int offset) const {
    const auto tag = find(handle);
    if (!tag) return kCipErrBadHandle;
    bool isCounted = false;
    {
        std::lock_guard lock(tag->mutex);
        isCounted = counted(*tag);
    }
    if (isCounted) return kStringTotal;
    const int length = getStringLength(handle, offset);
    return length < 0 ? length : length + 1;
}

int CipTagLibrary::getStringCapacity(std::int32_t handle, int offset) const {
    const auto tag = find(handle);
    if (!tag) return kCipErrBadHandle;
    std::lock_guard lock(tag->mutex);
    if (counted(*tag)) return kStringCapacity;
    return offset >= 0 && static_cast<std::size_t>(offset) < tag->data.size()
               ? static_cast<int>(tag->data.size() - static_cast<std::size_t>(offset) - 1)
               : kCipErrOutOfBounds;
}

int CipTagLibrary::setString(std::int32_t handle, int offset, std::string_view text) {
    const auto tag = find(handle);
    if (!tag) return kCipErrBadHandle;
    std::lock_guard lock(tag->mutex);
    if (!counted(*tag)) return kCipErrUnsupported;
    if (tag->status == kCipPending) return kCipErrBusy;
    if (offset < 0 || static_cast<std::size_t>(offset) + kStringTotal > tag->data.size()) return kCipErrOutOfBounds;
    if (text.size() > static_cast<std::size_t>(kStringCapacity)) return kCipErrTooLarge;
    auto* at = tag->data.data() + offset;
    const auto length = static_cast<std::int32_t>(text.size());
    std::memcpy(at, &length, 4);
    std::memset(at + 4, 0, kStringCapacity);
    std::memcpy(at + 4, text.data(), text.size());
    return kCipOk;
}

CipConnectionStats CipTagLibrary::connectionStats(std::int32_t handle) const {
    const auto tag = find(handle);
    return tag ? tag->connection->stats() : CipConnectionStats{};
}

}  // namespace arvane::drivers::cip
