#include "video/RelaySection.h"

#include "core/config/SecretReference.h"

namespace arvane::video {

using nlohmann::json;

namespace {

const json* iceServersOf(const json& section) {
    if (!section.is_object()) return nullptr;
    const auto it = section.find("iceServers");
    return it != section.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

std::string iceCredentialSecretName(std::size_t index) {
    return "camera-relay-ice-" + std::to_string(index) + "-credential";
}

RelaySaveResult saveRelaySection(const json& existing, const json& incoming, const core::ISecretStore* store) {
    RelaySaveResult result;
    auto fail = [&result](std::string text) {
        result.section = nullptr;
        result.error = std::move(text);
        result.secretChanges.clear();
        return result;
    };
    if (!incoming.is_object()) return fail("relay must be an object");
    result.section = incoming;
    const json* before = iceServersOf(existing);
    std::size_t kept = 0;
    if (const auto servers = incoming.find("iceServers"); servers != incoming.end()) {
        if (!servers->is_array()) return fail("relay.iceServers must be an array");
        if (servers->size() > kMaxIceServers) return fail("relay.iceServers holds more than 16 servers");
        json saved = json::array();
        for (std::size_t i = 0; i < servers->size(); ++i) {
            const json& server = (*servers)[i];
            if (!server.is_object()) return fail("each relay ICE server must be an object");
            json copy = server;
            const std::string name = iceCredentialSecretName(i);
            const json prior = before != nullptr && i < before->size() && (*before)[i].is_object()
                                   ? (*before)[i].value("credential", json(nullptr))
                                   : json(nullptr);
            const auto referenced = core::secretReferenceName(prior);
            const auto sent = server.find("credential");
            if (sent == server.end() || (sent->is_string() && sent->get_ref<const std::string&>() == core::kCredentialMask)) {
                if (referenced)
                    copy["credential"] = prior;
                else
                    copy.erase("credential");
            } else if (!sent->is_string()) {
                return fail("relay ICE server credential must be a string");
            } else if (sent->get_ref<const std::string&>().empty()) {
                copy.erase("credential");
                if (referenced) result.secretChanges.push_back({*referenced, std::nullopt});
            } else {
                if (store == nullptr) return fail("the secret store is unavailable; cannot save a TURN credential");
                const std::string target = referenced ? *referenced : name;
                result.secretChanges.push_back({target, sent->get<std::string>()});
                copy["credential"] = core::makeSecretReference(target);
            }
            saved.push_back(std::move(copy));
        }
        result.section["iceServers"] = std::move(saved);
        kept = servers->size();
    }
    // Credentials of servers that are gone.
    if (before != nullptr && store != nullptr) {
        for (std::size_t i = kept; i < before->size(); ++i) {
            if (!(*before)[i].is_object()) continue;
            if (const auto name = core::secretReferenceName((*before)[i].value("credential", json(nullptr))))
                result.secretChanges.push_back({*name, std::nullopt});
        }
    }
    return result;
}

json maskedRelaySection(const json& section) {
    json out = section.is_object() ? section : json::object();
    if (auto it = out.find("iceServers"); it != out.end() && it->is_array())
        for (auto& server : *it)
            if (server.is_object() && server.contains("credential"))
                server["credential"] = core::isSecretReference(server["credential"]) ? std::string(core::kCredentialMask)
                                                                                     : std::string();
    return out;
}

}  // namespace arvane::video
