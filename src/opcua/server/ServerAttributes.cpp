// The attribute services: read and write.

#include <spdlog/spdlog.h>

#include "opcua/server/ServerInternals.h"

namespace arvane::opcua::server {

using namespace detail;

// Leaves the timestamps the client asked for. Source keeps the backend's own time and falls back
// to now when there is none; Server drops the source time and sets now; Both does both; Neither
// clears the two. A server time already in the value is replaced, since it tells when this server
// handled the value.
void Server::Impl::stampValue(DataValue& dv, TimestampsToReturn ts) {
    if (ts == TimestampsToReturn::Server || ts == TimestampsToReturn::Neither) dv.sourceTimestamp.reset();
    else if (!dv.sourceTimestamp) dv.sourceTimestamp = DateTime::now();
    if (ts == TimestampsToReturn::Source || ts == TimestampsToReturn::Neither) dv.serverTimestamp.reset();
    else dv.serverTimestamp = DateTime::now();
}

// The quick path for monitored items: a backend that answers sampleValue has decided access by
// itself, so neither allowBrowseNode nor userAccessLevel is asked. Other attributes, index ranges,
// nodes without a backend and backends that answer false take the full read.
DataValue Server::Impl::sampleAttribute(const Session& s, const ReadValueId& rv, TimestampsToReturn ts) {
    if (rv.attributeId == AttributeId::Value && rv.indexRange.empty()) {
        const Node* n = nodes.find(rv.nodeId);
        DataValue dv;
        if (n && n->nodeClass == NodeClass::Variable && n->backend && n->backend->sampleValue(s.sessionId, n->id, dv)) {
            const auto st = dv.statusOrGood();
            // Refused as the attribute read refuses: the status alone.
            if (st == status::BadNodeIdUnknown || st == status::BadNotReadable) {
                // A fresh value, so nothing the backend may have left in dv reaches the client,
                // and without timestamps, as readAttribute returns these two refusals.
                DataValue refused;
                refused.status = st;
                return refused;
            }
            stampValue(dv, ts);
            return dv;
        }
    }
    return readAttribute(s, rv, ts);
}

DataValue Server::Impl::readAttribute(const Session& s, const ReadValueId& rv, TimestampsToReturn ts) {
    DataValue dv;
    const Node* n = nodes.find(rv.nodeId);
    // A hidden node answers exactly like an absent one, so a session cannot tell that it exists.
    if (!n || !access.allowBrowseNode(s.sessionId, rv.nodeId)) {
        dv.status = status::BadNodeIdUnknown;
        return dv;
    }
    const auto attr = static_cast<std::uint32_t>(rv.attributeId);
    const bool isVar = n->nodeClass == NodeClass::Variable;
    const bool isType = n->nodeClass == NodeClass::ObjectType || n->nodeClass == NodeClass::VariableType ||
                        n->nodeClass == NodeClass::DataType || n->nodeClass == NodeClass::ReferenceType;
    auto set = [&dv](Variant v) { dv.value = std::move(v); };
    // The numbers are the attribute ids of the OPC UA standard, 13 being the Value. An attribute
    // that does not belong to the node's class answers BadAttributeIdInvalid, as an unknown id
    // does.
    switch (attr) {
        case 1: set(n->id); break;
        case 2: set(static_cast<std::int32_t>(n->nodeClass)); break;
        case 3: set(n->browseName); break;
        case 4: set(n->displayName); break;
        case 5: set(LocalizedText{}); break;
        case 6:
        case 7: set(std::uint32_t{0}); break;
        case 8:
            if (!isType) dv.status = status::BadAttributeIdInvalid;
            else set(n->isAbstract);
            break;
        case 9:
            if (n->nodeClass != NodeClass::ReferenceType) dv.status = status::BadAttributeIdInvalid;
            else set(n->symmetric);
            break;
        case 12:
            if (n->nodeClass != NodeClass::Object) dv.status = status::BadAttributeIdInvalid;
            else set(std::uint8_t{0});
            break;
        case 13: {
            if (!isVar) {
                dv.status = status::BadAttributeIdInvalid;
                break;
            }
            // Part of an array cannot be read; the range is refused before the access level is
            // asked and before the backend is called.
            if (!rv.indexRange.empty()) {
                dv.status = status::BadIndexRangeInvalid;
                break;
            }
            // The session's level decides, not the node's own, which is only passed in for the
            // access control to work from.
            const auto level = access.userAccessLevel(s.sessionId, n->id, n->accessLevel);
            if (!(level & access::CurrentRead)) {
                dv.status = status::BadNotReadable;
                break;
            }
            // The backend comes first, then compute, then the fixed value, so a fixed value on a
            // node with a backend is never read here.
            if (n->backend) {
                const auto st = n->backend->read(s.sessionId, n->id, dv);
                if (!st.isGood()) {
                    // Drops whatever the backend wrote before it failed, so a bad status carries
                    // no stale value.
                    dv = DataValue{};
                    dv.status = st;
                }
            } else if (n->compute) {
                set(n->compute());
            } else if (n->value) {
                set(*n->value);
            } else {
                // A variable without any source of a value exists but has nothing to show yet.
                dv.status = status::BadWaitingForInitialData;
            }
            // Reached by failed backend reads too, so these carry timestamps, while the refusals
            // above break out and carry none.
            stampValue(dv, ts);
            return dv;
        }
        case 14:
            if (!isVar) dv.status = status::BadAttributeIdInvalid;
            else set(n->dataType);
            break;
        case 15:
            if (!isVar) dv.status = status::BadAttributeIdInvalid;
            else set(n->valueRank);
            break;
        case 16:
            if (!isVar) dv.status = status::BadAttributeIdInvalid;
            else set(Variant::arrayOf(std::vector<std::uint32_t>{}));
            break;
        case 17:
            if (!isVar) dv.status = status::BadAttributeIdInvalid;
            else set(n->accessLevel);
            break;
        case 18:
            // Attribute 17 gives the node's own level, this one what the session may do; the two
            // can differ for the same node.
            if (!isVar) dv.status = status::BadAttributeIdInvalid;
            else set(access.userAccessLevel(s.sessionId, n->id, n->accessLevel));
            break;
        case 19:
            if (!isVar) dv.status = status::BadAttributeIdInvalid;
            else set(0.0);
            break;
        case 20:
            if (!isVar) dv.status = status::BadAttributeIdInvalid;
            else set(false);
            break;
        default: dv.status = status::BadAttributeIdInvalid; break;
    }
    return dv;
}

// Faults in the request as a whole are answered in the header with no results. Once past those
// checks the header is Good and each node carries its own status, so one bad node does not fail
// the others.
void Server::Impl::read(Connection& c, const SecureMessage& m, Session& s) {
    const auto req = decodeRequest<ReadRequest>(m);
    ReadResponse resp;
    if (req.nodesToRead.empty())
        resp.responseHeader = responseFor(req.requestHeader, status::BadNothingToDo);
    else if (req.nodesToRead.size() > cfg.limits.maxNodesPerRequest)
        resp.responseHeader = responseFor(req.requestHeader, status::BadTooManyOperations);
    else if (static_cast<std::int32_t>(req.timestampsToReturn) < 0 ||
             static_cast<std::int32_t>(req.timestampsToReturn) > 3)
        resp.responseHeader = responseFor(req.requestHeader, status::BadTimestampsToReturnInvalid);
    else if (req.maxAge < 0)
        resp.responseHeader = responseFor(req.requestHeader, status::BadMaxAgeInvalid);
    else {
        resp.responseHeader = responseFor(req.requestHeader);
        // Results stand in request order, which is how the client matches them to its nodes.
        for (const auto& rv : req.nodesToRead) resp.results.push_back(readAttribute(s, rv, req.timestampsToReturn));
    }
    reply(c, m.requestId, resp);
}

// Decides whether one node may be written, without writing it. `node` is set only when the answer
// is Good, so the caller must look at the status first.
StatusCode Server::Impl::admitWrite(Session& s, const WriteValue& wv, Node*& node) {
    Node* n = nodes.findMutable(wv.nodeId);
    if (!n || !access.allowBrowseNode(s.sessionId, wv.nodeId)) return status::BadNodeIdUnknown;
    const auto attr = static_cast<std::uint32_t>(wv.attributeId);
    // Tells ids that do not exist from attributes that are merely fixed: id 30 gives
    // BadAttributeIdInvalid, id 4 gives BadNotWritable, and 13 goes on.
    if (attr < 1 || attr > 22) return status::BadAttributeIdInvalid;
    if (attr != 13) return status::BadNotWritable;
    if (n->nodeClass != NodeClass::Variable) return status::BadAttributeIdInvalid;
    if (!wv.indexRange.empty()) return status::BadWriteNotSupported;
    // The node's own level is checked before the session's, so the client learns whether nobody
    // may write the node or just this user.
    if (!(n->accessLevel & access::CurrentWrite)) return status::BadNotWritable;
    if (!(access.userAccessLevel(s.sessionId, n->id, n->accessLevel) & access::CurrentWrite))
        return status::BadUserAccessDenied;
    // write dereferences this optional for fixed-value nodes, and relies on this check to do so.
    if (!wv.value.value) return status::BadTypeMismatch;
    node = n;
    return status::Good;
}

// Nodes with a backend are handed to it without waiting; the reply goes out
// from collectWrites once the last of them has finished, so a durable record
// behind a write never holds the server thread, and no reply runs ahead of
// its record.
void Server::Impl::write(Connection& c, const SecureMessage& m, Session& s) {
    const auto req = decodeRequest<WriteRequest>(m);
    WriteResponse resp;
    if (req.nodesToWrite.empty()) {
        resp.responseHeader = responseFor(req.requestHeader, status::BadNothingToDo);
        return reply(c, m.requestId, resp);
    }
    if (req.nodesToWrite.size() > cfg.limits.maxNodesPerRequest) {
        resp.responseHeader = responseFor(req.requestHeader, status::BadTooManyOperations);
        return reply(c, m.requestId, resp);
    }
    resp.responseHeader = responseFor(req.requestHeader);
    // One slot per node, so a result keeps the index of its request entry whichever way the node
    // is handled.
    resp.results.resize(req.nodesToWrite.size());
    std::vector<std::pair<std::size_t, Node*>> handed;
    for (std::size_t i = 0; i < req.nodesToWrite.size(); ++i) {
        const auto& wv = req.nodesToWrite[i];
        Node* n = nullptr;
        resp.results[i] = admitWrite(s, wv, n);
        if (!resp.results[i].isGood()) continue;
        if (n->backend) {
            handed.emplace_back(i, n);
        } else {
            // A fixed value is replaced on the spot and its Good result stands; only nodes with a
            // backend make the reply wait.
            n->value = *wv.value.value;
        }
    }
    if (handed.empty()) return reply(c, m.requestId, resp);

    const std::uint64_t id = nextWriteId++;
    PendingWrite p;
    p.connectionId = c.id;
    p.requestId = m.requestId;
    p.header = req.requestHeader;
    p.sessionId = s.sessionId;
    p.results = std::move(resp.results);
    p.open.assign(p.results.size(), false);
    // With three nodes, the first refused, the second a fixed value and the third with a backend,
    // open becomes false, false, true and inFlight is 1; the first two results are already final.
    for (const auto& [i, n] : handed) p.open[i] = true;
    p.inFlight = handed.size();
    p.deadline = Clock::now() + milliseconds(cfg.limits.writeAnswerTimeoutMs);
    // Registered and counted before a backend is called, since the default writeAsync reports its
    // outcome before it returns.
    pendingWrites.emplace(id, std::move(p));
    // Two different counts: a request that hands over 5 nodes adds 5 to the writes in flight, here
    // and server-wide, but 1 to the unanswered requests.
    s.writesInFlight += handed.size();
    s.unansweredWrites += 1;
    writesInFlight += handed.size();
    for (const auto& [i, n] : handed) {
        const std::size_t index = i;
        // Captures the mailbox handle, the write id and the index by value and nothing of the
        // session or connection, since it may run on another thread after both are gone.
        auto done = [mailbox = mailbox, id, index](StatusCode st) { mailbox->post(id, index, st); };
        try {
            n->backend->writeAsync(s.sessionId, n->id, req.nodesToWrite[i].value, done);
        } catch (const std::exception& e) {
            spdlog::error("[OpcUaServer] a value backend's write threw: {}", e.what());
            // The exception becomes the node's outcome. Without a posted status the node would
            // stay open until the answer deadline and go on counting against the bounds.
            mailbox->post(id, index, status::BadInternalError);
        }
    }
    // Writes refused at once by their backend answer without another poll.
    collectWrites(Clock::now());
}

}  // namespace arvane::opcua::server
