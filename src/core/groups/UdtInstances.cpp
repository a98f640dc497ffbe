/*
 * Turns UDT instances into live tags and takes them down again. materialize copies the type's
 * definition and passes it to materializeMembers, which walks nested types, registers the member
 * tags and notes their owner in memberIndex_; dematerialize finds them again through that index.
 * Creating, deleting, renaming and overriding edit instances_ under lock_, release it, adjust the
 * tags and then patch "udtInstances" in the saved document. lock_ must be free when materialize or
 * dematerialize is called, since both take it. Without a tag manager no tags or document entries
 * are written.
 */
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <regex>

#include "core/groups/UdtManager.h"
#include "core/tags/TagManager.h"
#include "core/tags/TagPath.h"

namespace arvane::core {

using nlohmann::json;

namespace {

TimePoint systemNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t roundToInt64(double value) {
    const double r = std::round(value);  // halves away from zero
    if (std::isnan(r)) return 0;
    if (r <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) return std::numeric_limits<std::int64_t>::min();
    if (r >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(r);
}

// Wraps instead of clamping: 4294967301 becomes 5, and 3000000000 becomes -1294967296.
std::int32_t low32(std::int64_t value) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); }

// Unsigned JSON numbers are read as unsigned and then converted, so a value above the int64
// maximum wraps: 18446744073709551615 becomes -1.
std::int64_t integerOf(const json& v) {
    if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
    return v.get<std::int64_t>();
}

// Makes a member name match literally, so the dot in "a.b" does not match an arbitrary character.
// Letters, digits and the underscore stay bare, because a backslash before a letter or digit can
// have a meaning of its own, as in \d.
std::string escapeForRegex(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

// Stays the same through the whole recursion for one instance. ownerPath keeps the spelling of the
// instance record because dematerialize compares it exactly, while ownerFull is the base from
// which override keys are cut.
struct UdtManager::MemberContext {
    std::string ownerPath;  // verbatim
    std::string ownerType;
    std::string ownerFull;  // canonical
    std::string provider;
    json overrides;
};

TagValue UdtManager::defaultToTagValue(const std::string& type, const json& value, bool& mismatch) {
    mismatch = false;
    const bool number = value.is_number();
    const bool integer = value.is_number_integer();  // signed or unsigned
    if (type == "bool" || type == "int32" || type == "int64" || type == "float" || type == "double" ||
        type == "string") {
        if (value.is_null()) {
            if (type == "bool") return TagValue{false};
            if (type == "int32") return TagValue{std::int32_t{0}};
            if (type == "int64") return TagValue{std::int64_t{0}};
            if (type == "float") return TagValue{0.0F};
            if (type == "double") return TagValue{0.0};
            return TagValue{std::string()};
        }
        if (type == "bool") {
            if (value.is_boolean()) return TagValue{value.get<bool>()};
            if (number) return TagValue{!(value.get<double>() == 0.0)};  // NaN counts as true
        } else if (type == "int32" || type == "int64") {
            std::optional<std::int64_t> whole;
            // Integers are taken directly, before the floating-point branch, because a double
            // cannot hold each integer beyond 2^53 exactly.
            if (integer) whole = integerOf(value);
            else if (value.is_boolean()) whole = value.get<bool>() ? 1 : 0;
            else if (number) whole = roundToInt64(value.get<double>());
            if (whole) return type == "int32" ? TagValue{low32(*whole)} : TagValue{*whole};
        } else if (type == "float" || type == "double") {
            std::optional<double> real;
            if (value.is_boolean()) real = value.get<bool>() ? 1.0 : 0.0;
            else if (number) real = value.get<double>();
            if (real) return type == "float" ? TagValue{static_cast<float>(*real)} : TagValue{*real};
        } else {
            if (value.is_string()) return TagValue{value.get<std::string>()};
            // Booleans and numbers become their JSON text, so 5 gives "5" and true gives "true".
            // An array or object is a mismatch.
            if (value.is_boolean() || number) return TagValue{value.dump()};
        }
        mismatch = true;
        bool ignored = false;
        // Passing null reaches the zero values at the top, so this recursion is one level deep.
        // The separate flag keeps the inner call from clearing mismatch.
        return defaultToTagValue(type, json(), ignored);
    }
    // For a type name outside the six above, the JSON value alone picks the tag type and mismatch
    // stays false. Null, arrays and objects end as false.
    if (value.is_boolean()) return TagValue{value.get<bool>()};
    if (integer) return TagValue{low32(integerOf(value))};
    if (number) return TagValue{value.get<double>()};
    if (value.is_string()) return TagValue{value.get<std::string>()};
    return TagValue{false};
}

// Replaces bare member names with full tag references. With the prefix "[P]Line1" and a member
// Speed, "Speed * 2" becomes "{[P]Line1/Speed} * 2", while "SpeedMax" is left alone because of the
// word boundaries. Names of udt and expression members are not replaced.
std::string UdtManager::rewriteMemberReferences(const std::string& expression, const std::string& prefix,
                                                const std::vector<UdtMemberDef>& members) {
    std::string text = expression;
    for (const auto& member : members) {
        if (member.type == "udt" || member.type == "expression" || member.name.empty()) continue;
        const std::regex word("\\b" + escapeForRegex(member.name) + "\\b");
        const std::string replacement = "{" + prefix + "/" + member.name + "}";
        std::string out;
        auto last = text.cbegin();
        // The result is pieced together by hand so that the replacement goes in literally;
        // std::regex_replace would give a "$" in a path a special meaning. The iterators point
        // into text, so text is overwritten only after the last piece has been copied.
        for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it) {
            out.append(last, text.cbegin() + it->position());
            out += replacement;
            last = text.cbegin() + it->position() + it->length();
        }
        out.append(last, text.cend());
        text = std::move(out);
    }
    return text;
}

// Without a tag manager there are no providers to compare with, so any path passes. error is
// written only on refusal.
bool UdtManager::checkInstanceProvider(const std::string& path, std::string& error) const {
    if (tagManager_ == nullptr) return true;
    const std::string provider = providerOfPath(path);
    if (provider == "SYSTEM") {
        error = "Provider [SYSTEM] is read-only; a UDT instance cannot be created in it";
        return false;
    }
    const auto names = tagManager_->providerNames();
    if (std::find(names.begin(), names.end(), provider) != names.end()) return true;
    error = "Unknown provider [" + provider + "] in instance path '" + path + "'";
    return false;
}

// Returns false only when the tag could not be registered, and the caller then leaves the member
// out of memberIndex_. Units that cannot be set cost a warning, but the tag stays and counts as
// created.
bool UdtManager::registerMemberTag(const std::string& fullPath, const std::string& provider,
                                   const std::string& innerPath, const TagValue& initial, TagQuality quality,
                                   const std::string& units) {
    try {
        tagManager_->registerTagInProvider(provider, innerPath, TagSample{initial, quality, systemNowNs()}, false, "",
                                           0);
    } catch (const std::exception& e) {
        spdlog::error("[UdtManager] Cannot create member '{}' in provider [{}]: {}", fullPath, provider, e.what());
        return false;
    }
    if (!units.empty() && !tagManager_->setTagProperty(fullPath, "EngUnit", TagValue{units})) {
        spdlog::warn("[UdtManager] Could not set the units '{}' on member '{}'.", units, fullPath);
    }
    return true;
}

void UdtManager::materialize(const UdtInstance& instance) {
    std::optional<UdtDefinition> definition;
    {
        // The definition is copied so that the lock can go before the members are built;
        // materializeMembers locks again for each index entry.
        std::shared_lock guard(lock_);
        if (const auto it = definitions_.find(instance.udtType); it != definitions_.end()) definition = it->second;
    }
    if (!definition) {
        spdlog::error("[UdtManager] Cannot materialize instance '{}': unknown type '{}'.", instance.path,
                      instance.udtType);
        return;
    }
    if (tagManager_ != nullptr) {
        const MemberContext context{instance.path, instance.udtType, canonicalPathOf(instance.path),
                                    providerOfPath(instance.path), instance.overrides};
        // The chain starts with the instance's own type, so a member that leads back to it is
        // caught at any depth.
        std::vector<std::string> chain{instance.udtType};
        materializeMembers(context.ownerFull, *definition, context, chain);
    }
    spdlog::info("[UdtManager] Materialized instance '{}' ({}).", instance.path, instance.udtType);
}

// Builds one level of members below prefix and calls itself for nested types. A member that fails
// is logged and skipped, and the rest are still created.
void UdtManager::materializeMembers(const std::string& prefix, const UdtDefinition& definition,
                                    const MemberContext& context, std::vector<std::string>& chain) {
    std::vector<std::string> pending;
    const auto addIndex = [&](const std::string& key) {
        std::unique_lock guard(lock_);
        memberIndex_.insert_or_assign(key, UdtMemberOwner{context.ownerPath, context.ownerType});
    };
    for (const auto& member : definition.members) {
        const std::string memberPath = prefix + "/" + member.name;
        // Override keys are paths relative to the instance: for the owner "[P]Line1" the member
        // "[P]Line1/Pump/Speed" is looked up as "Pump/Speed".
        const std::string relative = memberPath.size() > context.ownerFull.size() + 1
                                         ? memberPath.substr(context.ownerFull.size() + 1)
                                         : member.name;
        const std::string inner = relativePathOf(memberPath);
        if (member.type == "udt") {
            // Only a type nested inside itself is refused. Two sibling members of the same type
            // are fine, because the chain entry is popped after each one.
            if (std::find(chain.begin(), chain.end(), member.udtRef) != chain.end()) {
                spdlog::error("[UdtManager] UDT member '{}' refers back to '{}', which it is already inside \xE2\x80\x94 "
                              "skipped.",
                              memberPath, member.udtRef);
                continue;
            }
            std::optional<UdtDefinition> nested;
            {
                std::shared_lock guard(lock_);
                if (const auto it = definitions_.find(member.udtRef); it != definitions_.end()) nested = it->second;
            }
            if (!nested) {
                spdlog::warn("[UdtManager] UDT member '{}' references unknown type '{}'.", member.name, member.udtRef);
                continue;
            }
            chain.push_back(member.udtRef);
            materializeMembers(memberPath, *nested, context, chain);
            chain.pop_back();
            // This key stands for the folder of the nested type, not for a tag, yet it is owned by
            // the instance like the others.
            addIndex(memberPath);
        } else if (member.type == "expression") {
            const std::string rewritten = rewriteMemberReferences(member.expression, prefix, definition.members);
            // The tag starts at 0.0 with Bad quality, so the placeholder is not taken for a
            // computed result before the first evaluation.
            if (!registerMemberTag(memberPath, context.provider, inner, TagValue{0.0}, TagQuality::Bad, member.units)) {
                continue;
            }
            if (expressions_ != nullptr) expressions_->registerExpression(memberPath, rewritten);
            pending.push_back(memberPath);
            addIndex(memberPath);
        } else {
            json value = member.defaultValue;
            // Only an entry that is an object with a "default" key replaces the definition's
            // default; other keys in it have no effect here. An override of null counts too and
            // leads to the type's zero.
            if (context.overrides.is_object()) {
                const auto it = context.overrides.find(relative);
                if (it != context.overrides.end() && it->is_object() && it->contains("default")) value = (*it)["default"];
            }
            bool mismatch = false;
            const TagValue initial = defaultToTagValue(member.type, value, mismatch);
            if (mismatch) {
                spdlog::warn("[UdtManager] Member '{}' is declared {} but its default {} is not; it starts at the "
                             "type's zero.",
                             memberPath, member.type, value.dump());
            }
            if (!registerMemberTag(memberPath, context.provider, inner, initial, TagQuality::Good, member.units)) {
                continue;
            }
            addIndex(memberPath);
        }
    }
    // Evaluation waits until this level's members have been registered, because an expression may
    // use a member that is listed after it. Nested levels have already evaluated theirs by then.
    if (expressions_ != nullptr) {
        for (const auto& path : pending) expressions_->evaluateInitial(path);
    }
}

// Matches on the exact path text stored by addIndex. The entries are taken out under the lock, and
// the slower calls to the expression engine and tag manager follow without it.
void UdtManager::dematerialize(const std::string& instancePath) {
    std::vector<std::string> keys;
    {
        std::unique_lock guard(lock_);
        for (auto it = memberIndex_.begin(); it != memberIndex_.end();) {
            if (it->second.instancePath == instancePath) {
                keys.push_back(it->first);
                it = memberIndex_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Gives a repeatable order in which a folder key comes before the keys beneath it.
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys) {
        // The expression is unregistered before its tag goes, so the engine is not left with an
        // expression for a removed tag.
        if (expressions_ != nullptr) expressions_->unregisterExpression(key);
        if (tagManager_ != nullptr) tagManager_->removeTag(key);  // a folder key removes nothing
    }
    spdlog::info("[UdtManager] Dematerialized {} tag(s) for instance '{}'.", keys.size(), instancePath);
}

bool UdtManager::createInstance(const std::string& path, const std::string& udtType, std::string& error) {
    std::string providerError;
    // Checked before taking the lock but reported last, so an unknown type or a duplicate path
    // takes precedence. That is why its message waits in providerError.
    const bool providerOk = checkInstanceProvider(path, providerError);
    const UdtInstance record{path, udtType, json::object()};
    {
        // The checks and the append form one step, so two creations cannot both pass.
        std::unique_lock guard(lock_);
        if (definitions_.count(udtType) == 0) {
            error = "Unknown UDT type '" + udtType + "'";
            return false;
        }
        if (std::any_of(instances_.begin(), instances_.end(), [&](const auto& i) { return i.path == path; })) {
            error = "Instance at '" + path + "' already exists";
            return false;
        }
        if (!providerOk) {
            error = providerError;
            return false;
        }
        instances_.push_back(record);
    }
    if (tagManager_ != nullptr) {
        materialize(record);
        writeBack([&](json& document) {
            json& list = document["udtInstances"];
            if (!list.is_array()) list = json::array();
            list.push_back(json{{"path", path}, {"udtType", udtType}, {"overrides", json::object()}});
        });
    }
    spdlog::info("[UdtManager] Instance '{}' ({}) created.", path, udtType);
    return true;
}

bool UdtManager::deleteInstance(const std::string& path, std::string& error) {
    {
        std::unique_lock guard(lock_);
        const auto it = std::find_if(instances_.begin(), instances_.end(), [&](const auto& i) { return i.path == path; });
        if (it == instances_.end()) {
            error = "Instance '" + path + "' not found";
            return false;
        }
        // The record goes first, so a later syncInstancesOfType no longer finds the instance and
        // cannot build its tags again.
        instances_.erase(it);
    }
    dematerialize(path);
    if (tagManager_ != nullptr) {
        writeBack([&](json& document) {
            const auto list = document.find("udtInstances");
            if (list == document.end() || !list->is_array()) return;
            json kept = json::array();
            for (auto& element : *list) {
                if (element.value("path", std::string()) != path) kept.push_back(std::move(element));
            }
            *list = std::move(kept);
        });
    }
    spdlog::info("[UdtManager] Instance '{}' deleted.", path);
    return true;
}

bool UdtManager::renameInstance(const std::string& oldPath, const std::string& newPath, std::string& error) {
    // An unchanged path is refused here; otherwise the search below would find the instance itself
    // and report the path as taken.
    if (newPath.empty() || newPath == oldPath) {
        error = "Invalid new instance path";
        return false;
    }
    if (!checkInstanceProvider(newPath, error)) return false;
    UdtInstance moved;
    {
        std::unique_lock guard(lock_);
        const auto it =
            std::find_if(instances_.begin(), instances_.end(), [&](const auto& i) { return i.path == oldPath; });
        if (it == instances_.end()) {
            error = "Instance '" + oldPath + "' not found";
            return false;
        }
        if (std::any_of(instances_.begin(), instances_.end(), [&](const auto& i) { return i.path == newPath; })) {
            error = "Instance at '" + newPath + "' already exists";
            return false;
        }
        // Only the path changes, so the type and overrides move along with the copy that is
        // materialized afterwards.
        it->path = newPath;
        moved = *it;
    }
    // memberIndex_ still lists the tags under the old path, so they must be removed by that path
    // before the new ones are registered.
    dematerialize(oldPath);
    if (tagManager_ != nullptr) {
        materialize(moved);
        writeBack([&](json& document) {
            const auto list = document.find("udtInstances");
            if (list == document.end() || !list->is_array()) return;
            for (auto& element : *list) {
                // Only the path field is touched, which keeps the saved type and overrides.
                if (element.value("path", std::string()) == oldPath) element["path"] = newPath;
            }
        });
    }
    spdlog::info("[UdtManager] Instance '{}' renamed to '{}'.", oldPath, newPath);
    return true;
}

// Replaces the instance's overrides as a whole; keys missing from the new object are not kept from
// the old one. The member tags are removed and registered again, so plain members restart at their
// defaults.
bool UdtManager::updateOverrides(const std::string& path, const json& overrides, std::string& error) {
    {
        std::unique_lock guard(lock_);
        const auto it = std::find_if(instances_.begin(), instances_.end(), [&](const auto& i) { return i.path == path; });
        if (it == instances_.end()) {
            error = "Instance '" + path + "' not found";
            return false;
        }
        it->overrides = overrides;
    }
    dematerialize(path);
    UdtInstance current;
    {
        std::shared_lock guard(lock_);
        const auto it = std::find_if(instances_.begin(), instances_.end(), [&](const auto& i) { return i.path == path; });
        if (it != instances_.end()) current = *it;
    }
    if (tagManager_ != nullptr) {
        materialize(current);
        writeBack([&](json& document) {
            const auto list = document.find("udtInstances");
            if (list == document.end() || !list->is_array()) return;
            for (auto& element : *list) {
                if (element.value("path", std::string()) == path) {
                    element["overrides"] = overrides;
                    break;
                }
            }
        });
    }
    return true;
}

void UdtManager::syncInstancesOfType(const std::string& udtType) {
    for (const auto& instance : instancesOfType(udtType)) {
        spdlog::info("[UdtManager] Syncing instance '{}' after definition '{}' changed.", instance.path, udtType);
        // Removal comes first so that members the new definition dropped or renamed do not stay
        // behind; materialize then reads the definition that is stored now.
        dematerialize(instance.path);
        materialize(instance);
    }
}

}  // namespace arvane::core
