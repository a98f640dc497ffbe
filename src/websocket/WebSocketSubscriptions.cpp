// Subscriptions, their fan-out, browse, re-authentication and the cuts that
// take back what a connection is no longer entitled to.
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "alarms/AlarmFolder.h"
#include "core/base/ValueJson.h"
#include "core/config/ProjectConfig.h"
#include "core/groups/TagGroupManager.h"
#include "core/tags/TagPath.h"
#include "core/tags/TagPropertySchema.h"
#include "security/auth/AuthManager.h"
#include "core/tags/TagChangeEvent.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"
#include "services/TagAddress.h"
#include "services/TagBrowse.h"
#include "services/TagPropertyView.h"
#include "transforms/TransformConfig.h"
#include "websocket/IAlarmFeed.h"
#include "websocket/WebSocketServer.h"
#include "websocket/WireFormat.h"

namespace arvane::websocket {

using nlohmann::json;

namespace {

// Gives the name used in log lines. The claims are read only for an authenticated client, so an
// anonymous connection is logged as "anonymous" whatever its claims hold.
std::string userOf(bool authenticated, const security::auth::TokenClaims& claims) {
    return authenticated ? claims.username : std::string("anonymous");
}

// A step that could run code (a script, or a node graph compiled to one).
bool isCodeStep(const json& step) {
    // A step that is no object, or whose "type" is missing or not a string, counts as not running
    // code. It is not held back by the authority check and goes on to parseTransformChain with the
    // rest of the chain.
    if (!step.is_object()) return false;
    const auto type = step.find("type");
    return type != step.end() && type->is_string() && transforms::stepTypeRunsCode(type->get_ref<const std::string&>());
}

// Carries the id and path back, so a client with many subscribes in flight can tell which one was
// refused.
json subscriptionError(const std::string& reason, const std::string& code, const std::string& id,
                       const std::string& path) {
    return json{{"type", "error"}, {"reason", reason}, {"code", code}, {"id", id}, {"path", path}};
}

// A failed chain does not suppress the update: the value the chain left is sent along with
// "transformError". That key is absent on success, and its "code" is absent when the error has
// none.
json tagUpdate(const core::TagChangeEvent& event, const std::string& id, json value,
               const std::optional<TransformError>& error) {
    json m{{"type", "tagUpdate"},
           {"id", id},
           {"path", event.fullPath},
           {"value", std::move(value)},
           {"quality", qualityText(static_cast<std::int32_t>(event.quality))},
           {"timestamp", toEpochMs(event.timestamp)}};
    if (error) {
        json e{{"step", error->step}, {"kind", error->kind}, {"message", error->message}};
        if (!error->code.empty()) e["code"] = error->code;
        m["transformError"] = std::move(e);
    }
    return m;
}

json membersJson(const core::PropertyList& properties) {
    json members = json::object();
    for (const auto& [name, value] : properties) members[name] = core::tagValueToJson(value);
    return members;
}

// Sends the value as the chain left it, under the subscription's id.
void sendTransformed(const std::weak_ptr<web::WebSocketConnection>& weak, const core::TagChangeEvent& event,
                     const std::string& id, json result, const std::optional<TransformError>& error) {
    // The connection may have gone away while the chain ran. The result is then dropped.
    if (const auto c = weak.lock()) c->sendLatest(id, compactJson(tagUpdate(event, id, std::move(result), error)));
}

// Compared with the length of the chain's dumped JSON text, not with the frame as received. A text
// of exactly 65536 bytes still passes.
constexpr std::size_t kMaxChainBytes = 64 * 1024;
constexpr std::size_t kMaxSubscriptionIdBytes = 1024;
constexpr std::size_t kMaxSubscribePathBytes = 2048;

}  // namespace

// One script-chain evaluation of a subscription at a time; while it runs,
// only the newest value waits for its turn. Values change faster than
// scripts run, and the client wants the latest one: without this every
// change of every subscriber would wait in the script engine's queue.
struct SubscriptionChainRuns {
    // Holds copies of all a later run needs, because the subscription may have been changed or
    // removed by then. The chain and the caller are those in force when the value arrived.
    struct Waiting {
        core::TagChangeEvent event;
        json value;
        TransformChain chain;
        services::Caller caller;
    };
    // Guards both fields below. It is held just long enough to read or change them, not while a
    // chain is evaluated.
    std::mutex mutex;
    bool running = false;
    // Each value that arrives during a run overwrites the one before it. If 2, 3 and 4 arrive
    // while the chain works on 1, then 2 and 3 are discarded and the next run takes 4.
    std::optional<Waiting> waiting;
};

namespace {

// Runs the chain for one value and, when it finishes, for the value that has waited meanwhile,
// until none is left. The caller must already have set running to true under the mutex; the
// completion below is what gives the slot back.
void runChain(std::shared_ptr<const ITransformEvaluator> engine, std::shared_ptr<SubscriptionChainRuns> runs,
              std::weak_ptr<web::WebSocketConnection> weak, std::string id, core::TagChangeEvent event, json value,
              TransformChain chain, const services::Caller& caller) {
    // The completion shares ownership of the engine and the slot, so both outlive a subscription
    // that is removed during the run. The connection is held weakly, so a slow script does not
    // keep a closed one alive.
    engine->evaluateFinal(
        std::move(value), std::move(chain), caller,
        [engine, runs, weak, id, event](json result, std::optional<TransformError> error) {
            // The result goes out before the slot is given up. The other way round, another thread
            // could start on a newer value and send it first, and this older result would then
            // replace it at the client.
            sendTransformed(weak, event, id, std::move(result), error);
            std::optional<SubscriptionChainRuns::Waiting> next;
            {
                std::lock_guard lock(runs->mutex);
                // The swap takes the waiting value and empties its place in one go. Because
                // running is set under the same lock, a concurrent dispatch either finds the slot
                // busy and leaves its value before this swap, or finds the state that results from
                // it.
                next.swap(runs->waiting);
                runs->running = next.has_value();
            }
            if (next && !weak.expired())
                runChain(engine, runs, weak, id, std::move(next->event), std::move(next->value), std::move(next->chain),
                         next->caller);
            else if (next) {
                // The slot was kept claimed for the waiting value, which is not evaluated since
                // the connection is gone. Nothing else would free it on this path.
                std::lock_guard lock(runs->mutex);
                runs->running = false;
            }
        });
}

}  // namespace

// ---- path index -----------------------------------------------------------------

void WebSocketServer::addTagSubscriber(const std::string& path, ConnectionKey key, const std::string& id) {
    // Does not look for duplicates: a second entry for the same connection and id would send each
    // change twice, so callers remove or rule out an earlier one first. onTagChange walks this
    // index under a shared clientsLock_, so changing it needs that lock held exclusively.
    tagSubscribers_[path].push_back(Subscriber{key, id});
}

void WebSocketServer::removeTagSubscriber(const std::string& path, ConnectionKey key, const std::string& id) {
    const auto it = tagSubscribers_.find(path);
    if (it == tagSubscribers_.end()) return;
    std::erase_if(it->second, [&](const Subscriber& s) { return s.connection == key && s.id == id; });
    // A path without subscribers leaves the index, so onTagChange can stop at the lookup for tags
    // nobody follows.
    if (it->second.empty()) tagSubscribers_.erase(it);
}

// Undoes what subscribing set up: the id under its path, the fan-out index entry, the group lease
// and the record itself. An unknown id is a no-op, which is why callers may use it without
// checking first.
void WebSocketServer::removeSubscription(WsClient& client, ConnectionKey key, const std::string& id) {
    const auto it = client.subscriptions.find(id);
    if (it == client.subscriptions.end()) return;
    const std::string path = it->second.tagPath;
    if (const auto ps = client.pathSubscriptions.find(path); ps != client.pathSubscriptions.end()) {
        // The id is read again after this erase. A caller must therefore pass a string of its own
        // and not a reference to the element in this set.
        ps->second.erase(id);
        if (ps->second.empty()) client.pathSubscriptions.erase(ps);
    }
    removeTagSubscriber(path, key, id);
    // Leases are counted per subscription, not per path. Two ids on the same tag took two leases,
    // and each removal gives back one.
    if (services_.groups) services_.groups->releaseLease(path);
    client.subscriptions.erase(it);
}

// Does the work of removeSubscription inline, because that method erases from the very maps being
// walked here. The maps are cleared at the end, once every lease and index entry has been given
// back.
void WebSocketServer::dropAllSubscriptions(WsClient& client, ConnectionKey key) {
    for (const auto& [path, ids] : client.pathSubscriptions) {
        for (const auto& id : ids) {
            if (services_.groups) services_.groups->releaseLease(path);
            removeTagSubscriber(path, key, id);
        }
    }
    // Alarm summaries are kept by the feed under the connection key and not in
    // client.subscriptions, so they need a removal of their own.
    if (auto* feed = alarmFeed_.load()) feed->removeAllSummaries(key);
    client.pathSubscriptions.clear();
    client.subscriptions.clear();
}

// ---- subscribe ------------------------------------------------------------------

std::pair<TransformChain, bool> WebSocketServer::resolveSubscriptionChain(const TagSubscription& sub,
                                                                          bool designer) const {
    // Returns the chain to run and whether the binding key is registered. The registered chain
    // wins, except that a designer who sent a chain gets that one as a preview. The result is a
    // copy, so a registry swap in rebuildBindingRegistry cannot pull it away from the caller.
    std::shared_lock lock(bindingsLock_);
    const auto it = bindings_.chains.find(sub.bindingKey);
    if (it != bindings_.chains.end()) {
        if (designer && !sub.clientChain.empty()) return {sub.clientChain, true};
        return {it->second, true};
    }
    // For an unregistered key the client's own chain is used, but one with script steps needs
    // designer authority. Without it the result is an empty chain, and the value goes out
    // untransformed.
    if (!designer && hasScriptStep(sub.clientChain)) return {{}, false};
    return {sub.clientChain, false};
}

// Every refusal comes before the first change to the subscriptions, so a rejected subscribe that
// reuses an id leaves the older subscription under that id running. After the checks the order is:
// build the record, replace the old one, then send metadata and the current value.
void WebSocketServer::handleSubscribe(WsClient& client, const web::WebSocketConnectionPtr& connection,
                                      const json& message) {
    const auto pathIt = message.find("path");
    if (pathIt == message.end() || !pathIt->is_string()) {
        spdlog::warn("[WebSocketServer] Ignoring subscribe with no 'path'.");
        return;
    }
    const std::string path = pathIt->get<std::string>();
    const auto idIt = message.find("id");
    if (idIt == message.end() || !idIt->is_string()) {
        spdlog::warn(
            "[WebSocketServer] Ignoring subscribe to '{}' with no 'id' — the id is required and is the key tagUpdate "
            "is delivered under.",
            loggableText(path));
        return;
    }
    const std::string id = idIt->get<std::string>();
    // Each subscription keeps its id and path for as long as it lives, up to
    // the cap: bounded here, not only by the frame size.
    if (id.size() > kMaxSubscriptionIdBytes || path.size() > kMaxSubscribePathBytes) {
        spdlog::debug("[WebSocketServer] Refused subscribe with a {}-byte id and a {}-byte path.", id.size(), path.size());
        connection->send(errorMessage("Subscription id or path too long"));
        return;
    }
    // The prefix is 9 characters long, so the bare prefix goes to the alarm handler as well. Alarm
    // folders have to branch off here, since they follow their own checks and are stored in the
    // feed.
    if (path.size() > 8 && path.rfind("[@ALARMS]", 0) == 0) return handleAlarmSummarySubscribe(client, connection, id, path);

    if (path.empty() || path.front() != '[') {
        spdlog::warn("[WebSocketServer] Rejected subscribe for invalid path: '{}'", loggableText(path));
        connection->send(errorMessage("Invalid tag path: " + path));
        return;
    }
    const auto parsed = core::parseTagPath(path);
    if (!parsed) {
        spdlog::warn("[WebSocketServer] Rejected subscribe for malformed path: '{}'", loggableText(path));
        connection->send(errorMessage("Invalid tag path (missing closing ']' after the provider name): " + path));
        return;
    }
    if (parsed->provider.empty()) {
        spdlog::warn("[WebSocketServer] Rejected subscribe with an empty provider: '{}'", loggableText(path));
        connection->send(errorMessage("Invalid tag path (empty provider name): " + path));
        return;
    }

    // From here on tagPath names the tag alone and member the property asked for, empty for the
    // tag's value. Permissions, index and lease all go by tagPath. A path that does not resolve
    // keeps its normalised form and can still be subscribed, so updates arrive once such a tag
    // reports changes.
    std::string tagPath = core::normaliseTagPath(path);
    std::string member;
    if (tagService_) {
        const auto ref = tagService_->resolve(tagPath);
        if (ref.resolved) {
            tagPath = core::normaliseTagPath(ref.path);
            member = ref.member;
        }
    }

    // A tag that may not be read is served to nobody.
    if (tagService_ && tagService_->hidden(tagPath)) {
        connection->send(compactJson(
            subscriptionError("reading '" + tagPath + "' is not permitted", "forbidden", id, tagPath)));
        return;
    }
    const bool openToAnyone = openToAnonymous(tagPath);
    if (!client.authenticated) {
        if (!openToAnyone) {
            spdlog::debug("[WebSocketServer] Denied anonymous subscribe to non-public tag '{}'.", loggableText(tagPath));
            connection->send(compactJson(subscriptionError("authentication required to subscribe to '" + tagPath + "'",
                                                           "authentication_required", id, tagPath)));
            return;
        }
        // A tag being public does not open all its properties: an anonymous client gets just the
        // members that may be passed on. The error names the path as the client sent it, because
        // tagPath no longer contains the member.
        if (!member.empty() && !services::isPassedOnTagProperty(member)) {
            spdlog::debug("[WebSocketServer] Denied anonymous subscribe to member '{}' of '{}'.", member,
                          loggableText(tagPath));
            connection->send(compactJson(subscriptionError("authentication required to subscribe to '" + path + "'",
                                                           "authentication_required", id, path)));
            return;
        }
    } else if (!mayRead(client, tagPath, openToAnyone)) {
        spdlog::debug("[WebSocketServer] Denied subscribe to '{}' for '{}': no RuntimeAccess.", loggableText(tagPath),
                      client.claims.username);
        connection->send(compactJson(subscriptionError("reading '" + tagPath + "' needs the RuntimeAccess capability",
                                                       "forbidden", id, tagPath)));
        return;
    }

    // An id already in use replaces its subscription and adds none, so it skips the cap. With a
    // cap of 5000 and 5000 subscriptions held, re-subscribing a known id works while a new id is
    // refused.
    if (!client.subscriptions.count(id)) {
        std::uint64_t cap;
        {
            std::shared_lock lock(policyLock_);
            cap = maxSubscriptionsPerClient_;
        }
        if (client.subscriptions.size() >= cap) {
            spdlog::warn("[WebSocketServer] Refused subscribe: client '{}' at cap ({}), id '{}' path '{}'.",
                         client.authenticated ? client.claims.username : std::string(), cap, loggableText(id),
                         loggableText(tagPath));
            connection->send(compactJson(
                subscriptionError("Subscription limit reached", "subscription_limit_reached", id, tagPath)));
            return;
        }
    }

    TagSubscription sub;
    sub.id = id;
    sub.tagPath = tagPath;
    sub.member = member;
    // A replaced subscription gets a fresh slot, so a script still running for the old one does
    // not make the new one wait.
    sub.runs = std::make_shared<SubscriptionChainRuns>();
    if (const auto bk = message.find("bindingKey"); bk != message.end() && bk->is_string()) sub.bindingKey = *bk;

    // Stays empty while authority has not been asked about, which is different from a known false.
    // It is filled here only if the sent chain contains a code step.
    std::optional<bool> designer;
    if (const auto transforms = message.find("transforms"); transforms != message.end()) {
        const bool carriesCode = transforms->is_array() && std::any_of(transforms->begin(), transforms->end(), isCodeStep);
        // Authority first: code steps of a client without it are never compiled.
        if (carriesCode && !(designer = hasDesignerAuthority(client)).value()) {
            // The whole chain is ignored, including its harmless steps, and clientChain stays
            // empty. There is no warning when a binding key was given, because the chain then
            // comes from the registry.
            if (sub.bindingKey.empty() && !client.warnedIgnoredChain) {
                client.warnedIgnoredChain = true;
                spdlog::warn(
                    "[WebSocketServer] Ignored a script/node transform chain sent on subscribe by '{}': only a live "
                    "designer session may supply one. (logged once per connection)",
                    userOf(client.authenticated, client.claims));
            }
        } else if (transforms->dump().size() > kMaxChainBytes) {
            // An oversized chain becomes a single "invalid" step rather than an empty chain. An
            // empty one would make this a plain subscription and deliver the raw value as if no
            // transform had been asked for.
            sub.clientChain = {TransformStep{"invalid", json{{"error", "transform chain too large"}}}};
        } else {
            sub.clientChain = parseTransformChain(*transforms);
        }
    }

    if (sub.bindingKey.empty()) {
        // Code steps from a client without designer authority were already dropped above, so what
        // is left can be used as it is.
        sub.chain = sub.clientChain;
    } else {
        // Authority matters only for a client chain, so it is not asked about when there is none.
        // The flag is then false and the registered chain applies.
        const bool designerFlag = !sub.clientChain.empty() && designer.value_or(hasDesignerAuthority(client));
        auto [chain, found] = resolveSubscriptionChain(sub, designerFlag);
        sub.chain = std::move(chain);
        // A designer with a chain of its own is previewing a binding that may not be saved yet, so
        // an unknown key is expected there and not reported.
        if (!found && !designerFlag && !client.warnedUnknownBinding) {
            client.warnedUnknownBinding = true;
            spdlog::warn(
                "[WebSocketServer] Subscribe by '{}' named binding '{}', which the saved project does not hold: the "
                "value is sent without its registered transform chain. (logged once per connection)",
                userOf(client.authenticated, client.claims), loggableText(sub.bindingKey));
        }
    }

    const ConnectionKey key = connection.get();
    // The old subscription must go first. Its tag may be a different one with its own lease and
    // index entry, and the emplace below would keep the old record instead of overwriting it.
    if (client.subscriptions.count(id)) removeSubscription(client, key, id);
    client.pathSubscriptions[tagPath].insert(id);
    addTagSubscriber(tagPath, key, id);
    if (services_.groups) services_.groups->acquireLease(tagPath);
    // The local sub has been moved from at this point, so the rest of the method reads the stored
    // record.
    const TagSubscription& stored = client.subscriptions.emplace(id, std::move(sub)).first->second;

    if (!tagService_) return;
    if (stored.member.empty()) sendTagMetaOnSubscribe(client, connection, stored);
    const auto sample = tagService_->current(tagPath);
    // With no current sample, no first value is sent. The client gets one with the next change
    // that onTagChange delivers.
    if (!sample) return;
    core::TagChangeEvent event;
    event.fullPath = tagPath;
    event.value = sample->value;
    event.quality = sample->quality;
    event.timestamp = sample->timestamp;
    // Remains JSON null if the member no longer exists, and that null is sent, so the client
    // learns that there is nothing to show.
    json value;
    if (stored.member.empty()) {
        value = core::tagValueToJson(sample->value);
    } else if (const auto property = tagService_->property(tagPath, stored.member)) {
        event.value = *property;
        value = core::tagValueToJson(*property);
    }
    // The first value takes the same route as later changes, so it passes through the chain too.
    dispatchTagUpdate(event, value, id, connection, stored, client);
}

void WebSocketServer::handleUnsubscribe(WsClient& client, const web::WebSocketConnectionPtr& connection,
                                        const json& message) {
    const auto idIt = message.find("id");
    if (idIt == message.end() || !idIt->is_string()) return;
    const std::string id = idIt->get<std::string>();
    // The message does not say whether the id belongs to an alarm summary or a tag, so both places
    // are tried.
    if (auto* feed = alarmFeed_.load()) feed->removeSummary(connection.get(), id);
    removeSubscription(client, connection.get(), id);
}

void WebSocketServer::unsubscribeAll(WsClient& client, const web::WebSocketConnectionPtr& connection) {
    dropAllSubscriptions(client, connection.get());
}

// ---- fan-out ----------------------------------------------------------------------

void WebSocketServer::onTagChange(const core::TagChangeEvent& event) {
    // A command write carries a value the device has not confirmed; clients
    // see the value once it is stored.
    if (event.commanded) return;
    // Held for the whole loop, since the subscriber list, the client records and the id that
    // plainId points to all live in structures this lock protects.
    std::shared_lock lock(clientsLock_);
    // The index is keyed by normalised paths and event.fullPath is looked up as it comes, so the
    // two must be spelled alike. The value is converted to JSON after this lookup, which spares
    // that work for tags without subscribers.
    const auto subscribers = tagSubscribers_.find(event.fullPath);
    if (subscribers == tagSubscribers_.end()) return;
    const json value = core::tagValueToJson(event.value);
    // Clients mostly name a subscription by its path, so one frame text
    // serves every plain subscriber that chose the same name.
    const std::string* plainId = nullptr;
    web::SharedFrame plainText;
    for (const auto& s : subscribers->second) {
        const auto c = clients_.find(s.connection);
        if (c == clients_.end()) continue;
        const auto sub = c->second.subscriptions.find(s.id);
        if (sub == c->second.subscriptions.end()) continue;
        const web::WebSocketConnectionPtr connection = c->second.connection;
        if (sub->second.member.empty() && sub->second.chain.empty()) {
            // Only the latest frame is remembered. For subscribers with ids A, A, B, A the text is
            // built for the first A, reused for the second, built for B and then built again for
            // the last A.
            if (plainId == nullptr || *plainId != s.id) {
                plainText = std::make_shared<const std::string>(compactJson(tagUpdate(event, s.id, value, std::nullopt)));
                plainId = &s.id;
            }
            connection->sendLatestShared(s.id, plainText);
            continue;
        }
        if (sub->second.member.empty()) {
            dispatchTagUpdate(event, value, s.id, connection, sub->second, c->second);
            continue;
        }
        // A member subscription sends the property's value with the quality and timestamp of the
        // tag's change. The event is copied because other subscribers in this loop still need the
        // original. A missing property leaves memberValue null.
        core::TagChangeEvent copy = event;
        json memberValue;
        if (tagService_) {
            if (const auto property = tagService_->property(event.fullPath, sub->second.member)) {
                copy.value = *property;
                memberValue = core::tagValueToJson(*property);
            }
        }
        dispatchTagUpdate(copy, memberValue, s.id, connection, sub->second, c->second);
    }
}

// Takes one of three routes: an empty chain sends the value at once, a chain with script steps
// goes through the subscription's run slot, and any other chain is applied on the calling thread.
// It reads the client and subscription by reference, so both must stay in place during the call.
void WebSocketServer::dispatchTagUpdate(const core::TagChangeEvent& event, const json& value, const std::string& id,
                                        const web::WebSocketConnectionPtr& connection, const TagSubscription& sub,
                                        const WsClient& client) {
    const TransformChain& chain = sub.chain;
    // A client that falls behind gets the latest value of each subscription.
    if (chain.empty()) {
        connection->sendLatest(id, compactJson(tagUpdate(event, id, value, std::nullopt)));
        return;
    }
    const auto engine = evaluator();
    // Both conditions are needed. With an evaluator that does not run scripts, a chain with script
    // steps is also handed to applyChain below.
    if (engine->runsScripts() && hasScriptStep(chain)) {
        const auto runs = sub.runs ? sub.runs : std::make_shared<SubscriptionChainRuns>();
        {
            std::lock_guard lock(runs->mutex);
            if (runs->running) {
                runs->waiting = SubscriptionChainRuns::Waiting{event, value, chain, callerOf(client)};
                return;
            }
            runs->running = true;
        }
        // The mutex is released before this call. The completion locks it again, so an engine that
        // finished on this same thread would otherwise block on itself.
        runChain(engine, runs, connection, id, event, value, chain, callerOf(client));
        return;
    }
    std::optional<TransformError> error;
    json result = engine->applyChain(value, chain, error);
    connection->sendLatest(id, compactJson(tagUpdate(event, id, std::move(result), error)));
}

void WebSocketServer::sendTagMetaOnSubscribe(const WsClient& client, const web::WebSocketConnectionPtr& connection,
                                             const TagSubscription& sub) {
    if (!tagService_ || !sub.member.empty()) return;
    const auto visible =
        services::visibleTagPropertiesOrNone(tagService_->properties(sub.tagPath), client.authenticated);
    // No visible properties means no tagMeta frame, rather than one with empty members.
    if (!visible) return;
    json members = membersJson(*visible);
    if (const IAlarmFeed* feed = alarmFeed_.load()) {
        // The key is set only when the feed has a text for this tag, and it then takes the place
        // of a property of the same name.
        if (auto limits = feed->alarmLimitsText(sub.tagPath)) members["AlarmLimits"] = std::move(*limits);
    }
    connection->send(
        compactJson(json{{"type", "tagMeta"}, {"id", sub.id}, {"path", sub.tagPath}, {"members", std::move(members)}}));
}

// Serves two groups. Subscribers to this very member get a tagUpdate, with null as the chain's
// input if the property is gone. Subscribers to the tag's value get a tagMeta holding just this
// property, and nothing if it was removed.
void WebSocketServer::onTagDefinitionChanged(const std::string& rawPath, const std::string& property) {
    if (!tagService_) return;
    const std::string tagPath = core::normaliseTagPath(rawPath);
    const auto propertyValue = tagService_->property(tagPath, property);
    core::TagChangeEvent event;
    event.fullPath = tagPath;
    // Without a sample the event keeps its default quality and timestamp, and the update is still
    // sent.
    if (const auto sample = tagService_->current(tagPath)) {
        event.quality = sample->quality;
        event.timestamp = sample->timestamp;
    }
    if (propertyValue) event.value = *propertyValue;
    const json value = propertyValue ? core::tagValueToJson(*propertyValue) : json(nullptr);
    const auto engine = evaluator();

    std::shared_lock lock(clientsLock_);
    const auto subscribers = tagSubscribers_.find(tagPath);
    if (subscribers == tagSubscribers_.end()) return;
    for (const auto& s : subscribers->second) {
        const auto c = clients_.find(s.connection);
        if (c == clients_.end()) continue;
        const auto sub = c->second.subscriptions.find(s.id);
        if (sub == c->second.subscriptions.end()) continue;
        const auto& connection = c->second.connection;
        if (sub->second.member == property) {
            std::optional<TransformError> error;
            json result = engine->applyChain(value, sub->second.chain, error);
            connection->sendLatest(s.id, compactJson(tagUpdate(event, s.id, std::move(result), error)));
        } else if (sub->second.member.empty() && propertyValue) {
            // Visibility is decided for each client, as the same property may be shown to a
            // signed-in user and withheld from an anonymous one.
            const auto shown =
                services::visibleTagProperties(core::PropertyList{{property, *propertyValue}}, c->second.authenticated);
            if (shown.empty()) continue;
            // Uses send and not sendLatest: every frame carries a single property, so a later one
            // does not make up for an earlier one that was replaced.
            connection->send(compactJson(
                json{{"type", "tagMeta"}, {"id", s.id}, {"path", tagPath}, {"members", membersJson(shown)}}));
        }
    }
}

// ---- browse -------------------------------------------------------------------------

void WebSocketServer::handleBrowse(const web::WebSocketConnectionPtr& connection) {
    // The tag tree is fetched without holding clientsLock_. The client is therefore copied first,
    // the new subscriptions are worked out on the copy, and they are merged into the live record
    // under a second, exclusive lock.
    WsClient copy;
    {
        std::shared_lock lock(clientsLock_);
        const auto it = clients_.find(connection.get());
        if (it == clients_.end()) return;
        if (!it->second.authenticated) {
            lock.unlock();
            connection->send(errorMessage("browse requires authentication"));
            return;
        }
        // This check also ensures that tagService_ exists, which the tree call further down relies
        // on.
        if (lacksRuntimeAccess(it->second) || !tagService_ ||
            tagService_->admitRuntime(callerOf(it->second)).outcome != services::Outcome::Ok) {
            lock.unlock();
            connection->send(errorMessage("forbidden"));
            return;
        }
        copy = it->second;
    }
    const auto tree = tagService_->tree(callerOf(copy));
    if (tree.outcome != services::Outcome::Ok) return;

    std::vector<std::string> added;
    json tags = json::array();
    for (const auto& t : tree.tags) {
        tags.push_back(json{{"path", t.path},
                            {"data",
                             {{"path", t.path},
                              {"value", core::tagValueToJson(t.value)},
                              {"quality", qualityText(static_cast<std::int32_t>(t.quality))},
                              {"timestamp", toEpochMs(t.timestamp)}}}});
        // The tag is listed in the reply either way, but an existing subscription under this id
        // keeps its chain and lease. New entries go into the copy too, so a path that occurs twice
        // in the tree takes one lease.
        if (copy.subscriptions.count(t.path)) continue;
        TagSubscription sub;
        sub.id = t.path;
        sub.tagPath = t.path;
        copy.subscriptions.emplace(t.path, std::move(sub));
        added.push_back(t.path);
        // The lease is taken before the subscription is in place, so the merge below has to give
        // it back wherever the entry is not adopted.
        if (services_.groups) services_.groups->acquireLease(t.path);
    }
    const std::size_t total = tags.size();
    spdlog::info("[WebSocketServer] User '{}' browsed {} tags", copy.claims.username, total);

    {
        std::unique_lock lock(clientsLock_);
        // Looked up afresh, because the connection may have been removed while no lock was held.
        // In that case every lease taken above is returned.
        const auto it = clients_.find(connection.get());
        if (it == clients_.end()) {
            if (services_.groups)
                for (const auto& p : added) services_.groups->releaseLease(p);
            return;
        }
        for (const auto& p : added) {
            // The client may have subscribed under this id in the meantime. That subscription
            // stands and the surplus lease is released.
            if (it->second.subscriptions.count(p)) {
                if (services_.groups) services_.groups->releaseLease(p);
                continue;
            }
            it->second.subscriptions.emplace(p, copy.subscriptions.at(p));
            it->second.pathSubscriptions[p].insert(p);
            addTagSubscriber(p, connection.get(), p);
        }
    }
    // Only once the subscriptions stand: a change right after the reply reaches the client.
    connection->send(compactJson(json{{"type", "browseResponse"}, {"tags", std::move(tags)}}));
}

// ---- re-authentication and cuts --------------------------------------------------------

bool WebSocketServer::handleAuth(WsClient& client, const web::WebSocketConnectionPtr& connection,
                                 const json& message) {
    // The return value tells the caller whether to close the connection. A missing token yields an
    // error but changes nothing and keeps the connection open; a token that fails verification
    // ends it.
    const auto token = message.find("token");
    if (token == message.end() || !token->is_string()) {
        connection->send(errorMessage("Auth missing token"));
        return false;
    }
    // Without an auth service every token counts as invalid.
    const auto claims = services_.auth ? services_.auth->verifyToken(token->get<std::string>()) : std::nullopt;
    if (claims) {
        client.authenticated = true;
        client.claims = *claims;
        connection->setAnonymous(false);
        // The new claims may belong to a user without designer authority, so script chains
        // accepted under the previous identity are tested again.
        clearUnauthorizedScriptChains(client);
        connection->send(compactJson(json{{"type", "authOk"}}));
        return false;
    }
    // Done even though the connection is about to be closed, so that non-public values stop now
    // and not when the close takes effect.
    if (client.authenticated) demoteToAnonymous(client, connection.get());
    connection->send(compactJson(json{{"type", "authFailed"}}));
    connection->send(compactJson(json{{"type", "error"},
                                      {"reason", "token_invalid"},
                                      {"detail",
                                       "The token presented to this connection is not valid. Sign in again, or "
                                       "connect without a token."}}));
    spdlog::info("[WebSocketServer] Closing a connection from {}: its auth token is invalid, revoked or expired.",
                 connection->peerAddress());
    return true;
}

// Removes every tag subscription an anonymous client could not hold. It serves signed-in users
// without RuntimeAccess as well, who keep the public tags. The returned count covers tags and
// leaves out alarm summaries.
std::size_t WebSocketServer::dropNonPublicSubscriptions(WsClient& client, ConnectionKey key,
                                                        bool keepAlarmSummaries) {
    // The ids are gathered first because removeSubscription erases from the map this loop walks.
    std::vector<std::string> ids;
    for (const auto& [id, sub] : client.subscriptions) {
        if (!openToAnonymous(sub.tagPath)) ids.push_back(id);
    }
    for (const auto& id : ids) removeSubscription(client, key, id);
    if (auto* feed = alarmFeed_.load(); feed && !keepAlarmSummaries) feed->removeAllSummaries(key);
    return ids.size();
}

std::size_t WebSocketServer::dropDisallowedAnonymousSubscriptions() {
    // Taken exclusively, since removals change the index that the fan-out reads. A caller must not
    // already hold clientsLock_.
    std::unique_lock lock(clientsLock_);
    std::size_t total = 0;
    for (auto& [key, client] : clients_) {
        // Anonymous folder counts already follow the policy (recounted on every
        // change), so only tag subscriptions are taken back.
        if (!client.authenticated && client.connection) total += dropNonPublicSubscriptions(client, key, true);
    }
    if (total > 0)
        spdlog::info("[WebSocketServer] Dropped {} anonymous subscription(s) the tightened policy no longer allows.",
                     total);
    return total;
}

std::size_t WebSocketServer::dropSubscriptionsWithoutRuntimeAccess() {
    std::unique_lock lock(clientsLock_);
    std::size_t total = 0;
    for (auto& [key, client] : clients_) {
        if (!client.connection || !lacksRuntimeAccess(client)) continue;
        // Alarm summaries go too, because subscribing to one requires RuntimeAccess. As n counts
        // tags alone, a client that loses nothing but summaries is not logged.
        const std::size_t n = dropNonPublicSubscriptions(client, key, false);
        if (n > 0)
            spdlog::info("[WebSocketServer] Dropped {} subscription(s) of '{}': its role no longer holds RuntimeAccess.",
                         n, client.claims.username);
        total += n;
    }
    return total;
}

std::size_t WebSocketServer::clearUnauthorizedScriptChains(WsClient& client) {
    std::size_t count = 0;
    bool tested = false;
    for (auto& [id, sub] : client.subscriptions) {
        // With a binding key, what matters is the chain the client sent. The registered one may
        // contain scripts and still stay, as it comes from the project and not from the client.
        const bool candidate = sub.bindingKey.empty() ? hasScriptStep(sub.chain) : hasScriptStep(sub.clientChain);
        if (!candidate) continue;
        if (!tested) {
            tested = true;
            // Asked at most once per call, and not at all for a client without script chains.
            // Returning 0 here is correct because nothing has been cleared before the first
            // candidate.
            if (hasDesignerAuthority(client)) return 0;
        }
        if (sub.bindingKey.empty()) {
            sub.chain.clear();
        } else {
            sub.clientChain.clear();
            // With its own chain gone, the subscription falls back to the registered chain, or to
            // an empty one if the key is unknown.
            sub.chain = resolveSubscriptionChain(sub, false).first;
        }
        ++count;
    }
    if (count > 0)
        spdlog::info(
            "[WebSocketServer] Cleared {} script/node transform chain(s) on '{}': the connection no longer holds "
            "designer authority.",
            count, userOf(client.authenticated, client.claims));
    return count;
}

void WebSocketServer::recheckDesignerAuthority() {
    // Exclusive because chains are replaced in place while the fan-out reads them under the shared
    // lock.
    std::unique_lock lock(clientsLock_);
    for (auto& [key, client] : clients_) clearUnauthorizedScriptChains(client);
}

// The identity is reset before the two cleanups, because both have to judge the client as the
// anonymous one it now is. The former name is saved first for the log line, as resetting the
// claims erases it.
void WebSocketServer::demoteToAnonymous(WsClient& client, ConnectionKey key) {
    const std::string former = client.claims.username;
    client.authenticated = false;
    if (client.connection) client.connection->setAnonymous(true);
    client.claims = security::auth::TokenClaims{};
    client.claims.authSource.clear();
    const std::size_t n = dropNonPublicSubscriptions(client, key, false);
    clearUnauthorizedScriptChains(client);
    spdlog::info("[WebSocketServer] Re-auth failed for '{}' - connection is anonymous now, {} non-public "
                 "subscription(s) dropped.",
                 former, n);
}

void WebSocketServer::applySubscriptionPolicy(const json& document) {
    // The policy has to be in force before the feed recounts and subscriptions are dropped at the
    // end, since both go by it.
    if (services_.policy) services_.policy->apply(document);  // a type error leaves everything as it was
    const bool open = services_.policy && services_.policy->anonymousRuntimeEnabled();
    const core::ServerSettings settings = core::ProjectConfig::over(document).serverSettings();
    applyOriginSettings(document);
    std::uint64_t cap;
    {
        std::unique_lock lock(policyLock_);
        // Zero or a negative setting means the default: -1 gives 5000, 200 gives 200. A lowered
        // cap cuts no existing subscription; it is applied when a new id is subscribed.
        maxSubscriptionsPerClient_ =
            settings.maxSubscriptionsPerClient > 0 ? static_cast<std::uint64_t>(settings.maxSubscriptionsPerClient) : 5000;
        cap = maxSubscriptionsPerClient_;
    }
    spdlog::info("[WebSocketServer] Anonymous-read policy: anonymousRuntime {}", open ? "ON (all tags public)" : "off");
    spdlog::info("[WebSocketServer] Per-client subscription cap: {}", cap);
    if (auto* feed = alarmFeed_.load()) feed->refreshAll();
    // Whatever the new policy no longer opens to anonymous clients is taken back.
    dropDisallowedAnonymousSubscriptions();
}

// ---- binding registry ---------------------------------------------------------------------

void WebSocketServer::rebuildBindingRegistry(const json& document) {
    BindingMaps maps = collectBindings(document);  // throws before anything is swapped
    // The sizes are read now for the log line, because the maps are moved away below.
    const std::size_t chains = maps.chains.size();
    const std::size_t scripts = maps.scripts.size();
    {
        std::unique_lock lock(bindingsLock_);
        // The lock must be released before the re-resolve, which takes clientsLock_ and then
        // bindingsLock_ again for each keyed subscription. Holding it here would block this thread
        // on itself.
        bindings_ = std::move(maps);
    }
    const std::size_t n = reresolveKeyedSubscriptions();
    spdlog::info(
        "[WebSocketServer] Binding registry: {} transform chain(s), {} script binding(s); {} live keyed "
        "subscription(s) re-resolved",
        chains, scripts, n);
}

std::size_t WebSocketServer::reresolveKeyedSubscriptions() {
    std::unique_lock lock(clientsLock_);
    std::size_t count = 0;
    for (auto& [key, client] : clients_) {
        // Authority is looked up at most once per client, and only if a keyed subscription has its
        // own chain. Left unasked it counts as false, which makes no difference without such a
        // chain.
        std::optional<bool> designer;
        for (auto& [id, sub] : client.subscriptions) {
            if (sub.bindingKey.empty()) continue;
            if (!sub.clientChain.empty() && !designer) designer = hasDesignerAuthority(client);
            const bool isDesigner = designer.value_or(false);
            auto [chain, found] = resolveSubscriptionChain(sub, isDesigner);
            // The new chain applies from the next value on. A run already in progress, or a value
            // waiting for one, keeps the chain it was given, and nothing is resent here.
            sub.chain = std::move(chain);
            ++count;
            if (found) continue;
            if (isDesigner && !sub.clientChain.empty()) {
                spdlog::debug(
                    "[WebSocketServer] Designer preview binding '{}' is not in the saved project; its own chain keeps "
                    "running.",
                    loggableText(sub.bindingKey));
            } else if (!client.warnedUnknownBinding) {
                client.warnedUnknownBinding = true;
                spdlog::warn(
                    "[WebSocketServer] Binding '{}' subscribed by '{}' is not in the reloaded project: its tag value is "
                    "sent without the registered transform chain until the client reloads. (logged once per "
                    "connection)",
                    loggableText(sub.bindingKey), userOf(client.authenticated, client.claims));
            }
        }
    }
    return count;
}

// ---- alarm folders ---------------------------------------------------------------------------

void WebSocketServer::handleAlarmSummarySubscribe(WsClient& client, const web::WebSocketConnectionPtr& connection,
                                                  const std::string& id, const std::string& path) {
    // Loaded once, so the checks and the final addSummary all work on the same feed.
    IAlarmFeed* feed = alarmFeed_.load();
    const auto refuse = [&](const std::string& detail) {
        connection->send(compactJson(subscriptionError("alarm summary refused for '" + path + "': " + detail,
                                                       "alarm_summary_refused", id, path)));
    };
    if (!alarms::parseAlarmFolderPath(path)) return refuse("malformed alarm folder");
    if (!feed) return refuse("alarm manager not available");
    if (lacksRuntimeAccess(client)) return refuse("forbidden");
    const ConnectionKey key = connection.get();
    // An id already in use, for a tag or a summary, is a replacement and skips the cap.
    if (!client.subscriptions.count(id) && !feed->containsSummary(key, id)) {
        std::uint64_t cap;
        {
            std::shared_lock lock(policyLock_);
            cap = maxSubscriptionsPerClient_;
        }
        // Tags and summaries share one limit here: with a cap of 5000, 4990 tags and 10 summaries
        // leave no room for a new id.
        if (client.subscriptions.size() + feed->countSummaries(key) >= cap) {
            spdlog::warn("[WebSocketServer] Refused alarm summary subscribe: client '{}' at cap ({}), id '{}' path '{}'.",
                         client.claims.username, cap, loggableText(id), loggableText(path));
            connection->send(
                compactJson(subscriptionError("Subscription limit reached", "subscription_limit_reached", id, path)));
            return;
        }
    }
    // A tag subscription under this id makes way for the summary, so that updates of two kinds do
    // not arrive under one id. Without one this does nothing.
    removeSubscription(client, key, id);
    std::weak_ptr<web::WebSocketConnection> weak = connection;
    // The feed keeps this callback, so it holds the connection weakly and skips one that is gone
    // or disconnected. sendLatest lets a newer summary replace an unsent older one of the same id.
    feed->addSummary(key, id, path, !client.authenticated, [weak, id](const std::string& text) {
        if (const auto c = weak.lock(); c && c->isConnected()) c->sendLatest(id, text);
    });
}

}  // namespace arvane::websocket
