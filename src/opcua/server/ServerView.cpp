// The view services: browse, browse next, translate, register.

#include "opcua/server/ServerCodes.h"
#include "opcua/server/ServerInternals.h"

namespace arvane::opcua::server {

using namespace detail;

// Bits of the mask pick which fields are filled, so 0x0C gives only node class and browse name,
// and 0x3F all six. The target id is set whatever the mask, since a client could not follow the
// reference without it.
ReferenceDescription Server::Impl::describeReference(const NodeReference& r, std::uint32_t mask) const {
    ReferenceDescription d;
    if (mask & 0x01) d.referenceTypeId = r.referenceTypeId;
    if (mask & 0x02) d.isForward = r.isForward;
    d.nodeId.nodeId = r.target;
    const Node* t = nodes.find(r.target);
    // Class, names and type live on the target node, so a target that is not in the store goes out
    // with its id and the reference's own fields only.
    if (!t) return d;
    if (mask & 0x04) d.nodeClass = t->nodeClass;
    if (mask & 0x08) d.browseName = t->browseName;
    if (mask & 0x10) d.displayName = t->displayName;
    // The type definition is read from the target's own forward references, not from r, and only
    // Objects and Variables have one.
    if ((mask & 0x20) && (t->nodeClass == NodeClass::Object || t->nodeClass == NodeClass::Variable))
        for (const auto& tr : t->references)
            if (tr.isForward && tr.referenceTypeId.isNumeric(refs::HasTypeDefinition)) d.typeDefinition.nodeId = tr.target;
    return d;
}

// Errors are put in the result's own status, so one bad node does not spoil the others in the
// request. The matching references are gathered in full first, and page() then cuts them to size.
BrowseResult Server::Impl::browseOne(Session& s, const BrowseDescription& bd, std::size_t maxRefs) {
    BrowseResult result;
    const Node* n = nodes.find(bd.nodeId);
    // A node the session may not browse gets the same status as one that does not exist, so the
    // answer does not give away that it is there.
    if (!n || !access.allowBrowseNode(s.sessionId, bd.nodeId)) {
        result.statusCode = status::BadNodeIdUnknown;
        return result;
    }
    // The enum holds whatever number the client sent. Without this check a value such as 3 would
    // pass both direction tests in the loop below and act like Both.
    const auto dir = static_cast<std::int32_t>(bd.browseDirection);
    if (dir < 0 || dir > 2) {
        result.statusCode = codes::BadBrowseDirectionInvalid;
        return result;
    }
    // A null reference type means no filter. Any other id must name a ReferenceType node, so the
    // id of an Object gives an error and not an empty list.
    if (!bd.referenceTypeId.isNull()) {
        const Node* rt = nodes.find(bd.referenceTypeId);
        if (!rt || rt->nodeClass != NodeClass::ReferenceType) {
            result.statusCode = codes::BadReferenceTypeIdInvalid;
            return result;
        }
    }
    std::vector<ReferenceDescription> all;
    for (const auto& r : n->references) {
        if (r.isForward && bd.browseDirection == BrowseDirection::Inverse) continue;
        if (!r.isForward && bd.browseDirection == BrowseDirection::Forward) continue;
        if (!bd.referenceTypeId.isNull() &&
            !(bd.includeSubtypes ? NodeStore::isReferenceSubtype(r.referenceTypeId, bd.referenceTypeId)
                                 : r.referenceTypeId == bd.referenceTypeId))
            continue;
        const Node* t = nodes.find(r.target);
        // Node classes are single bits: a mask of 3 keeps Objects (1) and Variables (2). A mask of
        // 0 keeps every class, and a target missing from the store passes because its class is
        // unknown.
        if (t && bd.nodeClassMask != 0 && !(bd.nodeClassMask & static_cast<std::uint32_t>(t->nodeClass))) continue;
        // Targets are checked as well as the starting node, and before paging, so hidden ones
        // neither appear nor count towards the page size.
        if (!access.allowBrowseNode(s.sessionId, r.target)) continue;
        all.push_back(describeReference(r, bd.resultMask));
    }
    return page(s, std::move(all), maxRefs);
}

// Returns the first maxRefs entries and parks the rest in the session under a new continuation
// point. With 250 references and maxRefs 100, browse gives 100, the next two calls give 100 and
// 50, and the last carries no point.
BrowseResult Server::Impl::page(Session& s, std::vector<ReferenceDescription> all, std::size_t maxRefs) {
    BrowseResult result;
    if (all.size() <= maxRefs) {
        result.references = std::move(all);
        return result;
    }
    // Tested before anything is cut off, so a session with no free slot gets an error and no
    // references, never a partial list that looks complete.
    if (s.continuationPoints.size() >= cfg.limits.maxContinuationPointsPerSession) {
        result.statusCode = status::BadNoContinuationPoints;
        return result;
    }
    result.references.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(maxRefs));
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(maxRefs));
    // The counter alone makes the key unique within the session, as the salt is always eight bytes
    // long. The random part makes the next key hard to predict from an earlier one.
    std::string key = std::to_string(s.nextContinuation++);
    const Bytes salt = randomBytes(8);
    key.append(salt.begin(), salt.end());
    s.continuationPoints[key] = {std::move(all), maxRefs};
    result.continuationPoint.assign(key.begin(), key.end());
    return result;
}

// Zero means the client sets no limit of its own. With a configured limit of 1000, a request of 0
// gives 1000, 50 gives 50 and 5000 gives 1000.
std::size_t Server::Impl::maxRefsFor(std::uint32_t requested) const {
    return requested == 0 ? cfg.limits.maxReferencesPerNode
                          : std::min<std::size_t>(requested, cfg.limits.maxReferencesPerNode);
}

// Faults of the request as a whole go in the response header and leave the results empty. No views
// are offered here, so any view id that is not null is refused.
void Server::Impl::browse(Connection& c, const SecureMessage& m, Session& s) {
    const auto req = decodeRequest<BrowseRequest>(m);
    BrowseResponse resp;
    if (req.nodesToBrowse.empty())
        resp.responseHeader = responseFor(req.requestHeader, status::BadNothingToDo);
    else if (req.nodesToBrowse.size() > cfg.limits.maxNodesPerRequest)
        resp.responseHeader = responseFor(req.requestHeader, status::BadTooManyOperations);
    else if (!req.view.viewId.isNull())
        resp.responseHeader = responseFor(req.requestHeader, codes::BadViewIdUnknown);
    else {
        resp.responseHeader = responseFor(req.requestHeader);
        // The limit holds for each node browsed, not for the request as a whole.
        const auto maxRefs = maxRefsFor(req.requestedMaxReferencesPerNode);
        for (const auto& bd : req.nodesToBrowse) resp.results.push_back(browseOne(s, bd, maxRefs));
    }
    reply(c, m.requestId, resp);
}

void Server::Impl::browseNext(Connection& c, const SecureMessage& m, Session& s) {
    const auto req = decodeRequest<BrowseNextRequest>(m);
    BrowseNextResponse resp;
    if (req.continuationPoints.empty()) {
        resp.responseHeader = responseFor(req.requestHeader, status::BadNothingToDo);
        return reply(c, m.requestId, resp);
    }
    resp.responseHeader = responseFor(req.requestHeader);
    for (const auto& cp : req.continuationPoints) {
        BrowseResult r;
        // Built from the iterator range because the salt may contain zero bytes, which a C string
        // would cut short.
        const std::string key(cp.begin(), cp.end());
        auto it = s.continuationPoints.find(key);
        if (it == s.continuationPoints.end()) {
            r.statusCode = status::BadContinuationPointInvalid;
        } else {
            // A point works once: it is moved out and erased before the next page is built. That
            // frees its slot for the remainder, which page() stores under a new key. Sending the
            // same point twice in one request makes the second BadContinuationPointInvalid.
            auto cont = std::move(it->second);
            s.continuationPoints.erase(it);
            // On release the remainder is simply dropped when cont goes out of scope, and the
            // result holds no references.
            if (!req.releaseContinuationPoints) r = page(s, std::move(cont.rest), cont.maxRefs);
        }
        resp.results.push_back(std::move(r));
    }
    reply(c, m.requestId, resp);
}

// Follows each path one element at a time, keeping the set of nodes reached so far. Several
// references can match one element, so a path may end in more than one target.
void Server::Impl::translate(Connection& c, const SecureMessage& m, Session& s) {
    const auto req = decodeRequest<TranslateBrowsePathsRequest>(m);
    TranslateBrowsePathsResponse resp;
    if (req.browsePaths.empty() || req.browsePaths.size() > cfg.limits.maxNodesPerRequest) {
        resp.responseHeader = responseFor(
            req.requestHeader, req.browsePaths.empty() ? status::BadNothingToDo : status::BadTooManyOperations);
        return reply(c, m.requestId, resp);
    }
    resp.responseHeader = responseFor(req.requestHeader);
    for (const auto& path : req.browsePaths) {
        BrowsePathResult r;
        if (!nodes.find(path.startingNode) || !access.allowBrowseNode(s.sessionId, path.startingNode)) {
            r.statusCode = status::BadNodeIdUnknown;
        } else if (path.relativePath.elements.empty()) {
            r.statusCode = status::BadNothingToDo;
        } else {
            std::vector<NodeId> current{path.startingNode};
            bool bad = false;
            for (const auto& el : path.relativePath.elements) {
                if (el.targetName.name.empty()) {
                    r.statusCode = codes::BadBrowseNameInvalid;
                    // Tells a malformed path from one that matched nothing: current still holds
                    // the nodes of the previous step here, and they must not be returned as
                    // targets.
                    bad = true;
                    break;
                }
                std::vector<NodeId> next;
                for (const auto& id : current) {
                    const Node* n = nodes.find(id);
                    if (!n) continue;
                    for (const auto& ref : n->references) {
                        // The two flags have opposite senses, so equal values mean the wrong
                        // direction: with isInverse false, a reference whose isForward is false is
                        // skipped.
                        if (ref.isForward == el.isInverse) continue;
                        const NodeId type = el.referenceTypeId.isNull() ? NodeId::numeric(refs::Hierarchical)
                                                                        : el.referenceTypeId;
                        if (!(el.includeSubtypes ? NodeStore::isReferenceSubtype(ref.referenceTypeId, type)
                                                 : ref.referenceTypeId == type))
                            continue;
                        const Node* t = nodes.find(ref.target);
                        // Access is checked at every step, so a hidden node in the middle of a
                        // path also blocks what lies beyond it.
                        if (t && t->browseName == el.targetName && access.allowBrowseNode(s.sessionId, t->id))
                            next.push_back(t->id);
                    }
                }
                current = std::move(next);
                if (current.empty()) break;
            }
            if (!bad) {
                if (current.empty()) r.statusCode = codes::BadNoMatch;
                // The largest UInt32 as remaining index means the whole path was resolved. That
                // holds for each target here, since only nodes found in the store are carried
                // forward.
                for (const auto& id : current) r.targets.push_back({ExpandedNodeId{id, "", 0}, 0xFFFFFFFFu});
            }
        }
        resp.results.push_back(std::move(r));
    }
    reply(c, m.requestId, resp);
}

// The ids are not looked up and nothing is stored for the session, which is why unregisterNodes
// has nothing to undo.
void Server::Impl::registerNodes(Connection& c, const SecureMessage& m) {
    const auto req = decodeRequest<RegisterNodesRequest>(m);
    RegisterNodesResponse resp;
    if (req.nodesToRegister.empty()) resp.responseHeader = responseFor(req.requestHeader, status::BadNothingToDo);
    else if (req.nodesToRegister.size() > cfg.limits.maxNodesPerRequest)
        resp.responseHeader = responseFor(req.requestHeader, status::BadTooManyOperations);
    else {
        // Node ids are already direct keys here: registering hands them back.
        resp.responseHeader = responseFor(req.requestHeader);
        resp.registeredNodeIds = req.nodesToRegister;
    }
    reply(c, m.requestId, resp);
}

// Only an empty list is an error; otherwise the reply is Good without touching any state.
void Server::Impl::unregisterNodes(Connection& c, const SecureMessage& m) {
    const auto req = decodeRequest<UnregisterNodesRequest>(m);
    UnregisterNodesResponse resp;
    resp.responseHeader =
        responseFor(req.requestHeader, req.nodesToUnregister.empty() ? status::BadNothingToDo : status::Good);
    reply(c, m.requestId, resp);
}

}  // namespace arvane::opcua::server
