// Subscriptions and monitored items: their services, sampling and publishing.

#include <spdlog/spdlog.h>

#include <algorithm>

#include "opcua/server/ServerCodes.h"
#include "opcua/server/ServerInternals.h"

namespace arvane::opcua::server {

using namespace detail;

// Counts afresh on each call, so there is no separate total to keep in step when subscriptions are
// deleted or expire.
std::size_t Server::Impl::subscriptionCount() const {
    std::size_t n = 0;
    for (const auto& s : sessions) n += s->subscriptions.size();
    return n;
}

// Shared by create and modify. It writes the permitted values into the subscription, and callers
// then copy them into their response, so it has to run before the response is filled.
void Server::Impl::reviseSubscription(Subscription& sub, double interval, std::uint32_t lifetime, std::uint32_t keepAlive,
                        std::uint32_t maxNotifications) {
    sub.publishingIntervalMs =
        clampInterval(interval, cfg.limits.minPublishingIntervalMs, cfg.limits.maxPublishingIntervalMs);
    // Zero becomes 1. The upper bound also keeps the multiplication by three below from
    // overflowing.
    sub.maxKeepAliveCount = std::clamp<std::uint32_t>(keepAlive, 1, 10000);
    // The lifetime must span at least three keep-alive periods, or a subscription could expire
    // before its client had a fair chance to send a request. With a keep-alive count of 10, a
    // requested lifetime of 20 becomes 30.
    sub.lifetimeCount = std::max<std::uint32_t>(lifetime, sub.maxKeepAliveCount * 3);
    // This cap cannot break the rule above, since the largest keep-alive count gives 30000, well
    // under 100000.
    sub.lifetimeCount = std::min<std::uint32_t>(sub.lifetimeCount, 100000);
    // Zero means no limit; runSubscriptions() tests for it.
    sub.maxNotificationsPerPublish = maxNotifications;
}

void Server::Impl::createSubscription(Connection& c, const SecureMessage& m, Session& s) {
    const auto req = decodeRequest<CreateSubscriptionRequest>(m);
    if (s.subscriptions.size() >= cfg.limits.maxSubscriptionsPerSession)
        return fault(c, m.requestId, req.requestHeader.requestHandle, codes::BadTooManySubscriptions);
    Subscription sub;
    // One counter serves all sessions, so an id belongs to one session at most.
    // transferSubscriptions() depends on that to tell a foreign id from an unknown one.
    sub.id = nextSubscriptionId++;
    reviseSubscription(sub, req.requestedPublishingInterval, req.requestedLifetimeCount,
                       req.requestedMaxKeepAliveCount, req.maxNotificationsPerPublish);
    sub.publishingEnabled = req.publishingEnabled;
    // The first publish falls one full interval after creation, not at once.
    sub.nextPublish = Clock::now() + msDuration(sub.publishingIntervalMs);
    CreateSubscriptionResponse resp;
    resp.responseHeader = responseFor(req.requestHeader);
    resp.subscriptionId = sub.id;
    resp.revisedPublishingInterval = sub.publishingIntervalMs;
    resp.revisedLifetimeCount = sub.lifetimeCount;
    resp.revisedMaxKeepAliveCount = sub.maxKeepAliveCount;
    s.subscriptions.emplace(sub.id, std::move(sub));
    reply(c, m.requestId, resp);
}

// The publish already scheduled keeps its time, and the new interval applies from then on: going
// from 10000 ms to 500 ms can still mean a wait of up to 10 seconds first. The counters carry on
// as well.
void Server::Impl::modifySubscription(Connection& c, const SecureMessage& m, Session& s) {
    const auto req = decodeRequest<ModifySubscriptionRequest>(m);
    auto it = s.subscriptions.find(req.subscriptionId);
    if (it == s.subscriptions.end())
        return fault(c, m.requestId, req.requestHeader.requestHandle, status::BadSubscriptionIdInvalid);
    auto& sub = it->second;
    reviseSubscription(sub, req.requestedPublishingInterval, req.requestedLifetimeCount,
                       req.requestedMaxKeepAliveCount, req.maxNotificationsPerPublish);
    ModifySubscriptionResponse resp;
    resp.responseHeader = responseFor(req.requestHeader);
    resp.revisedPublishingInterval = sub.publishingIntervalMs;
    resp.revisedLifetimeCount = sub.lifetimeCount;
    resp.revisedMaxKeepAliveCount = sub.maxKeepAliveCount;
    reply(c, m.requestId, resp);
}

void Server::Impl::deleteSubscriptions(Connection& c, const SecureMessage& m, Session& s) {
    const auto req = decodeRequest<DeleteSubscriptionsRequest>(m);
    DeleteSubscriptionsResponse resp;
    // An empty list gets a normal response with a bad status in its header, not a fault.
    resp.responseHeader =
        responseFor(req.requestHeader, req.subscriptionIds.empty() ? status::BadNothingToDo : status::Good);
    // An id listed twice succeeds once and is reported as invalid the second time, because the
    // first pass removed it.
    for (auto id : req.subscriptionIds)
        resp.results.push_back(s.subscriptions.erase(id) ? status::Good : status::BadSubscriptionIdInvalid);
    reply(c, m.requestId, resp);
    // With no subscription left, nothing would ever use the parked publish requests, so they are
    // answered now, after the delete itself.
    if (s.subscriptions.empty()) answerPublishesWithoutSubscriptions(s);
}

void Server::Impl::setPublishingMode(Connection& c, const SecureMessage& m, Session& s) {
    const auto req = decodeRequest<SetPublishingModeRequest>(m);
    SetPublishingModeResponse resp;
    resp.responseHeader =
        responseFor(req.requestHeader, req.subscriptionIds.empty() ? status::BadNothingToDo : status::Good);
    for (auto id : req.subscriptionIds) {
        auto it = s.subscriptions.find(id);
        if (it == s.subscriptions.end()) {
            resp.results.push_back(status::BadSubscriptionIdInvalid);
            continue;
        }
        // Changes only the flag. Items go on sampling into their queues, and keep-alive messages
        // are still sent while publishing is off.
        it->second.publishingEnabled = req.publishingEnabled;
        resp.results.push_back(status::Good);
    }
    reply(c, m.requestId, resp);
}

// Shared by item creation and modification; both read the revised values back from the item for
// their result.
void Server::Impl::configureItem(MonitoredItem& item, const Subscription& sub, const MonitoringParameters& p) {
    item.clientHandle = p.clientHandle;
    // A negative interval means "as often as the subscription publishes". The number is copied at
    // this moment, so a later change of the publishing interval does not reach the item.
    const double requested = p.samplingInterval < 0 ? sub.publishingIntervalMs : p.samplingInterval;
    item.samplingIntervalMs =
        clampInterval(requested, cfg.limits.minSamplingIntervalMs, cfg.limits.maxSamplingIntervalMs);
    // Requests for 0 and 5000 become 1 and 100. The minimum of 1 matters to sample(), which on
    // overflow needs two entries to choose between.
    item.queueSize = std::clamp<std::uint32_t>(p.queueSize, 1, 100);
    item.discardOldest = p.discardOldest;
}

// Problems with the request as a whole end in a fault before anything is created. Problems with
// one item only mark that item's result, so the others are still created and results keep the
// request's order.
void Server::Impl::createMonitoredItems(Connection& c, const SecureMessage& m, Session& s) {
    const auto req = decodeRequest<CreateMonitoredItemsRequest>(m);
    auto it = s.subscriptions.find(req.subscriptionId);
    if (it == s.subscriptions.end())
        return fault(c, m.requestId, req.requestHeader.requestHandle, status::BadSubscriptionIdInvalid);
    if (req.itemsToCreate.empty())
        return fault(c, m.requestId, req.requestHeader.requestHandle, status::BadNothingToDo);
    if (req.itemsToCreate.size() > cfg.limits.maxNodesPerRequest)
        return fault(c, m.requestId, req.requestHeader.requestHandle, status::BadTooManyOperations);
    // The enum comes straight from the message, so it is checked as a number before being stored
    // in the items.
    const auto tsr = static_cast<std::int32_t>(req.timestampsToReturn);
    if (tsr < 0 || tsr > 3)
        return fault(c, m.requestId, req.requestHeader.requestHandle, status::BadTimestampsToReturnInvalid);
    auto& sub = it->second;
    CreateMonitoredItemsResponse resp;
    resp.responseHeader = responseFor(req.requestHeader);
    for (const auto& ci : req.itemsToCreate) {
        MonitoredItemCreateResult r;
        const Node* n = nodes.find(ci.itemToMonitor.nodeId);
        const auto attr = static_cast<std::uint32_t>(ci.itemToMonitor.attributeId);
        const auto mode = static_cast<std::int32_t>(ci.monitoringMode);
        // The order of tests matters: the node pointer is checked before its class is read. The
        // item limit is tested anew for each entry, so items added earlier in this same request
        // count. A node hidden from the session gets the same status as a missing one, which keeps
        // its existence undisclosed.
        if (sub.items.size() >= cfg.limits.maxMonitoredItemsPerSubscription) r.statusCode = status::BadTooManyMonitoredItems;
        else if (!n || !access.allowBrowseNode(s.sessionId, ci.itemToMonitor.nodeId)) r.statusCode = status::BadNodeIdUnknown;
        else if (attr < 1 || attr > 22 || (attr == 13 && n->nodeClass != NodeClass::Variable))
            r.statusCode = status::BadAttributeIdInvalid;
        else if (mode < 0 || mode > 2) r.statusCode = codes::BadMonitoringModeInvalid;
        else if (ci.requestedParameters.filter.encoding != ExtensionObject::Encoding::None ||
                 !ci.requestedParameters.filter.typeId.isNull())
            r.statusCode = status::BadNotSupported;  // only the default data-change filter
        if (!r.statusCode.isGood()) {
            resp.results.push_back(std::move(r));
            continue;
        }
        MonitoredItem item;
        item.id = sub.nextItemId++;
        item.item = ci.itemToMonitor;
        item.mode = ci.monitoringMode;
        item.timestamps = req.timestampsToReturn;
        configureItem(item, sub, ci.requestedParameters);
        item.nextSample = Clock::now();
        r.monitoredItemId = item.id;
        r.revisedSamplingInterval = item.samplingIntervalMs;
        r.revisedQueueSize = item.queueSize;
        // Takes the initial value right away, forced because there is nothing to compare with. It
        // has to happen before the item is moved into the map.
        if (item.mode != MonitoringMode::Disabled) sample(s, item, true);
        sub.items.emplace(item.id, std::move(item));
        // Resets the cached due time so that the next runSubscriptions() pass walks the items.
        // Otherwise the new item would wait for the old due time, which is the maximum, and so
        // never comes, when no enabled item existed before.
        sub.nextSampleDue = {};
        resp.results.push_back(std::move(r));
    }
    reply(c, m.requestId, resp);
}

// The last sampled value is kept, so changing the parameters does not by itself report an
// unchanged value again.
void Server::Impl::modifyMonitoredItems(Connection& c, const SecureMessage& m, Session& s) {
    const auto req = decodeRequest<ModifyMonitoredItemsRequest>(m);
    auto it = s.subscriptions.find(req.subscriptionId);
    if (it == s.subscriptions.end())
        return fault(c, m.requestId, req.requestHeader.requestHandle, status::BadSubscriptionIdInvalid);
    ModifyMonitoredItemsResponse resp;
    resp.responseHeader =
        responseFor(req.requestHeader, req.itemsToModify.empty() ? status::BadNothingToDo : status::Good);
    for (const auto& mi : req.itemsToModify) {
        MonitoredItemModifyResult r;
        auto item = it->second.items.find(mi.monitoredItemId);
        if (item == it->second.items.end()) {
            r.statusCode = status::BadMonitoredItemIdInvalid;
        } else {
            configureItem(item->second, it->second, mi.requestedParameters);
            // Makes the next pass recompute the due time. The item's own nextSample is untouched,
            // so a shorter interval takes effect after the sample already scheduled.
            it->second.nextSampleDue = {};
            item->second.timestamps = req.timestampsToReturn;
            r.revisedSamplingInterval = item->second.samplingIntervalMs;
            // Shrinking the queue drops values from the front, whatever discardOldest says: ten
            // queued values and a new size of 4 leave the newest four.
            r.revisedQueueSize = item->second.queueSize;
            while (item->second.queue.size() > item->second.queueSize) item->second.queue.pop_front();
        }
        resp.results.push_back(std::move(r));
    }
    reply(c, m.requestId, resp);
}

// Values still queued in an item vanish with it, while messages already sent stay available to
// republish() until acknowledged or pushed out.
void Server::Impl::deleteMonitoredItems(Connection& c, const SecureMessage& m, Session& s) {
    const auto req = decodeRequest<DeleteMonitoredItemsRequest>(m);
    auto it = s.subscriptions.find(req.subscriptionId);
    if (it == s.subscriptions.end())
        return fault(c, m.requestId, req.requestHeader.requestHandle, status::BadSubscriptionIdInvalid);
    DeleteMonitoredItemsResponse resp;
    resp.responseHeader =
        responseFor(req.requestHeader, req.monitoredItemIds.empty() ? status::BadNothingToDo : status::Good);
    for (auto id : req.monitoredItemIds)
        resp.results.push_back(it->second.items.erase(id) ? status::Good : status::BadMonitoredItemIdInvalid);
    reply(c, m.requestId, resp);
}

void Server::Impl::setMonitoringMode(Connection& c, const SecureMessage& m, Session& s) {
    const auto req = decodeRequest<SetMonitoringModeRequest>(m);
    auto it = s.subscriptions.find(req.subscriptionId);
    if (it == s.subscriptions.end())
        return fault(c, m.requestId, req.requestHeader.requestHandle, status::BadSubscriptionIdInvalid);
    // One mode covers the whole request, so a bad number is refused before any item is touched.
    const auto mode = static_cast<std::int32_t>(req.monitoringMode);
    if (mode < 0 || mode > 2)
        return fault(c, m.requestId, req.requestHeader.requestHandle, codes::BadMonitoringModeInvalid);
    SetMonitoringModeResponse resp;
    resp.responseHeader =
        responseFor(req.requestHeader, req.monitoredItemIds.empty() ? status::BadNothingToDo : status::Good);
    for (auto id : req.monitoredItemIds) {
        auto item = it->second.items.find(id);
        if (item == it->second.items.end()) {
            resp.results.push_back(status::BadMonitoredItemIdInvalid);
            continue;
        }
        item->second.mode = req.monitoringMode;
        // Disabled items are left out of the cached due time, so without this reset a re-enabled
        // item might not be looked at again.
        it->second.nextSampleDue = {};
        // Forgetting the last value makes the first sample after re-enabling count as a change,
        // even if the value is the same as before.
        if (req.monitoringMode == MonitoringMode::Disabled) {
            item->second.queue.clear();
            item->second.last.reset();
        }
        resp.results.push_back(status::Good);
    }
    reply(c, m.requestId, resp);
}

// Parks the request until runSubscriptions() has something to send; no notification goes out from
// here. Acknowledgements are handled at once, and their results travel with the parked request
// into its eventual response.
void Server::Impl::publish(Connection& c, const SecureMessage& m, Session& s) {
    const auto req = decodeRequest<PublishRequest>(m);
    PendingPublish p;
    p.connectionId = c.id;
    p.requestId = m.requestId;
    p.header = req.requestHeader;
    p.received = Clock::now();
    for (const auto& ack : req.subscriptionAcknowledgements) {
        auto it = s.subscriptions.find(ack.subscriptionId);
        if (it == s.subscriptions.end()) {
            p.ackResults.push_back(status::BadSubscriptionIdInvalid);
            continue;
        }
        // Acknowledging a message removes it from this queue, after which republish() can no
        // longer supply it. Acknowledging it twice gives an unknown sequence number.
        auto& q = it->second.retransmission;
        const auto found = std::find_if(q.begin(), q.end(), [&](const NotificationMessage& n) {
            return n.sequenceNumber == ack.sequenceNumber;
        });
        if (found == q.end()) {
            p.ackResults.push_back(status::BadSequenceNumberUnknown);
        } else {
            q.erase(found);
            p.ackResults.push_back(status::Good);
        }
    }
    // No subscription could ever answer this request, so it is not parked.
    if (s.subscriptions.empty()) {
        PublishResponse resp;
        resp.responseHeader = responseFor(p.header, status::BadNoSubscription);
        resp.results = std::move(p.ackResults);
        return reply(c, m.requestId, resp);
    }
    s.publishQueue.push_back(std::move(p));
    // The new request is kept and the oldest is turned away: with a limit of 10, the eleventh
    // request causes the first to be answered with an error.
    if (s.publishQueue.size() > cfg.limits.maxPublishRequestsPerSession) {
        auto oldest = std::move(s.publishQueue.front());
        s.publishQueue.pop_front();
        if (auto it = connections.find(oldest.connectionId); it != connections.end()) {
            PublishResponse resp;
            resp.responseHeader = responseFor(oldest.header, status::BadTooManyPublishRequests);
            reply(it->second, oldest.requestId, resp);
        }
    }
}

// Meant for a session that has just lost its last subscription. It empties the whole queue,
// silently discarding requests whose connection is gone.
void Server::Impl::answerPublishesWithoutSubscriptions(Session& s) {
    while (!s.publishQueue.empty()) {
        auto p = std::move(s.publishQueue.front());
        s.publishQueue.pop_front();
        if (auto it = connections.find(p.connectionId); it != connections.end()) {
            PublishResponse resp;
            resp.responseHeader = responseFor(p.header, status::BadNoSubscription);
            resp.results = std::move(p.ackResults);
            reply(it->second, p.requestId, resp);
        }
    }
}

// Sends a copy, so the message stays stored until the client acknowledges it and can be requested
// again. One that was acknowledged or pushed out by the queue limit gives BadMessageNotAvailable.
void Server::Impl::republish(Connection& c, const SecureMessage& m, Session& s) {
    const auto req = decodeRequest<RepublishRequest>(m);
    auto it = s.subscriptions.find(req.subscriptionId);
    if (it == s.subscriptions.end())
        return fault(c, m.requestId, req.requestHeader.requestHandle, status::BadSubscriptionIdInvalid);
    for (const auto& n : it->second.retransmission)
        if (n.sequenceNumber == req.retransmitSequenceNumber) {
            RepublishResponse resp;
            resp.responseHeader = responseFor(req.requestHeader);
            resp.notificationMessage = n;
            return reply(c, m.requestId, resp);
        }
    fault(c, m.requestId, req.requestHeader.requestHandle, status::BadMessageNotAvailable);
}

// Moves nothing; it only reports where each id stands. An id of this session gives Good, one of
// another session BadUserAccessDenied, and one that nobody holds BadSubscriptionIdInvalid.
void Server::Impl::transferSubscriptions(Connection& c, const SecureMessage& m, Session& s) {
    const auto req = decodeRequest<TransferSubscriptionsRequest>(m);
    TransferSubscriptionsResponse resp;
    resp.responseHeader =
        responseFor(req.requestHeader, req.subscriptionIds.empty() ? status::BadNothingToDo : status::Good);
    for (auto id : req.subscriptionIds) {
        TransferResult r;
        bool exists = false;
        for (const auto& other : sessions)
            if (other->subscriptions.count(id)) exists = true;
        // Subscriptions stay with the session that made them; a client
        // that lost its session creates new ones.
        r.statusCode = !exists ? status::BadSubscriptionIdInvalid
                       : s.subscriptions.count(id) ? status::Good
                                                   : status::BadUserAccessDenied;
        resp.results.push_back(std::move(r));
    }
    reply(c, m.requestId, resp);
}

// Timestamps are deliberately left out, so a value that was merely refreshed with a newer time is
// not reported as a change.
bool Server::Impl::sameValue(const DataValue& a, const DataValue& b) {
    return a.value == b.value && a.statusOrGood() == b.statusOrGood();
}

// Reads the attribute and queues it if it differs from the last sample. The caller sets
// nextSample; this method does not touch the schedule.
void Server::Impl::sample(Session& s, MonitoredItem& item, bool force) {
    DataValue dv = sampleAttribute(s, item.item, item.timestamps);
    if (!force && item.last && sameValue(*item.last, dv)) return;
    // Stored before the mode test, so an item that samples without reporting still follows the
    // current value.
    item.last = dv;
    if (item.mode != MonitoringMode::Reporting) return;
    item.queue.push_back(std::move(dv));
    if (item.queue.size() > item.queueSize) {
        // The value just taken always stays. With a queue size of 3 holding 1, 2, 3 and a new 4,
        // discarding the oldest leaves 2, 3, 4; otherwise the second to last entry goes and 1, 2,
        // 4 remain.
        if (item.discardOldest) item.queue.pop_front();
        else item.queue.erase(item.queue.end() - 2);
    }
}

// One pass over a session's subscriptions: take the samples that are due, then, where a publish is
// due, collect queued values and answer one parked request. All subscriptions of the session share
// the same queue of requests, so an earlier one in the loop can use up the last. The whole pass
// works with a single value of now, which keeps sampling and publishing times comparable.
void Server::Impl::runSubscriptions(Session& s, Clock::time_point now) {
    for (auto it = s.subscriptions.begin(); it != s.subscriptions.end();) {
        auto& sub = it->second;
        if (now >= sub.nextSampleDue) {
            // Many items, few due at a time: walk them only when one is.
            auto due = Clock::time_point::max();
            for (auto& [id, item] : sub.items) {
                if (item.mode == MonitoringMode::Disabled) continue;
                if (now >= item.nextSample) {
                    // Counted from now, not from the missed due time, so a late pass causes no
                    // burst. At 100 ms, a sample due at 1000 but taken at 1350 is followed by one
                    // at 1450.
                    item.nextSample = now + msDuration(item.samplingIntervalMs);
                    sample(s, item, false);
                }
                due = std::min(due, item.nextSample);
            }
            // With no enabled item this is the maximum time, and the walk stays off until a
            // handler resets it.
            sub.nextSampleDue = due;
        }
        if (now < sub.nextPublish) {
            ++it;
            continue;
        }
        sub.nextPublish = now + msDuration(sub.publishingIntervalMs);
        // An item that samples as often as its subscription publishes, but
        // whose next sample would come after this publish, samples now and
        // from then on just before each publish: otherwise a change that
        // lands between the publish and its sample waits almost two
        // intervals instead of at most one.
        const auto publishInterval = msDuration(sub.publishingIntervalMs);
        for (auto& [id, item] : sub.items) {
            if (item.mode == MonitoringMode::Disabled || item.samplingIntervalMs != sub.publishingIntervalMs) continue;
            // Traced at 1000 ms: a publish at 5000 finds nextSample at 5300 and the next publish
            // at 6000, so the item samples now and moves to 6000. Being no longer before the next
            // publish, it is left alone from then on. The cached due time may still say 5300,
            // which costs one extra walk and no missed sample.
            if (item.nextSample <= now || item.nextSample >= sub.nextPublish) continue;
            item.nextSample = now + publishInterval;
            sample(s, item, false);
        }
        std::vector<MonitoredItemNotification> pending;
        // Items are drained one after another up to the limit, and values beyond it stay queued
        // for a later publish. With publishing disabled nothing is collected, but a keep-alive can
        // still follow.
        if (sub.publishingEnabled)
            for (auto& [id, item] : sub.items)
                while (!item.queue.empty() &&
                       (sub.maxNotificationsPerPublish == 0 || pending.size() < sub.maxNotificationsPerPublish)) {
                    pending.push_back({item.clientHandle, std::move(item.queue.front())});
                    item.queue.pop_front();
                }
        // The first message goes out even without data. Until it has been sent the counter does
        // not advance, because the test stops at firstPublish.
        const bool keepAliveDue = sub.firstPublish || ++sub.keepAliveCounter >= sub.maxKeepAliveCount;
        if (pending.empty() && !keepAliveDue) {
            ++it;
            continue;
        }
        PendingPublish* p = nullptr;
        // Throws away requests from closed connections until a live one is at the front. If none
        // is found, the queue has been emptied.
        while (!s.publishQueue.empty() && !p) {
            if (connections.count(s.publishQueue.front().connectionId)) p = &s.publishQueue.front();
            else s.publishQueue.pop_front();
        }
        if (!p) {
            // No request to answer with: keep the notifications for later.
            for (auto& n : pending)
                for (auto& [id, item] : sub.items)
                    if (item.clientHandle == n.clientHandle) {
                        item.queue.push_front(std::move(n.value));
                        break;
                    }
            // Counts publishes that were due but had no request. With counts of 10 and 30, an idle
            // subscription first misses its keep-alive in the tenth interval after its last
            // message and is removed in the fortieth, at the thirty-first miss.
            if (++sub.lifetimeCounter > sub.lifetimeCount) {
                spdlog::info("[OpcUaServer] subscription {} expired: no publish requests", sub.id);
                // erase() returns the next subscription, so the loop must not advance again. No
                // parked request needs an answer, as the queue is empty on this path.
                it = s.subscriptions.erase(it);
                continue;
            }
            ++it;
            continue;
        }
        sub.lifetimeCounter = 0;
        sub.keepAliveCounter = 0;
        sub.firstPublish = false;
        PublishResponse resp;
        resp.responseHeader = responseFor(p->header);
        resp.subscriptionId = sub.id;
        resp.results = std::move(p->ackResults);
        resp.notificationMessage.publishTime = DateTime::now();
        if (pending.empty()) {
            // A keep-alive announces the next sequence number without using it up, so the
            // following data message carries the same one. It is not stored for republishing.
            resp.notificationMessage.sequenceNumber = sub.nextSequence;
        } else {
            resp.notificationMessage.sequenceNumber = sub.nextSequence++;
            DataChangeNotification dcn;
            dcn.monitoredItems = std::move(pending);
            resp.notificationMessage.notificationData.push_back(toExtensionObject(dcn));
            // Stored before sending, so that the client can ask for it again if the response is
            // lost. When the limit is exceeded, the oldest messages go first, acknowledged or not.
            sub.retransmission.push_back(resp.notificationMessage);
            while (sub.retransmission.size() > cfg.limits.maxRetransmissionQueue) sub.retransmission.pop_front();
        }
        // Built after the new message was stored, so the list tells the client what it can still
        // acknowledge or request again.
        for (const auto& n : sub.retransmission) resp.availableSequenceNumbers.push_back(n.sequenceNumber);
        // Set when values stayed behind in some queue; they wait for the next publishing interval.
        for (auto& [id, item] : sub.items)
            if (!item.queue.empty()) resp.moreNotifications = true;
        // p points at the front of the queue, so what the reply needs is copied out before
        // pop_front() destroys that entry.
        const auto connectionId = p->connectionId;
        const auto requestId = p->requestId;
        s.publishQueue.pop_front();
        reply(connections.at(connectionId), requestId, resp);
        ++it;
    }
}

}  // namespace arvane::opcua::server
