/*
 * Turns a JSON project document into typed settings structs. loadProjectConfig reads the document
 * through a ConfigStore and records whether it was missing, unparseable or loaded; the
 * constructors and over wrap a document already in memory. The section readers start from a
 * default-constructed struct and overwrite the members that are present. Server settings skip
 * unusable values, while the other readers can throw a JSON type error on a member of the wrong
 * type. Secret fields go through resolveSecretField, which uses the resolver held at that moment
 * and adds to a shared list of unresolved fields, so the resolver has to be set before reading.
 */
#include "core/config/ProjectConfig.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "core/config/ConfigStore.h"
#include "core/config/SecretReference.h"

namespace arvane::core {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Gives a pointer into doc, valid only while doc lives unchanged. A section of the wrong type
// counts as absent, so "smtp": [] yields the defaults, whereas the strict reads below throw on a
// wrong type inside a section.
const json* section(const json& doc, const char* key) {
    if (!doc.is_object()) return nullptr;
    const auto it = doc.find(key);
    return it != doc.end() && it->is_object() ? &*it : nullptr;
}

// Strict member reads: present with the wrong type throws the library's error.
std::string readString(const json& obj, const char* key, const std::string& fallback) {
    // The fallback covers an absent key only. An explicit null is present and not a string, so it
    // throws too.
    const auto it = obj.find(key);
    return it == obj.end() ? fallback : it->get<std::string>();
}

bool readBool(const json& obj, const char* key, bool fallback) {
    const auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    if (!it->is_boolean()) {
        throw json::type_error::create(302, std::string("type must be boolean, but is ") + it->type_name(),
                                       &*it);
    }
    return it->get<bool>();
}

// Booleans and fractions are accepted: true gives 1, 2.9 gives 2 and -2.9 gives -2, since trunc
// drops the fraction towards zero. Strings such as "587" and null throw.
std::int32_t readInt(const json& obj, const char* key, std::int32_t fallback) {
    const auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    if (!it->is_number()) {
        throw json::type_error::create(302, std::string("type must be number, but is ") + it->type_name(),
                                       &*it);
    }
    if (it->is_number_float()) return static_cast<std::int32_t>(std::trunc(it->get<double>()));
    return it->get<std::int32_t>();
}

// serverSettings: the first usable value of `kordo` then `gateway`.
template <class Pred>
const json* firstUsable(const json* kordo, const json* gateway, const char* key, Pred usable) {
    // Precedence is settled per key, not per section. A null or unusable value falls through: with
    // kordo.port "80" and gateway.port 9000 the result is 9000.
    for (const json* s : {kordo, gateway}) {
        if (s == nullptr) continue;
        const auto it = s->find(key);
        if (it != s->end() && !it->is_null() && usable(*it)) return &*it;
    }
    return nullptr;
}

bool isIntLike(const json& v) { return v.is_number() || v.is_boolean(); }

std::int64_t intLike(const json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_float()) return static_cast<std::int64_t>(std::trunc(v.get<double>()));
    if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
    return v.get<std::int64_t>();
}

}  // namespace

namespace {

// One empty object is shared by the configs that have no document, so document_ can be
// dereferenced without a null test. Its constness keeps one config from altering it for another.
const std::shared_ptr<const json>& emptyDocument() {
    static const std::shared_ptr<const json> empty = std::make_shared<const json>(json::object());
    return empty;
}

}  // namespace

ProjectConfig::ProjectConfig() : document_(emptyDocument()) {}

ProjectConfig::ProjectConfig(json document, fs::path path)
    : status_(ProjectConfigStatus::Loaded),
      document_(std::make_shared<const json>(std::move(document))),
      path_(std::move(path)) {}

// A null pointer is replaced by the empty object to keep document_ non-null, yet the status is
// Loaded either way.
ProjectConfig::ProjectConfig(std::shared_ptr<const json> document, fs::path path)
    : status_(ProjectConfigStatus::Loaded),
      document_(document ? std::move(document) : emptyDocument()),
      path_(std::move(path)) {}

// The aliasing constructor pairs an empty owner with the address of document, which gives a
// non-null pointer that frees nothing. A temporary passed here would leave the view dangling once
// the full expression ends.
ProjectConfig ProjectConfig::over(const json& document) {
    // Owns nothing: the caller's document outlives the view.
    return ProjectConfig(std::shared_ptr<const json>(std::shared_ptr<const json>(), &document), {});
}

ProjectConfig loadProjectConfig(ConfigStore& store, const fs::path& path) {
    ProjectConfig config;
    config.path_ = path;
    std::error_code ec;
    // The error_code overload keeps a failed check from throwing. Such a failure is reported as
    // Missing, just like a file that is not there.
    if (!fs::exists(path, ec) || ec) return config;
    try {
        config.document_ = std::make_shared<const json>(store.load(path));
        // Set only after load has returned, so a throw cannot leave Loaded behind. Read and parse
        // failures alike end as Unparseable with the empty document.
        config.status_ = ProjectConfigStatus::Loaded;
    } catch (const std::exception& e) {
        config.status_ = ProjectConfigStatus::Unparseable;
        config.errorText_ = e.what();
        config.document_ = emptyDocument();
    }
    return config;
}

ServerSettings ProjectConfig::serverSettings() const {
    ServerSettings s;
    const json* kordo = section(*document_, "kordo");
    const json* gateway = section(*document_, "gateway");
    if (kordo == nullptr && gateway == nullptr) return s;
    const auto isStr = [](const json& v) { return v.is_string(); };
    const auto isBool = [](const json& v) { return v.is_boolean(); };
    const auto any = [](const json&) { return true; };
    // A port outside 0..65535 is unusable, never folded into range: 70000
    // must not open 4464. Start-up refuses such a value (settingErrors).
    const auto isPort = [](const json& v) {
        if (!isIntLike(v)) return false;
        // Floats are checked before the cast, because converting a double outside the integer's
        // range is undefined; NaN fails both comparisons. Truncation decides the edges: -0.5
        // becomes 0 and 65535.9 becomes 65535, both accepted, while 65536.0 is refused.
        if (v.is_number_float() && !(v.get<double>() > -1.0 && v.get<double>() < 65536.0)) return false;
        if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= 65535u;
        const std::int64_t n = intLike(v);
        return n >= 0 && n <= 65535;
    };
    // Leaves out at its default when neither section holds a usable value; the three helpers below
    // work the same way.
    auto port = [&](const char* key, std::uint16_t& out) {
        if (const json* v = firstUsable(kordo, gateway, key, isPort)) out = static_cast<std::uint16_t>(intLike(*v));
    };
    auto str = [&](const char* key, std::string& out) {
        if (const json* v = firstUsable(kordo, gateway, key, isStr)) out = v->get<std::string>();
    };
    auto boolean = [&](const char* key, bool& out) {
        if (const json* v = firstUsable(kordo, gateway, key, isBool)) out = v->get<bool>();
    };
    auto int32 = [&](const char* key, std::int32_t& out) {
        if (const json* v = firstUsable(kordo, gateway, key, isIntLike)) {
            out = static_cast<std::int32_t>(intLike(*v));
        }
    };
    port("port", s.port);
    port("httpsPort", s.httpsPort);
    str("tlsCertPath", s.tlsCertPath);
    str("tlsKeyPath", s.tlsKeyPath);
    boolean("tlsDisable", s.tlsDisable);
    boolean("httpDisable", s.httpDisable);
    str("bindAddress", s.bindAddress);
    boolean("devMode", s.devMode);
    str("devOrigin", s.devOrigin);
    // Copied as raw JSON with no type check. A non-null value of kordo wins even when it is an
    // empty array or false.
    if (const json* v = firstUsable(kordo, gateway, "allowedOrigins", any)) s.allowedOrigins = *v;
    if (const json* v = firstUsable(kordo, gateway, "originCheck", any)) s.originCheck = *v;
    str("webDistPath", s.webDistPath);
    // Booleans are not taken here, unlike in the integer settings, and fractions are kept, so 0.5
    // stays 0.5.
    if (const json* v = firstUsable(kordo, gateway, "maxTagWritesPerSec",
                                    [](const json& x) { return x.is_number(); })) {
        s.maxTagWritesPerSec = v->get<double>();
    }
    int32("maxSubscriptionsPerClient", s.maxSubscriptionsPerClient);
    int32("tokenLifetimeMinutes", s.tokenLifetimeMinutes);
    int32("refreshChainLifetimeHours", s.refreshChainLifetimeHours);
    return s;
}

ScriptingSettings ProjectConfig::scriptingSettings() const {
    ScriptingSettings s;
    const json* sec = section(*document_, "scripting");
    if (sec == nullptr) return s;
    s.sandbox = readBool(*sec, "sandbox", s.sandbox);
    s.allowRawNonQuery = readBool(*sec, "allowRawNonQuery", s.allowRawNonQuery);
    s.legacyImports = readBool(*sec, "legacyImports", s.legacyImports);
    // The fallback passed in is the struct's own default. An out-of-range value is replaced by it,
    // not clamped: hostProcesses 40 exceeds 32 and gives 6, while 32 itself is kept. A wrong type
    // throws from readInt before the range is looked at.
    const auto bounded = [&](const char* key, std::int32_t fallback, std::int32_t low, std::int32_t high) {
        const std::int32_t value = readInt(*sec, key, fallback);
        if (value >= low && value <= high) return value;
        spdlog::warn("[ProjectConfig] scripting.{} = {} is outside {}..{}; using {}", key, value, low, high, fallback);
        return fallback;
    };
    s.hostProcesses = bounded("hostProcesses", s.hostProcesses, ScriptingSettings::kMinHostProcesses,
                              ScriptingSettings::kMaxHostProcesses);
    s.hostMemoryMb = bounded("hostMemoryMb", s.hostMemoryMb, ScriptingSettings::kMinHostMemoryMb,
                             ScriptingSettings::kMaxHostMemoryMb);
    return s;
}

// Not const, like the other readers with a secret field, because resolving may add to
// unresolvedSecretFields_.
SmsSettings ProjectConfig::smsSettings() {
    SmsSettings s;
    const json* sec = section(*document_, "sms");
    if (sec == nullptr) return s;
    s.accountSid = readString(*sec, "accountSid", s.accountSid);
    s.authToken = resolveSecretField(*sec, "authToken", "sms.authToken");
    s.fromNumber = readString(*sec, "fromNumber", s.fromNumber);
    return s;
}

std::vector<ProjectUser> ProjectConfig::users() const {
    std::vector<ProjectUser> out;
    if (!document_->is_object()) return out;
    const auto it = document_->find("users");
    if (it == document_->end() || !it->is_array()) return out;
    for (const auto& e : *it) {
        // value() throws for an entry that is not an object and for a member of the wrong type, so
        // one such entry fails the whole read.
        ProjectUser u;
        u.username = e.value("username", u.username);
        u.passwordHash = e.value("passwordHash", u.passwordHash);
        u.role = e.value("role", u.role);
        // An entry without a name or hash is left out silently. Repeated usernames are all kept,
        // in document order.
        if (!u.username.empty() && !u.passwordHash.empty()) out.push_back(std::move(u));
    }
    return out;
}

SmtpSettings ProjectConfig::smtpSettings() {
    SmtpSettings s;
    const json* sec = section(*document_, "smtp");
    if (sec == nullptr) return s;
    s.host = readString(*sec, "host", s.host);
    s.port = readInt(*sec, "port", s.port);
    s.username = readString(*sec, "username", s.username);
    s.password = resolveSecretField(*sec, "password", "smtp.password");
    s.fromAddress = readString(*sec, "fromAddress", s.fromAddress);
    s.useTls = readBool(*sec, "useTls", s.useTls);
    return s;
}

HistorianSettings ProjectConfig::historianSettings() {
    HistorianSettings s;
    const json* sec = section(*document_, "historian");
    if (sec == nullptr) return s;
    s.flushIntervalMs = readInt(*sec, "flushIntervalMs", s.flushIntervalMs);
    s.retentionDays = readInt(*sec, "retentionDays", s.retentionDays);
    const auto conns = sec->find("connections");
    // An array wins even when it is empty: the flat form below is then ignored and no connection
    // results.
    if (conns != sec->end() && conns->is_array()) {
        for (const auto& e : *conns) {
            if (!e.is_object()) {
                throw json::type_error::create(306, std::string("cannot use value() with ") + e.type_name(),
                                               &e);
            }
            HistorianConnectionSettings c;
            c.name = readString(e, "name", "");
            c.backend = readString(e, "backend", c.backend);
            c.host = readString(e, "host", c.host);
            c.port = readInt(e, "port", c.port);
            c.database = readString(e, "database", c.database);
            c.username = readString(e, "username", c.username);
            // The label contains the name, so name has to be read first; for plant it is
            // historian.connections[plant].password. Connections that share a name share a label
            // and appear once in the unresolved list.
            c.password = resolveSecretField(e, "password", "historian.connections[" + c.name + "].password");
            c.dbPath = readString(e, "dbPath", c.name.empty() ? "arvane_history.db" : c.name + "_history.db");
            c.tls = readString(e, "tls", c.tls);
            c.tlsCaPath = readString(e, "tlsCaPath", c.tlsCaPath);
            s.connections.push_back(std::move(c));
        }
    } else if (sec->contains("backend")) {
        // Reached when connections is absent or not an array and a backend key exists. The TLS
        // members and the database file name are not configurable in this form and keep fixed
        // values.
        HistorianConnectionSettings c;
        c.name = "default";
        c.backend = readString(*sec, "backend", c.backend);
        c.host = readString(*sec, "dbHost", c.host);
        c.port = readInt(*sec, "dbPort", c.port);
        c.database = readString(*sec, "dbName", c.database);
        c.username = readString(*sec, "dbUser", c.username);
        c.password = resolveSecretField(*sec, "dbPassword", "historian.dbPassword");
        c.dbPath = "arvane_history.db";
        s.connections.push_back(std::move(c));
        s.singleConnectionForm = true;
    }
    return s;
}

SsoSettings ProjectConfig::ssoSettings() {
    SsoSettings s;
    const json* sec = section(*document_, "sso");
    if (sec == nullptr) return s;
    s.enabled = readBool(*sec, "enabled", s.enabled);
    s.displayName = readString(*sec, "displayName", s.displayName);
    s.issuer = readString(*sec, "issuer", s.issuer);
    s.clientId = readString(*sec, "clientId", s.clientId);
    s.clientSecret = resolveSecretField(*sec, "clientSecret", "sso.clientSecret");
    s.publicBaseUrl = readString(*sec, "publicBaseUrl", s.publicBaseUrl);
    s.usernameClaim = readString(*sec, "usernameClaim", s.usernameClaim);
    s.groupsClaim = readString(*sec, "groupsClaim", s.groupsClaim);
    s.defaultRole = readString(*sec, "defaultRole", s.defaultRole);
    s.loginPresentation = readString(*sec, "loginPresentation", s.loginPresentation);
    s.idpCaCertPath = readString(*sec, "idpCaCertPath", s.idpCaCertPath);
    // Configured scopes replace the defaults instead of adding to them. Non-string entries are
    // skipped, and if nothing is left the defaults stay.
    if (const auto scopes = sec->find("scopes"); scopes != sec->end() && scopes->is_array()) {
        std::vector<std::string> collected;
        for (const auto& v : *scopes) {
            if (v.is_string()) collected.push_back(v.get<std::string>());
        }
        if (!collected.empty()) s.scopes = std::move(collected);
    }
    if (const auto maps = sec->find("roleMappings"); maps != sec->end() && maps->is_array()) {
        for (const auto& m : *maps) {
            if (!m.is_object()) continue;
            // A missing or empty group or role only drops this mapping, but one present with
            // another type makes readString throw.
            SsoRoleMapping r{readString(m, "group", ""), readString(m, "role", "")};
            if (!r.group.empty() && !r.role.empty()) s.roleMappings.push_back(std::move(r));
        }
    }
    return s;
}

// key finds the field in sec, while label is the name it gets in the unresolved list. An absent
// field yields an empty string without a warning.
std::string ProjectConfig::resolveSecretField(const json& sec, std::string_view key, std::string_view label) {
    if (!sec.is_object()) return {};
    const auto it = sec.find(std::string(key));
    if (it == sec.end()) return {};
    auto resolved = resolveSecretRef(*it, resolver_, label);
    // The warning is logged on every read, but only a reference goes on the list; a warning about
    // a plain value is logged and no more.
    if (!resolved.warning.empty()) {
        // Each field is listed once, however often it is read.
        if (resolved.isReference &&
            std::find(unresolvedSecretFields_.begin(), unresolvedSecretFields_.end(), label) ==
                unresolvedSecretFields_.end()) {
            unresolvedSecretFields_.emplace_back(label);
        }
        spdlog::warn("[ProjectConfig] {}", resolved.warning);
    }
    return resolved.value;
}

void ProjectConfig::collectWarnings() {
    // Cleared first so that fields resolved since the last call drop off. The readers run only for
    // their effect on the list, and a type error in one ends the pass with the list partly filled.
    unresolvedSecretFields_.clear();
    (void)smtpSettings();
    (void)smsSettings();
    (void)ssoSettings();
    (void)historianSettings();
}

// Returns field labels such as smtp.password, not the warning texts, in the order in which
// collectWarnings runs the readers.
std::vector<std::string> ProjectConfig::secretWarnings() {
    collectWarnings();
    return unresolvedSecretFields_;
}

}  // namespace arvane::core
