/*
 * Keeps an OPC UA address space in memory: nodes keyed by NodeId and joined by references that are
 * recorded at both ends. The constructor fills the namespace table and then builds the standard
 * nodes, which gives later additions parents to attach to. Adding a node checks its id and parent,
 * inserts it and then links it; removal follows the node's own references to clear the links
 * pointing back. Reference types exist twice, as a parent table for subtype checks and as nodes in
 * the store, and the two have to agree.
 */
#include "opcua/server/NodeStore.h"

#include <unordered_map>

#include "opcua/server/ServerCodes.h"

namespace arvane::opcua::server {

namespace {

// Parent of each reference type this store knows; the root, References, has none.
std::uint32_t referenceParent(std::uint32_t type) {
    // Returning 0 ends the walk in isReferenceSubtype, both at the root and for a type not listed.
    // HasProperty climbs through Aggregates, HasChild and Hierarchical to References, then 0.
    switch (type) {
        case refs::NonHierarchical:
        case refs::Hierarchical: return refs::References;
        case refs::HasChild:
        case refs::Organizes: return refs::Hierarchical;
        case refs::Aggregates:
        case refs::HasSubtype: return refs::HasChild;
        case refs::HasProperty:
        case refs::HasComponent: return refs::Aggregates;
        case refs::HasTypeDefinition: return refs::NonHierarchical;
        default: return 0;
    }
}

}  // namespace

// Mixes the namespace, the kind of identifier and its value, so a numeric and a string identifier
// start from different seeds. For the last kind only data1 is hashed; ids that share it collide,
// and key equality has to tell them apart.
std::size_t NodeStore::Hash::operator()(const NodeId& id) const {
    std::size_t h = std::hash<std::uint32_t>{}(id.namespaceIndex) * 31 + id.identifier.index();
    std::visit(
        [&h](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // The shift feeds the namespace and kind into the mix a second time, so the same value
            // in two namespaces tends to hash differently.
            if constexpr (std::is_same_v<T, std::uint32_t>) h ^= std::hash<std::uint32_t>{}(v) + 0x9e3779b9 + (h << 6);
            else if constexpr (std::is_same_v<T, std::string>) h ^= std::hash<std::string>{}(v) + 0x9e3779b9 + (h << 6);
            else if constexpr (std::is_same_v<T, ByteString>)
                h ^= std::hash<std::string>{}(std::string(v.data.begin(), v.data.end())) + (h << 6);
            else h ^= std::hash<std::uint32_t>{}(v.data1) + (h << 6);
        },
        id.identifier);
    return h;
}

// Answers whether type is base or lies below it, by climbing the parent table from type. The order
// of arguments matters: HasComponent is a subtype of Hierarchical, but not the reverse.
bool NodeStore::isReferenceSubtype(const NodeId& type, const NodeId& base) {
    if (type == base) return true;
    // The parent table covers only numeric ids in namespace 0, so a reference type from another
    // namespace matches nothing but itself.
    if (type.namespaceIndex != 0 || base.namespaceIndex != 0) return false;
    const auto* t = std::get_if<std::uint32_t>(&type.identifier);
    const auto* b = std::get_if<std::uint32_t>(&base.identifier);
    if (!t || !b) return false;
    // Ends at the root or at an unlisted type, since both have parent 0.
    for (std::uint32_t cur = *t; cur != 0; cur = referenceParent(cur))
        if (cur == *b) return true;
    return false;
}

NodeStore::NodeStore(std::string applicationUri) {
    // Position is the namespace index: 0 is the OPC UA standard namespace and 1 the application's
    // own. Both must be in place before buildNamespaceZero, which reads namespaces_[1].
    namespaces_ = {"http://opcfoundation.org/UA/", std::move(applicationUri)};
    buildNamespaceZero();
}

std::uint16_t NodeStore::registerNamespace(const std::string& uri) {
    // A URI that is already present keeps its index, so registering twice is harmless. The first
    // new URI after construction gets 2.
    for (std::size_t i = 0; i < namespaces_.size(); ++i)
        if (namespaces_[i] == uri) return static_cast<std::uint16_t>(i);
    namespaces_.push_back(uri);
    return static_cast<std::uint16_t>(namespaces_.size() - 1);
}

// Each node has its own heap allocation, so the returned reference survives later growth of the
// map. An existing node with the same id would be destroyed and replaced, which is why addObject
// and addVariable check first.
Node& NodeStore::insert(Node node) {
    auto owned = std::make_unique<Node>(std::move(node));
    auto& ref = *owned;
    nodes_[ref.id] = std::move(owned);
    return ref;
}

// Records the link twice, as forward on the source and as inverse on the target, so it can be
// followed from either end. An end that is not in the store is skipped without an error, so nodes
// must be inserted before they are linked. Repeated calls add repeated entries.
void NodeStore::addReference(const NodeId& from, std::uint32_t type, const NodeId& to) {
    if (auto* a = findMutable(from)) a->references.push_back({NodeId::numeric(type), to, true});
    if (auto* b = findMutable(to)) b->references.push_back({NodeId::numeric(type), from, false});
}

// Since links are recorded at both ends, the node's own list names the nodes that may point back,
// and no scan of the whole store is needed. Children are not removed with it: they stay in the
// store and lose their reference to this node.
StatusCode NodeStore::removeNode(const NodeId& id) {
    const auto it = nodes_.find(id);
    if (it == nodes_.end()) return status::BadNodeIdUnknown;
    for (const auto& r : it->second->references) {
        // A node that refers to itself is skipped, because erasing from its list here would
        // invalidate the loop running over it.
        if (r.target == id) continue;
        if (auto* other = findMutable(r.target))
            std::erase_if(other->references, [&id](const NodeReference& back) { return back.target == id; });
    }
    // Comes last, since the loop above reads the list owned by this node.
    nodes_.erase(it);
    return status::Good;
}

// The pointer stays good until the node is removed or replaced; adding other nodes does not move
// it.
const Node* NodeStore::find(const NodeId& id) const {
    const auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : it->second.get();
}

Node* NodeStore::findMutable(const NodeId& id) {
    const auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : it->second.get();
}

StatusCode NodeStore::addObject(const NodeId& id, const NodeId& parent, std::uint32_t referenceType,
                                QualifiedName browseName, LocalizedText displayName, std::uint32_t typeDefinition) {
    // Both checks come before any change, so a refused call leaves the store as it was.
    if (find(id)) return codes::BadNodeIdExists;
    if (!find(parent)) return codes::BadParentNodeIdInvalid;
    Node n;
    n.id = id;
    n.nodeClass = NodeClass::Object;
    n.browseName = std::move(browseName);
    n.displayName = std::move(displayName);
    insert(std::move(n));
    // Linking has to follow insert, because addReference looks up both ends. The parent gets the
    // forward half and the new node the inverse.
    addReference(parent, referenceType, id);
    addReference(id, refs::HasTypeDefinition, NodeId::numeric(typeDefinition));
    return status::Good;
}

StatusCode NodeStore::addVariable(const NodeId& id, const NodeId& parent, std::uint32_t referenceType,
                                  QualifiedName browseName, LocalizedText displayName, NodeId dataType,
                                  std::uint8_t accessLevel, std::optional<Variant> value, IValueBackend* backend) {
    // Same order as addObject: check, insert, then link, with nothing changed on failure.
    if (find(id)) return codes::BadNodeIdExists;
    if (!find(parent)) return codes::BadParentNodeIdInvalid;
    Node n;
    n.id = id;
    n.nodeClass = NodeClass::Variable;
    n.browseName = std::move(browseName);
    n.displayName = std::move(displayName);
    n.dataType = std::move(dataType);
    // -1 means a scalar in OPC UA. An array variable needs its rank set after this call, as
    // buildNamespaceZero does for its two arrays.
    n.valueRank = -1;
    n.accessLevel = accessLevel;
    n.value = std::move(value);
    n.backend = backend;
    insert(std::move(n));
    addReference(parent, referenceType, id);
    // The type definition follows from how the variable hangs on its parent: HasProperty makes it
    // a PropertyType, and any other reference a BaseDataVariableType.
    addReference(id, refs::HasTypeDefinition,
                 NodeId::numeric(referenceType == refs::HasProperty ? types::PropertyType : types::BaseDataVariableType));
    return status::Good;
}

// Creates the reference types, folders and types first and links them afterwards, because
// addReference drops the half whose node does not exist yet. The Server object comes last, since
// addObject and addVariable need its parent in place.
void NodeStore::buildNamespaceZero() {
    // Returns the stored node, so callers can set flags such as isAbstract on it directly.
    auto node = [this](std::uint32_t id, NodeClass cls, const char* name) -> Node& {
        Node n;
        n.id = NodeId::numeric(id);
        n.nodeClass = cls;
        n.browseName = {0, name};
        n.displayName = {"", name};
        return insert(std::move(n));
    };
    // Reference types.
    const std::pair<std::uint32_t, const char*> refTypes[] = {
        {refs::References, "References"},         {refs::NonHierarchical, "NonHierarchicalReferences"},
        {refs::Hierarchical, "HierarchicalReferences"}, {refs::HasChild, "HasChild"},
        {refs::Organizes, "Organizes"},           {refs::HasTypeDefinition, "HasTypeDefinition"},
        {refs::Aggregates, "Aggregates"},         {refs::HasSubtype, "HasSubtype"},
        {refs::HasProperty, "HasProperty"},       {refs::HasComponent, "HasComponent"}};
    for (const auto& [id, name] : refTypes) {
        auto& n = node(id, NodeClass::ReferenceType, name);
        n.isAbstract = id == refs::References || id == refs::NonHierarchical || id == refs::Hierarchical ||
                       id == refs::HasChild || id == refs::Aggregates;
        n.symmetric = id == refs::References;
    }
    // Folders.
    node(ids::RootFolder, NodeClass::Object, "Root");
    node(ids::ObjectsFolder, NodeClass::Object, "Objects");
    // The ids 86 to 91 are written out again in the linking code below, so a change here has to be
    // repeated there.
    node(86, NodeClass::Object, "Types");
    node(87, NodeClass::Object, "Views");
    node(88, NodeClass::Object, "ObjectTypes");
    node(89, NodeClass::Object, "VariableTypes");
    node(90, NodeClass::Object, "DataTypes");
    node(91, NodeClass::Object, "ReferenceTypes");
    // Types.
    node(types::BaseObjectType, NodeClass::ObjectType, "BaseObjectType");
    node(types::FolderType, NodeClass::ObjectType, "FolderType");
    node(types::ServerType, NodeClass::ObjectType, "ServerType");
    node(types::BaseVariableType, NodeClass::VariableType, "BaseVariableType").isAbstract = true;
    node(types::BaseDataVariableType, NodeClass::VariableType, "BaseDataVariableType");
    node(types::PropertyType, NodeClass::VariableType, "PropertyType");
    node(types::BaseDataType, NodeClass::DataType, "BaseDataType").isAbstract = true;
    const std::pair<std::uint32_t, const char*> dataTypes[] = {
        {1, "Boolean"}, {2, "SByte"},  {3, "Byte"},    {4, "Int16"},  {5, "UInt16"}, {6, "Int32"},    {7, "UInt32"},
        {8, "Int64"},   {9, "UInt64"}, {10, "Float"},  {11, "Double"}, {12, "String"}, {13, "DateTime"}};
    // The same table is walked again below to link each type, so a new row gets both its node and
    // its HasSubtype reference.
    for (const auto& [id, name] : dataTypes) node(id, NodeClass::DataType, name);

    for (std::uint32_t f : {86u, 87u, 88u, 89u, 90u, 91u, ids::ObjectsFolder})
        addReference(NodeId::numeric(f), refs::HasTypeDefinition, NodeId::numeric(types::FolderType));
    addReference(NodeId::numeric(ids::RootFolder), refs::HasTypeDefinition, NodeId::numeric(types::FolderType));
    // Root organizes Objects, Types (86) and Views (87); the four type folders 88 to 91 then go
    // under Types.
    addReference(NodeId::numeric(ids::RootFolder), refs::Organizes, NodeId::numeric(ids::ObjectsFolder));
    addReference(NodeId::numeric(ids::RootFolder), refs::Organizes, NodeId::numeric(86));
    addReference(NodeId::numeric(ids::RootFolder), refs::Organizes, NodeId::numeric(87));
    for (std::uint32_t f : {88u, 89u, 90u, 91u}) addReference(NodeId::numeric(86), refs::Organizes, NodeId::numeric(f));
    addReference(NodeId::numeric(88), refs::Organizes, NodeId::numeric(types::BaseObjectType));
    addReference(NodeId::numeric(types::BaseObjectType), refs::HasSubtype, NodeId::numeric(types::FolderType));
    addReference(NodeId::numeric(types::BaseObjectType), refs::HasSubtype, NodeId::numeric(types::ServerType));
    addReference(NodeId::numeric(89), refs::Organizes, NodeId::numeric(types::BaseVariableType));
    addReference(NodeId::numeric(types::BaseVariableType), refs::HasSubtype, NodeId::numeric(types::BaseDataVariableType));
    addReference(NodeId::numeric(types::BaseVariableType), refs::HasSubtype, NodeId::numeric(types::PropertyType));
    addReference(NodeId::numeric(90), refs::Organizes, NodeId::numeric(types::BaseDataType));
    for (const auto& [id, name] : dataTypes) {
        (void)name;
        // The listed data types sit directly below BaseDataType, with no level between: Int32 (6)
        // is one step away from it.
        addReference(NodeId::numeric(types::BaseDataType), refs::HasSubtype, NodeId::numeric(id));
    }
    addReference(NodeId::numeric(91), refs::Organizes, NodeId::numeric(refs::References));
    // These links repeat the tree in referenceParent, with parent and child swapped. A reference
    // type added here must be added there too, or isReferenceSubtype will not see what the nodes
    // show.
    addReference(NodeId::numeric(refs::References), refs::HasSubtype, NodeId::numeric(refs::Hierarchical));
    addReference(NodeId::numeric(refs::References), refs::HasSubtype, NodeId::numeric(refs::NonHierarchical));
    addReference(NodeId::numeric(refs::Hierarchical), refs::HasSubtype, NodeId::numeric(refs::HasChild));
    addReference(NodeId::numeric(refs::Hierarchical), refs::HasSubtype, NodeId::numeric(refs::Organizes));
    addReference(NodeId::numeric(refs::HasChild), refs::HasSubtype, NodeId::numeric(refs::Aggregates));
    addReference(NodeId::numeric(refs::HasChild), refs::HasSubtype, NodeId::numeric(refs::HasSubtype));
    addReference(NodeId::numeric(refs::Aggregates), refs::HasSubtype, NodeId::numeric(refs::HasComponent));
    addReference(NodeId::numeric(refs::Aggregates), refs::HasSubtype, NodeId::numeric(refs::HasProperty));
    addReference(NodeId::numeric(refs::NonHierarchical), refs::HasSubtype, NodeId::numeric(refs::HasTypeDefinition));

    // The Server object with what clients read on connect.
    addObject(NodeId::numeric(2253), NodeId::numeric(ids::ObjectsFolder), refs::Organizes, {0, "Server"},
              {"", "Server"}, types::ServerType);
    // The value is copied from namespaces_[1] now, so this array holds just the application URI,
    // whatever is registered later.
    addVariable(NodeId::numeric(2254), NodeId::numeric(2253), refs::HasProperty, {0, "ServerArray"},
                {"", "ServerArray"}, NodeId::numeric(12), access::CurrentRead,
                Variant::arrayOf(std::vector<std::string>{namespaces_[1]}), nullptr);
    // Replaces the scalar rank set by addVariable; 1 marks a one-dimensional array.
    findMutable(NodeId::numeric(2254))->valueRank = 1;
    addVariable(NodeId::numeric(2255), NodeId::numeric(2253), refs::HasProperty, {0, "NamespaceArray"},
                {"", "NamespaceArray"}, NodeId::numeric(12), access::CurrentRead, std::nullopt, nullptr);
    auto* nsArray = findMutable(NodeId::numeric(2255));
    nsArray->valueRank = 1;
    // Built from namespaces_ at each call, so namespaces registered after construction appear as
    // well. The lambda holds this, so it is valid only while the store exists at the same address.
    nsArray->compute = [this] { return Variant::arrayOf(namespaces_); };
    addObject(NodeId::numeric(2256), NodeId::numeric(2253), refs::HasComponent, {0, "ServerStatus"},
              {"", "ServerStatus"}, types::BaseObjectType);
    // Parent 2256 was added just above; addVariable would refuse the node otherwise. The Int32
    // value matches data type 6.
    addVariable(NodeId::numeric(ids::Server_ServerStatus_State), NodeId::numeric(2256), refs::HasComponent,
                {0, "State"}, {"", "State"}, NodeId::numeric(6), access::CurrentRead, Variant(std::int32_t{0}),
                nullptr);
    addVariable(NodeId::numeric(ids::Server_ServerStatus_CurrentTime), NodeId::numeric(2256), refs::HasComponent,
                {0, "CurrentTime"}, {"", "CurrentTime"}, NodeId::numeric(13), access::CurrentRead, std::nullopt,
                nullptr);
    // Reads the clock when called, so the time is not frozen at construction; that is why the
    // variable was added with no stored value.
    findMutable(NodeId::numeric(ids::Server_ServerStatus_CurrentTime))->compute = [] { return Variant(DateTime::now()); };
}

}  // namespace arvane::opcua::server
