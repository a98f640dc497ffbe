#pragma once
// The security checklist: the gateway's security settings beside a hardened
// baseline, nine rows and a profile label ("hardened", "custom", "open").
// Pure over the document and a copy of the running state; throws only the
// JSON library's type errors for mistyped texts it must read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "settings/OpcUaServerSettings.h"

namespace arvane::settings {

struct LastChainVerification {
    bool ok = false;
    std::int64_t verifiedAtMs = 0;
    std::uint64_t recordsChecked = 0;
    bool present = false;
};

// What runs now, where it can differ from the saved document.
struct SecurityRuntimeState {
    bool httpsListenerBound = false;
    LastChainVerification lastVerification;
    // The settings the OPC UA server runs on when a live apply could not start
    // it with the saved ones and it went back to the previous settings; none
    // while it runs on the saved settings (or no server runs).
    std::optional<OpcUaServerSettings> opcuaServerFallback;
};

struct ChecklistRow {
    ChecklistRow(std::string id, std::string label, std::string page)
        : id(std::move(id)), label(std::move(label)), page(std::move(page)) {}
    std::string id;
    std::string label;
    bool meets = false;
    bool applicable = true;
    // Meeting says nothing about an administrator's work (defaults, or not applicable).
    bool neutral = false;
    std::string current;
    std::string hardened;
    std::string note;
    std::string blocked;
    std::string page;
};

struct SecurityChecklist {
    std::vector<ChecklistRow> rows;
    std::string profile;
};

SecurityChecklist buildSecurityChecklist(const nlohmann::json& document, const SecurityRuntimeState& state);
nlohmann::json securityChecklistJson(const SecurityChecklist& checklist, const LastChainVerification& last);
// {"lastVerifiedAt", "ok", "recordsChecked"}: nulls until a verification is recorded.
nlohmann::json lastVerificationJson(const LastChainVerification& last);

}  // namespace arvane::settings
