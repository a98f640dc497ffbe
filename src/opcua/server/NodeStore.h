#pragma once

// The server's address space: a reduced namespace 0 (Root, Objects, Types,
// Views, the Server object with its status and namespace array, the few type
// and data-type nodes clients look up) plus whatever the owner adds. Nodes are
// added before the server runs and read by the server thread without locks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "opcua/Services.h"

namespace arvane::opcua::server {

// Where the value of a variable node lives. Called on the server thread.
class IValueBackend {
public:
    virtual ~IValueBackend() = default;
    virtual StatusCode read(const NodeId& sessionId, const NodeId& node, DataValue& out) = 0;
    virtual StatusCode write(const NodeId& sessionId, const NodeId& node, const DataValue& value) = 0;
    // The same write when its outcome comes later: `done` runs exactly once,
    // on any thread, and must not block. The server thread goes on serving
    // meanwhile, so a backend whose writes wait on something slow (a durable
    // record, a device) answers through here. The default writes at once.
    using WriteDone = std::function<void(StatusCode)>;
    virtual void writeAsync(const NodeId& sessionId, const NodeId& node, const DataValue& value, WriteDone done) {
        done(write(sessionId, node, value));
    }
    // The Value attribute as a monitored item samples it, many times a second
    // per item: a backend that can decide the session's access itself more
    // cheaply than the attribute read (browse check, access level, read) says
    // so by answering true, with BadNodeIdUnknown in `out` for a node the
    // session may not know of and BadNotReadable for one it may not read.
    // False: samples go through the attribute read.
    virtual bool sampleValue(const NodeId& sessionId, const NodeId& node, DataValue& out) {
        (void)sessionId;
        (void)node;
        (void)out;
        return false;
    }
};

namespace refs {
inline constexpr std::uint32_t References = 31;
inline constexpr std::uint32_t NonHierarchical = 32;
inline constexpr std::uint32_t Hierarchical = 33;
inline constexpr std::uint32_t HasChild = 34;
inline constexpr std::uint32_t Organizes = 35;
inline constexpr std::uint32_t HasTypeDefinition = 40;
inline constexpr std::uint32_t Aggregates = 44;
inline constexpr std::uint32_t HasSubtype = 45;
inline constexpr std::uint32_t HasProperty = 46;
inline constexpr std::uint32_t HasComponent = 47;
}  // namespace refs

namespace types {
inline constexpr std::uint32_t BaseDataType = 24;
inline constexpr std::uint32_t BaseObjectType = 58;
inline constexpr std::uint32_t FolderType = 61;
inline constexpr std::uint32_t BaseVariableType = 62;
inline constexpr std::uint32_t BaseDataVariableType = 63;
inline constexpr std::uint32_t PropertyType = 68;
inline constexpr std::uint32_t ServerType = 2004;
}  // namespace types

namespace access {
inline constexpr std::uint8_t CurrentRead = 1;
inline constexpr std::uint8_t CurrentWrite = 2;
}  // namespace access

struct NodeReference {
    NodeId referenceTypeId;
    NodeId target;
    bool isForward = true;
};

struct Node {
    NodeId id;
    NodeClass nodeClass = NodeClass::Object;
    QualifiedName browseName;
    LocalizedText displayName;
    std::vector<NodeReference> references;
    // Variables.
    NodeId dataType = NodeId::numeric(types::BaseDataType);
    std::int32_t valueRank = -2;
    std::uint8_t accessLevel = access::CurrentRead;
    std::optional<Variant> value;  // a fixed value when there is no backend
    IValueBackend* backend = nullptr;
    // Dynamic fixed-value nodes (current time) compute their value here.
    std::function<Variant()> compute;
    // Types.
    bool isAbstract = false;
    bool symmetric = false;
};

class NodeStore final {
public:
    NodeStore(std::string applicationUri);
    NodeStore(const NodeStore&) = delete;
    NodeStore& operator=(const NodeStore&) = delete;

    // Index of the namespace, added when new.
    std::uint16_t registerNamespace(const std::string& uri);
    const std::vector<std::string>& namespaces() const { return namespaces_; }

    // Both fail with BadNodeIdExists / BadParentNodeIdInvalid and add nothing.
    StatusCode addObject(const NodeId& id, const NodeId& parent, std::uint32_t referenceType, QualifiedName browseName,
                         LocalizedText displayName, std::uint32_t typeDefinition);
    StatusCode addVariable(const NodeId& id, const NodeId& parent, std::uint32_t referenceType,
                           QualifiedName browseName, LocalizedText displayName, NodeId dataType,
                           std::uint8_t accessLevel, std::optional<Variant> value, IValueBackend* backend);

    // Takes the node out with every reference to it; BadNodeIdUnknown when absent.
    StatusCode removeNode(const NodeId& id);

    const Node* find(const NodeId& id) const;
    Node* findMutable(const NodeId& id);
    std::size_t size() const { return nodes_.size(); }

    // True when `type` is `base` or one of its subtypes among the reference types.
    static bool isReferenceSubtype(const NodeId& type, const NodeId& base);

private:
    Node& insert(Node node);
    void addReference(const NodeId& from, std::uint32_t type, const NodeId& to);
    void buildNamespaceZero();

    struct Hash {
        std::size_t operator()(const NodeId& id) const;
    };
    std::unordered_map<NodeId, std::unique_ptr<Node>, Hash> nodes_;
    std::vector<std::string> namespaces_;
};

}  // namespace arvane::opcua::server
