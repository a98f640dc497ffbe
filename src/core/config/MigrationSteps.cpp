/*
 * Holds the steps that bring an older gateway document up to date, each changing the JSON in
 * place. Device addresses become tags, clear credentials become references, projects become files
 * of the project tree, report shapes get band-relative positions and the origin check gets a
 * starting value. What must be stored elsewhere goes back to the caller, as pending secrets and
 * tree files, and the notes tell the operator what changed. The last two functions apply single
 * steps to a restored document according to its schema version.
 */
#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

#include "core/base/Ascii.h"
#include "core/config/ConfigMigration.h"
#include "core/config/SecretReference.h"
#include "core/project/ProjectFileTree.h"

namespace arvane::core {

using nlohmann::json;

namespace {

// Never throws on a wrong type: a missing key, a value that is no string and an obj that is no
// object all give the fallback.
std::string stringOr(const json& obj, const char* key, std::string fallback = {}) {
    if (!obj.is_object()) return fallback;
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Returns a reference into doc, creating whatever is missing on the way and replacing a
// "providers" or "tags" that is no array. The name is matched without regard to ASCII case, and
// the first match is used.
json& ensureDefaultProviderTags(json& doc) {
    if (!doc.contains("providers") || !doc["providers"].is_array()) doc["providers"] = json::array();
    json& providers = doc["providers"];
    json* provider = nullptr;
    for (auto& p : providers) {
        if (p.is_object() && lowerAscii(stringOr(p, "name")) == "default") {
            provider = &p;
            break;
        }
    }
    if (provider == nullptr) {
        providers.push_back(json{{"name", "Default"},
                                 {"type", "internal"},
                                 {"defaultHistoryConnection", ""},
                                 {"tags", json::array()}});
        provider = &providers.back();
    }
    if (!provider->contains("tags") || !(*provider)["tags"].is_array()) {
        (*provider)["tags"] = json::array();
    }
    return (*provider)["tags"];
}

}  // namespace

void migrateDeviceAddressesToTags(json& doc, Notes& notes) {
    if (!doc.is_object() || !doc.contains("deviceConnections") || !doc["deviceConnections"].is_array()) {
        return;
    }
    int converted = 0;
    int leftAlone = 0;
    std::vector<std::string> wholeSpaceDevices;
    for (auto& device : doc["deviceConnections"]) {
        bool hadAddresses = false;
        const std::string name = stringOr(device, "name");
        if (device.is_object() && device.contains("addresses") && device["addresses"].is_array() &&
            !device["addresses"].empty()) {
            hadAddresses = true;
            if (!name.empty()) {
                // This may add "providers" to the document while its device array is being walked.
                // JSON objects here are ordered maps, whose inserts leave references to other
                // members valid.
                json& tags = ensureDefaultProviderTags(doc);
                for (const auto& entry : device["addresses"]) {
                    std::string address;
                    std::string tagName;
                    // A plain string serves as both address and tag name. For device "PLC1", the
                    // entry "DB1" gives the tag path "PLC1/DB1", while path "DB1" with alias
                    // "Temp" gives "PLC1/Temp" with address "DB1".
                    if (entry.is_string()) {
                        address = entry.get<std::string>();
                        tagName = address;
                    } else if (entry.is_object()) {
                        address = stringOr(entry, "path");
                        tagName = stringOr(entry, "alias", address);
                    } else {
                        continue;
                    }
                    if (address.empty()) continue;
                    const std::string path = name + "/" + tagName;
                    // The tags added in this run are searched too, so two entries that lead to one
                    // path give one tag and the second is counted as left alone. The tag already
                    // there is not changed.
                    bool exists = false;
                    for (const auto& t : tags) {
                        if (t.is_object() && t.contains("path") && t["path"].is_string() &&
                            t["path"].get_ref<const std::string&>() == path) {
                            exists = true;
                            break;
                        }
                    }
                    if (exists) {
                        ++leftAlone;
                        continue;
                    }
                    tags.push_back(json{{"path", path},
                                        {"type", "device"},
                                        {"device", name},
                                        {"address", address},
                                        {"dataType", "double"}});
                    ++converted;
                }
            }
        }
        const std::string driver = lowerAscii(stringOr(device, "driver"));
        const std::string endpoint = stringOr(device, "endpoint");
        // Without a driver the endpoint decides: one that begins with "opc.", such as an opc.tcp
        // endpoint, counts as OPC-UA. Any other driver name rules it out.
        const bool opcua = driver == "opc-ua" || (driver.empty() && endpoint.rfind("opc.", 0) == 0);
        // An absent or non-boolean setting counts as true, so only an explicit false keeps a
        // device without addresses out of the warning.
        bool subscribeAll = true;
        if (device.is_object() && device.contains("subscribeAll") && device["subscribeAll"].is_boolean()) {
            subscribeAll = device["subscribeAll"].get<bool>();
        }
        if (opcua && !hadAddresses && subscribeAll && !name.empty()) wholeSpaceDevices.push_back(name);
        // A device entry that is not an object fails here, as the schema demands.
        device.erase("addresses");
        // Both old keys go only after they have been read above, because the warning depends on
        // them.
        device.erase("subscribeAll");
    }
    if (converted > 0) {
        notes.push_back(fmt::format(
            "ADR-109: converted {} device address(es) into device-bound tags under the DEFAULT "
            "provider. Their dataType is set to \"double\", which is what an untyped device tag "
            "already resolved to \xE2\x80\x94 review and correct any that are actually "
            "bool/int/float/string.",
            converted));
    }
    if (leftAlone > 0) {
        notes.push_back(fmt::format(
            "ADR-109: left {} address(es) alone \xE2\x80\x94 a tag already existed at the path they "
            "would have produced.",
            leftAlone));
    }
    for (const auto& name : wholeSpaceDevices) {
        notes.push_back(fmt::format(
            "WARNING \xE2\x80\x94 OPC-UA device '{}' relied on whole-address-space subscription "
            "(subscribeAll), which ADR-109 removed. That set could only ever be resolved by browsing "
            "the live server, so it cannot be migrated from the config file. This device now has an "
            "EMPTY scan set: browse it in Brisal and author the tags you need, or it will read "
            "nothing.",
            name));
    }
}

namespace {

// One credential field that the v2 step visits.
struct CredentialSlot {
    // Points into the document, so a slot holds only while no array or object around it is
    // resized; the step replaces values and adds no members.
    json* section;
    const char* key;
    std::string baseName;
};

// Lists the places where a credential may stand, whether or not the key is there; the caller looks
// each one up. Sections of the wrong type are left out.
std::vector<CredentialSlot> credentialSlots(json& doc) {
    std::vector<CredentialSlot> slots;
    auto sectionOf = [&](const char* name) -> json* {
        auto it = doc.find(name);
        return it != doc.end() && it->is_object() ? &*it : nullptr;
    };
    if (json* s = sectionOf("smtp")) slots.push_back({s, "password", "smtp-password"});
    if (json* s = sectionOf("sms")) slots.push_back({s, "authToken", "sms-auth-token"});
    if (json* s = sectionOf("sso")) slots.push_back({s, "clientSecret", "sso-client-secret"});
    if (json* h = sectionOf("historian")) {
        slots.push_back({h, "dbPassword", "historian-legacy-password"});
        auto conns = h->find("connections");
        if (conns != h->end() && conns->is_array()) {
            for (auto& c : *conns) {
                if (!c.is_object()) continue;
                slots.push_back(
                    {&c, "password", "historian-" + slugifySecretName(stringOr(c, "name")) + "-password"});
            }
        }
    }
    auto devices = doc.find("deviceConnections");
    if (devices != doc.end() && devices->is_array()) {
        for (auto& d : *devices) {
            if (!d.is_object()) continue;
            auto sec = d.find("security");
            if (sec == d.end() || !sec->is_object()) continue;
            // Two devices may get the same base name here, for instance when both are unnamed; the
            // numbering in moveCredentialsToSecretStore tells them apart.
            slots.push_back(
                {&*sec, "password", "device-" + slugifySecretName(stringOr(d, "name")) + "-password"});
        }
    }
    return slots;
}

}  // namespace

// Works in two passes over the same slots. The first collects the names the document already
// refers to, the second gives each clear credential a name, so a new name can never take over one
// that a later slot refers to.
void moveCredentialsToSecretStore(json& doc, Notes& notes,
                                  std::vector<std::pair<std::string, std::string>>& pendingSecrets,
                                  const std::set<std::string>& takenSecretNames,
                                  const core::SecretResolver& existingSecrets) {
    if (!doc.is_object()) return;
    const std::set<std::string>& stored = takenSecretNames;
    std::set<std::string> reserved;  // referenced by the document or assigned in this run
    auto slots = credentialSlots(doc);
    for (const auto& slot : slots) {
        auto it = slot.section->find(slot.key);
        if (it == slot.section->end()) continue;
        if (auto name = secretReferenceName(*it)) reserved.insert(*name);
    }
    int moved = 0;
    for (const auto& slot : slots) {
        auto it = slot.section->find(slot.key);
        // An empty password is left as it is, and so is a value that is already a reference, which
        // lets a partly migrated document pass through again.
        if (it == slot.section->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
            continue;
        }
        const std::string value = it->get<std::string>();
        // The first name of the base's family that is free, or that an earlier
        // attempt of this migration already filled with this very value.
        std::string name;
        bool reused = false;
        // Tries "smtp-password", then "smtp-password-2", "smtp-password-3" and so on. If the first
        // is stored with another value and the second is free, the second is taken. The loop ends
        // because both sets of names are finite.
        for (int n = 1;; ++n) {
            const std::string candidate =
                n == 1 ? slot.baseName : fmt::format("{}-{}", slot.baseName, n);
            if (reserved.count(candidate) != 0) continue;
            if (stored.count(candidate) == 0) {
                name = candidate;
                break;
            }
            // Without a resolver the stored value cannot be compared, so a stored name is passed
            // over and the next number tried.
            if (existingSecrets) {
                const auto held = existingSecrets(candidate);
                if (held && *held == value) {
                    name = candidate;
                    reused = true;
                    break;
                }
            }
        }
        // Reserved even when reused, so two fields never share a secret, not even with equal
        // passwords: changing one later must not change the other.
        reserved.insert(name);
        // A reused name already holds this value in the store, so only new ones are handed to the
        // caller to be stored.
        if (!reused) pendingSecrets.emplace_back(name, value);
        *it = makeSecretReference(name);
        ++moved;
    }
    if (moved > 0) {
        notes.push_back(fmt::format(
            "Moved {} credential(s) out of the project config and into arvane_secrets.json, leaving "
            "a {{\"secret\": \"<name>\"}} reference behind (ADR-156). The project config no longer "
            "holds a password in cleartext. Back up arvane_secrets.json \xE2\x80\x94 it is NOT part "
            "of a config backup, deliberately, and a config restored without it comes up with those "
            "credentials unset.",
            moved));
    }
}

void moveProjectsToFileTree(json& doc, Notes& notes, MigrationOutcome& outcome) {
    // Must come before the split: afterwards the projects are gone from the document and their
    // shapes could no longer be converted there.
    convertReportShapesToBandY(doc, &notes);
    const DocumentSplit split = ProjectFileTree::splitDocument(doc);
    for (const auto& note : split.notes) notes.push_back("v3: " + note);
    if (!doc.is_object() || !doc.contains("projects")) return;
    // All errors go into one text, and the throw comes before the document is replaced, so the
    // projects are still in it when the step fails.
    if (!split.errors.empty()) {
        std::string text = "the projects cannot be moved to the file tree:";
        for (const auto& e : split.errors) text += "\n  - " + e;
        throw std::runtime_error(text);
    }
    // Written before the assignment below, which takes away the "projects" whose number it
    // reports.
    notes.push_back(fmt::format("v3: {} project(s) moved from arvane_project.json to projects/ ({} files).",
                                doc["projects"].size(), split.files.size()));
    doc = split.gateway;
    std::vector<std::pair<std::string, std::string>> files;
    files.reserve(split.files.size());
    for (const auto& f : split.files) files.emplace_back(f.path, f.content);
    outcome.treeFiles = std::move(files);
}

namespace {

double numberOr(const json& obj, const char* key, double fallback) {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_number() ? it->get<double>() : fallback;
}

}  // namespace

// Shape positions were counted from the top of the page; each is reduced by the top of its band.
// With a top margin of 36 and a first band 72 high, the second band starts at 108, so a shape
// there at y 120 moves to 12. Returns the number of layouts converted; entries of an unexpected
// type are passed over.
std::int32_t convertReportShapesToBandY(json& doc, Notes* notes) {
    if (!doc.is_object() || !doc.contains("projects") || !doc["projects"].is_array()) return 0;
    std::int32_t convertedLayouts = 0;
    std::int32_t shapesAboveBand = 0;
    for (auto& project : doc["projects"]) {
        if (!project.is_object()) continue;
        auto reporting = project.find("reporting");
        if (reporting == project.end() || !reporting->is_object()) continue;
        auto reports = reporting->find("reports");
        if (reports == reporting->end() || !reports->is_array()) continue;
        for (auto& report : *reports) {
            if (!report.is_object()) continue;
            auto layoutIt = report.find("layout");
            if (layoutIt == report.end() || !layoutIt->is_object()) continue;
            json& layout = *layoutIt;
            // The mark set at the end of the loop. Without this test a second run would subtract
            // the band tops again.
            if (stringOr(layout, "shapeOrigin") == "band") continue;
            auto bands = layout.find("bands");
            if (bands != layout.end() && bands->is_array()) {
                // Running top of the current band on the page, so the bands must be visited in
                // array order.
                double offset = numberOr(layout, "marginTop", 36.0);
                for (auto& band : *bands) {
                    if (!band.is_object()) continue;
                    auto shapes = band.find("shapes");
                    // At offset 0 nothing would move, and skipping the loop also keeps
                    // whole-number values from being rewritten as floating point.
                    if (shapes != band.end() && shapes->is_array() && offset != 0.0) {
                        for (auto& shape : *shapes) {
                            if (!shape.is_object()) continue;
                            auto y = shape.find("y");
                            if (y == shape.end() || !y->is_number()) continue;
                            const double moved = y->get<double>() - offset;
                            // A negative result is kept as it is and only counted for the warning,
                            // since the page position it came from lies above this band.
                            if (moved < 0) ++shapesAboveBand;
                            *y = moved;
                        }
                    }
                    bool visible = true;
                    if (auto v = band.find("visible"); v != band.end() && v->is_boolean()) visible = v->get<bool>();
                    // A hidden band moves the next one down by 12 whatever its own height; a
                    // visible one without a numeric height counts as 72.
                    offset += visible ? numberOr(band, "height", 72.0) : 12.0;
                }
            }
            // A layout without bands is marked and counted as well, so later runs skip it.
            layout["shapeOrigin"] = "band";
            ++convertedLayouts;
        }
    }
    if (notes != nullptr && convertedLayouts > 0) {
        notes->push_back(fmt::format(
            "v4: {} report(s) now store shape Y relative to the band (was relative to the page).",
            convertedLayouts));
        if (shapesAboveBand > 0) {
            notes->push_back(fmt::format(
                "WARNING: v4: {} shape(s) sit above their band after the conversion -- their report's "
                "bands were resized after the shape was placed. Open the report in Brisal and move "
                "them.",
                shapesAboveBand));
        }
    }
    return convertedLayouts;
}

// Fills in the value only where none is set: an existing setting other than null is kept, and a
// "kordo" that is not an object is left alone. The answer tells whether the document changed.
bool setOriginCheckWarn(json& doc) {
    if (!doc.is_object()) return false;
    if (!doc.contains("kordo") || doc["kordo"].is_null()) doc["kordo"] = json::object();
    json& kordo = doc["kordo"];
    if (kordo.is_object() && (!kordo.contains("originCheck") || kordo["originCheck"].is_null())) {
        kordo["originCheck"] = "warn";
        return true;
    }
    return false;
}

// The version decides before the layouts are looked at: a document at version 3 is converted, one
// at version 4 is not touched even if its layouts carry no mark.
std::int32_t migrateRestoredReportShapes(json& doc, Notes* notes) {
    return configSchemaVersion(doc) < 4 ? convertReportShapesToBandY(doc, notes) : 0;
}

// The version is tested first, so a document at version 5 or later is not changed. The result
// counts changes like the function above, 1 or 0.
std::int32_t migrateRestoredOriginCheck(json& doc) {
    return configSchemaVersion(doc) < 5 && setOriginCheckWarn(doc) ? 1 : 0;
}

}  // namespace arvane::core
