/*
 * Lists, reads, saves and deletes template files in the shipped and company folders. Listings go
 * through readTemplateFolder, which turns each usable JSON file into a record and notes the others
 * with a reason; the callers then settle id collisions between folders. Both save functions take
 * the mutex, rebuild a clean document from the payload, validate it and hand it to
 * writeCompanyTemplate, which checks for conflicts and then writes. Deletes take the same mutex
 * and remove files from company folders, not from shipped ones.
 */
#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "core/base/Ascii.h"
#include "core/base/AtomicFile.h"
#include "core/project/TemplateLibrary.h"

namespace arvane::core {
namespace fs = std::filesystem;
namespace {

using json = nlohmann::json;

// Serialises every save and delete of company templates, so that the
// collision checks of one save and its writes see no other save in between.
std::mutex templateLibraryMutex;

// The eight bytes that open every PNG file. The explicit length must match the literal, because
// readPng and checkThumbnail compare exactly eight bytes.
constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1A\n", 8};

// Appends to the id instead of setting an extension, since ids may contain dots: "pump.v2" must
// give "pump.v2.json", not "pump.json".
std::string jsonName(std::string_view id) { return std::string(id) + ".json"; }
fs::path thumbnailPath(const fs::path& folder, std::string_view id) {
    return folder / "thumbnails" / (std::string(id) + ".png");
}

// Follows links, and counts a status error as "not a regular file".
bool isRegularFile(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    return !ec && fs::is_regular_file(st);
}

// Looks at the entry itself, not at a link's target, so a dangling link still counts as a name
// that is taken.
bool entryExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Regular files only: links count when they lead to a regular file.
bool isRegularEntry(const fs::directory_entry& entry) {
    // The entry's own type settles the plain cases. Only a link, an unknown type or a failed query
    // needs the second look that follows links.
    std::error_code ec;
    const fs::file_status own = entry.symlink_status(ec);
    if (!ec && fs::is_regular_file(own)) return true;
    if (!ec && !fs::is_symlink(own) && own.type() != fs::file_type::unknown) return false;
    return isRegularFile(entry.path());
}

// Moves the notes of one folder into the caller's list under that folder's prefix. Notes that
// already carry it stay as they are: "a.json" becomes "company/a.json", while "company/b.json" is
// not prefixed twice.
void appendPrefixed(std::vector<SkippedTemplate>* skipped, std::vector<SkippedTemplate>& local,
                    std::string_view prefix) {
    if (!skipped) return;
    for (auto& s : local) {
        if (!std::string_view(s.file).starts_with(prefix)) s.file = std::string(prefix) + s.file;
        skipped->push_back(std::move(s));
    }
}

// A file that cannot be opened and one without the PNG signature both give an empty string, so the
// thumbnail readers simply move on to their next folder.
std::string readPng(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.size() > 7 && std::string_view(bytes).substr(0, 8) == kPngSignature) return bytes;
    return {};
}

// The valid layouts inside the payload's "template", or ["desktop"].
json payloadLayouts(const json& payload) {
    json layouts = json::array();
    auto meta = payload.find("template");
    if (meta != payload.end() && meta->is_object()) {
        auto list = meta->find("layouts");
        // Unknown names are dropped, so they cannot make validateTemplate refuse the save:
        // ["phone", "tv"] becomes ["phone"], and ["tv"] alone ends as ["desktop"].
        if (list != meta->end() && list->is_array())
            for (const json& l : *list)
                if (l.is_string() && TemplateLibrary::isValidLayout(l.get_ref<const std::string&>())) layouts.push_back(l);
    }
    if (layouts.empty()) layouts.push_back("desktop");
    return layouts;
}

// A non-empty "id" is preferred to "name". The text is raw and must pass through deriveTemplateId,
// which also turns an empty result into "template".
std::string requestedId(const json& payload) {
    auto id = payload.find("id");
    if (id != payload.end() && id->is_string() && !id->get_ref<const std::string&>().empty())
        return id->get<std::string>();
    auto name = payload.find("name");
    if (name != payload.end() && name->is_string()) return name->get<std::string>();
    return {};
}

// Copies just the listed keys, so unknown payload members do not reach the stored file. A missing
// key stays missing, which lets validateTemplate report it.
void copyMembers(const json& payload, json& document, std::initializer_list<const char*> keys) {
    for (const char* key : keys)
        if (auto it = payload.find(key); it != payload.end()) document[key] = *it;
}

TemplateSaveResult refused(TemplateSaveStatus status, std::string id, std::string message) {
    return TemplateSaveResult{status, std::move(id), std::move(message), false};
}

}  // namespace

void TemplateLibrary::noteSkipped(std::vector<SkippedTemplate>* skipped, std::string file, std::string reason) {
    if (skipped) skipped->push_back({std::move(file), std::move(reason)});
}

// A bad file is noted and passed over, so it does not end the listing. A missing folder gives an
// empty list without a note, as a library need not have all its folders.
std::vector<TemplateRecord> TemplateLibrary::readTemplateFolder(const fs::path& folder,
                                                                std::vector<SkippedTemplate>* skipped,
                                                                std::string_view source, std::string_view kind) {
    std::vector<TemplateRecord> records;
    std::error_code ec;
    const fs::file_status st = fs::status(folder, ec);
    if (ec || !fs::is_directory(st)) return records;

    // Both the constructor and increment report through `ec`. An error ends the loop and keeps the
    // records read so far.
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        // Other entries are passed over without a note. The comparison is case-sensitive, so
        // "a.JSON" is not read.
        if (!isRegularEntry(entry) || entry.path().extension() != ".json") continue;
        const std::string fileName = entry.path().filename().string();
        // Removes the last extension only: "pump.v2.json" gives the id "pump.v2".
        const std::string stem = entry.path().stem().string();
        if (!isValidTemplateId(stem)) {
            noteSkipped(skipped, fileName, "file stem is not a valid template id (allowed: letters, digits, . _ -)");
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        if (!in) {
            noteSkipped(skipped, fileName, "could not be opened for reading");
            continue;
        }
        json document;
        try {
            in >> document;
        } catch (const json::exception& e) {
            noteSkipped(skipped, fileName, std::string("is not valid JSON: ") + e.what());
            continue;
        }
        TemplateRecord record;
        if (const int code = validateTemplate(stem, document, record); code != 0) {
            noteSkipped(skipped, fileName, validationMessage(code));
            continue;
        }
        // The folder decides source and kind. A file in a company folder whose own "source" says
        // "arvane" is still listed as "company".
        if (!source.empty()) record.source = std::string(source);
        if (!kind.empty()) record.kind = std::string(kind);
        // Tests that the file exists, not what it holds; readPng looks at the bytes when the
        // picture is asked for.
        record.hasThumbnail = isRegularFile(thumbnailPath(folder, stem));
        records.push_back(std::move(record));
    }
    // Directory order is unspecified, so sorting makes listings repeatable. The order is by byte
    // value, which puts "Zed" before "alpha".
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return records;
}

// Shipped records come first and company records follow. Each group is sorted by itself, so the
// joined list is not in overall id order.
std::vector<TemplateRecord> TemplateLibrary::listProjectTemplates(const TemplateFolders& folders,
                                                                  std::vector<SkippedTemplate>* skipped) {
    std::vector<TemplateRecord> result = readTemplateFolder(folders.shippedRoot, skipped, "arvane", "project");
    std::vector<std::string> ids;
    for (const auto& r : result) ids.push_back(r.id);

    // Company notes are collected apart because they need a prefix that shipped notes must not
    // get.
    std::vector<SkippedTemplate> local;
    for (auto& record : readTemplateFolder(folders.companyRoot, &local, "company", "project")) {
        if (std::find(ids.begin(), ids.end(), record.id) != ids.end()) {
            // This label has its prefix already; the notes from readTemplateFolder hold bare file
            // names. appendPrefixed copes with both.
            local.push_back({"company/" + jsonName(record.id), "id collides with a shipped template; the shipped one wins"});
            continue;
        }
        ids.push_back(record.id);
        result.push_back(std::move(record));
    }
    appendPrefixed(skipped, local, "company/");
    return result;
}

// Covers shipped screens alone; company screens appear through listPaletteTemplates.
std::vector<TemplateRecord> TemplateLibrary::listScreenTemplates(const TemplateFolders& folders,
                                                                 std::vector<SkippedTemplate>* skipped) {
    return readTemplateFolder(folders.shippedScreens, skipped, "arvane", "screen");
}

// Adds one folder to a palette listing. `seenLowerIds` is carried from call to call, so the first
// folder to use an id keeps it.
void TemplateLibrary::collectPaletteFolder(const fs::path& folder, std::string_view source, std::string_view kind,
                                           std::string_view labelPrefix, std::vector<std::string>& seenLowerIds,
                                           std::vector<TemplateRecord>& result, std::vector<SkippedTemplate>* skipped) {
    std::vector<SkippedTemplate> local;
    for (auto& record : readTemplateFolder(folder, &local, source, kind)) {
        // Tested before the id is recorded, so a refused template does not block the same id in a
        // later folder.
        if (record.screens.size() != 1) {
            local.push_back({jsonName(record.id), "a palette template holds exactly one screen"});
            continue;
        }
        // Ids are compared in lower case because "Motor" and "motor" would be the same file on a
        // file system that ignores case.
        const std::string lower = lowerAscii(record.id);
        if (std::find(seenLowerIds.begin(), seenLowerIds.end(), lower) != seenLowerIds.end()) {
            local.push_back({jsonName(record.id), "id collides with an earlier template; the earlier one wins"});
            continue;
        }
        seenLowerIds.push_back(lower);

        // Merges the declared names with those found in the screens. Declared names set the order
        // but count only if used, and undeclared ones follow: declared [b, a, x, a] and used [a,
        // c, b] give [b, a, c].
        const std::vector<std::string> used = collectPlaceholders(record.screens);
        std::vector<std::string> placeholders;
        for (const auto& p : record.placeholders)
            if (std::find(used.begin(), used.end(), p) != used.end() &&
                std::find(placeholders.begin(), placeholders.end(), p) == placeholders.end())
                placeholders.push_back(p);
        for (const auto& p : used)
            if (std::find(placeholders.begin(), placeholders.end(), p) == placeholders.end()) placeholders.push_back(p);
        record.placeholders = std::move(placeholders);
        // Filled in after validation, so a palette record that leaves this function has a
        // category.
        if (record.category.empty()) record.category = kind == "screen" ? "Screens" : "General";
        result.push_back(std::move(record));
    }
    appendPrefixed(skipped, local, labelPrefix);
}

// The order of the calls is the order of precedence: shipped before company and, within each,
// components before screens. Reordering them changes which of two colliding templates survives, as
// well as the order of the list.
std::vector<TemplateRecord> TemplateLibrary::listPaletteTemplates(const TemplateFolders& folders,
                                                                  std::vector<SkippedTemplate>* skipped) {
    std::vector<TemplateRecord> result;
    std::vector<std::string> seen;
    collectPaletteFolder(folders.shippedComponents, "arvane", "component", "components/", seen, result, skipped);
    collectPaletteFolder(folders.shippedScreens, "arvane", "screen", "screens/", seen, result, skipped);
    collectPaletteFolder(folders.companyComponents, "company", "component", "company/components/", seen, result, skipped);
    collectPaletteFolder(folders.companyScreens, "company", "screen", "company/screens/", seen, result, skipped);
    return result;
}

std::string TemplateLibrary::readThumbnail(const TemplateFolders& folders, std::string_view id) {
    // The id becomes part of a path below, so one such as "../x" has to be turned away before any
    // file is opened.
    if (!isValidTemplateId(id)) return {};
    // The company folder is tried first; the shipped one is used when the company file is missing
    // or not a PNG.
    for (const fs::path* folder : {&folders.companyRoot, &folders.shippedRoot})
        if (auto bytes = readPng(thumbnailPath(*folder, id)); !bytes.empty()) return bytes;
    return {};
}

std::string TemplateLibrary::readPaletteThumbnail(const TemplateFolders& folders, std::string_view id) {
    if (!isValidTemplateId(id)) return {};
    // The two company folders are tried before the two shipped ones, and the first readable PNG
    // ends the search.
    for (const fs::path* folder :
         {&folders.companyComponents, &folders.companyScreens, &folders.shippedComponents, &folders.shippedScreens})
        if (auto bytes = readPng(thumbnailPath(*folder, id)); !bytes.empty()) return bytes;
    return {};
}

// No bytes means that no thumbnail was sent, which is allowed. Exactly 524288 bytes pass and one
// more is refused. Beyond the size only the signature is examined; the image is not decoded.
std::string TemplateLibrary::checkThumbnail(std::string_view bytes) {
    if (bytes.empty()) return {};
    if (bytes.size() > kMaxThumbnailBytes) return "thumbnail is larger than 512 KB";
    if (bytes.size() < 8 || bytes.substr(0, 8) != kPngSignature) return "thumbnail is not a PNG image";
    return {};
}

// Turns the exceptions of atomicWriteFile into a result, so that writeCompanyTemplate can clean up
// and report WriteFailed.
bool TemplateLibrary::replaceFile(const fs::path& target, std::string_view bytes) {
    try {
        atomicWriteFile(target, bytes);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

TemplateSaveResult TemplateLibrary::saveProjectTemplate(const TemplateFolders& folders, const json& payload,
                                                        bool overwrite, std::string_view thumbnailPng) {
    // Held until writeCompanyTemplate returns. That function must not lock again, since std::mutex
    // is not recursive.
    std::lock_guard lock(templateLibraryMutex);
    if (!payload.is_object()) return refused(TemplateSaveStatus::Invalid, {}, validationMessage(1));
    // An id sent by the caller is normalised as well: "Pump.v2" is saved as "pump-v2".
    const std::string id = deriveTemplateId(requestedId(payload));

    json document = json::object();
    copyMembers(payload, document,
                {"name", "description", "screens", "tags", "pageConfigs", "sharedPageSettings", "styleClasses",
                 "designLanguage"});
    // A braced list whose entries are all pairs starting with a string becomes a JSON object. The
    // block is built afresh, so the payload decides nothing in it beyond the id text and the
    // layouts.
    json meta = {{"id", id}, {"kind", "project"}, {"source", "company"}, {"layouts", payloadLayouts(payload)},
                 {"placeholders", json::array()}};
    if (!thumbnailPng.empty()) meta["thumbnail"] = "thumbnails/" + id + ".png";
    document["template"] = std::move(meta);

    TemplateRecord record;
    // Checks the assembled document, so what is stored passes the same test when
    // readTemplateFolder reads it back.
    if (const int code = validateTemplate(id, document, record); code != 0)
        return refused(TemplateSaveStatus::Invalid, id, validationMessage(code));
    // validateTemplate accepts a document without screens, so the minimum is enforced here.
    if (record.screens.empty()) return refused(TemplateSaveStatus::Invalid, id, "a template needs at least one screen");
    if (auto problem = checkThumbnail(thumbnailPng); !problem.empty())
        return refused(TemplateSaveStatus::Invalid, id, std::move(problem));
    return writeCompanyTemplate(folders, folders.companyRoot, id, document, overwrite, thumbnailPng);
}

// Follows the same path as saveProjectTemplate, but the payload has to state a kind, which selects
// the folder, and exactly one screen is allowed.
TemplateSaveResult TemplateLibrary::savePaletteTemplate(const TemplateFolders& folders, const json& payload,
                                                        bool overwrite, std::string_view thumbnailPng) {
    std::lock_guard lock(templateLibraryMutex);
    if (!payload.is_object()) return refused(TemplateSaveStatus::Invalid, {}, validationMessage(1));
    const std::string id = deriveTemplateId(requestedId(payload));

    std::string kind;
    std::optional<std::string> category;
    if (auto meta = payload.find("template"); meta != payload.end() && meta->is_object()) {
        // Members of the wrong type are ignored. For the kind this leaves an empty string, which
        // the test below refuses.
        if (auto k = meta->find("kind"); k != meta->end() && k->is_string()) kind = k->get<std::string>();
        if (auto c = meta->find("category"); c != meta->end() && c->is_string()) category = c->get<std::string>();
    }
    if (kind != "component" && kind != "screen")
        return refused(TemplateSaveStatus::Invalid, id, "template.kind must be \"component\" or \"screen\"");

    json document = json::object();
    // Tags, page settings and the design language are not carried over to a palette template.
    copyMembers(payload, document, {"name", "description", "screens", "styleClasses"});
    const auto screens = document.find("screens");
    json placeholders = json::array();
    // Names come from the screens themselves; a list sent in the payload is not used.
    if (screens != document.end())
        for (auto& p : collectPlaceholders(*screens)) placeholders.push_back(std::move(p));
    json meta = {{"id", id}, {"kind", kind}, {"source", "company"}, {"layouts", payloadLayouts(payload)},
                 {"placeholders", std::move(placeholders)}};
    // An empty category is left out, and the listing then supplies "Screens" or "General". One
    // that is too long is kept here, so validateTemplate refuses it with code 9.
    if (category && !category->empty()) meta["category"] = *category;
    if (!thumbnailPng.empty()) meta["thumbnail"] = "thumbnails/" + id + ".png";
    document["template"] = std::move(meta);

    TemplateRecord record;
    if (const int code = validateTemplate(id, document, record); code != 0)
        return refused(TemplateSaveStatus::Invalid, id, validationMessage(code));
    // Matches the rule in collectPaletteFolder, which would leave any other template out of the
    // palette.
    if (record.screens.size() != 1)
        return refused(TemplateSaveStatus::Invalid, id, "a palette template holds exactly one screen");
    if (auto problem = checkThumbnail(thumbnailPng); !problem.empty())
        return refused(TemplateSaveStatus::Invalid, id, std::move(problem));
    const fs::path& target = kind == "screen" ? folders.companyScreens : folders.companyComponents;
    return writeCompanyTemplate(folders, target, id, document, overwrite, thumbnailPng);
}

// The caller must hold templateLibraryMutex and pass a validated document and a checked thumbnail.
// Conflicts are settled before anything is written; then come the staged thumbnail, the document
// and the final thumbnail, in that order.
TemplateSaveResult TemplateLibrary::writeCompanyTemplate(const TemplateFolders& folders, const fs::path& targetFolder,
                                                         const std::string& id, const json& document, bool overwrite,
                                                         std::string_view thumbnailPng) {
    const std::string lowerId = lowerAscii(id);
    // The folders are scanned instead of probed for one name, because a shipped "Motor.json" must
    // also block the id "motor" where file names are case-sensitive. A missing folder sets `ec`
    // and is passed over.
    for (const fs::path* shipped : {&folders.shippedRoot, &folders.shippedScreens, &folders.shippedComponents}) {
        std::error_code ec;
        fs::directory_iterator it(*shipped, ec);
        for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
            const fs::path& p = it->path();
            if (p.extension() == ".json" && lowerAscii(p.stem().string()) == lowerId)
                return refused(TemplateSaveStatus::Conflict, id,
                               "'" + id + "' is a Arvane template id; choose another name");
        }
    }
    const std::string existsMessage = "A company template '" + id + "' already exists";
    // An id may live in one company folder only. With "motor" saved as a component, saving a
    // screen "motor" is a conflict even when `overwrite` is set.
    for (const fs::path* company : {&folders.companyRoot, &folders.companyScreens, &folders.companyComponents}) {
        if (*company == targetFolder) continue;
        if (entryExists(*company / jsonName(id))) return refused(TemplateSaveStatus::Conflict, id, existsMessage);
    }
    const fs::path documentPath = targetFolder / jsonName(id);
    // Read before the write, because afterwards the file exists in either case; the value is also
    // returned to the caller.
    const bool replaced = entryExists(documentPath);
    if (replaced && !overwrite) return refused(TemplateSaveStatus::Conflict, id, existsMessage);

    std::error_code ec;
    fs::create_directories(targetFolder, ec);
    if (ec) return refused(TemplateSaveStatus::WriteFailed, id, "could not create the company template folder");

    const fs::path thumbnail = thumbnailPath(targetFolder, id);
    // Staged next to its final place, so the later rename stays within one folder. If the document
    // cannot be written, the old thumbnail is still intact.
    const fs::path stagedThumbnail = fs::path(thumbnail.string() + ".new");
    if (!thumbnailPng.empty()) {
        fs::create_directories(thumbnail.parent_path(), ec);
        if (ec || !replaceFile(stagedThumbnail, thumbnailPng))
            return refused(TemplateSaveStatus::WriteFailed, id, "could not write the thumbnail");
    }

    std::string text;
    try {
        // The strict handler throws on invalid UTF-8. That leaves `text` empty, which a successful
        // dump cannot be, and the test below turns it into WriteFailed.
        text = document.dump(2, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception&) {
        text.clear();
    }
    if (text.empty() || !replaceFile(documentPath, text)) {
        // Removing a file that does not exist is no error, so this also serves saves without a
        // thumbnail.
        fs::remove(stagedThumbnail, ec);
        return refused(TemplateSaveStatus::WriteFailed, id, "could not write the template file");
    }

    if (!thumbnailPng.empty()) {
        // Done after the document is in place. A failed rename costs the new picture but not the
        // save, which still reports Saved.
        fs::rename(stagedThumbnail, thumbnail, ec);
        if (ec)
            fs::remove(stagedThumbnail, ec);
        else
            fsyncDirectory(thumbnail.parent_path());
    } else {
        // Saving without a picture removes an earlier one, so a replaced template does not keep
        // the old image.
        fs::remove(thumbnail, ec);
    }
    return TemplateSaveResult{TemplateSaveStatus::Saved, id, {}, replaced};
}

// Company files are the only ones removed. The shipped folder is consulted just to tell the caller
// why there was nothing to delete.
TemplateDeleteResult TemplateLibrary::deleteTemplate(const TemplateFolders& folders, std::string_view id) {
    if (!isValidTemplateId(id)) return TemplateDeleteResult::InvalidId;
    std::lock_guard lock(templateLibraryMutex);
    const fs::path document = folders.companyRoot / jsonName(id);
    std::error_code ec;
    // Examines the entry without following links, so a symbolic link is not deleted through this
    // path.
    if (fs::is_regular_file(fs::symlink_status(document, ec))) {
        // remove returns false when the file has already gone, and that counts as a failure too.
        if (!fs::remove(document, ec) || ec) return TemplateDeleteResult::DeleteFailed;
        // The document goes first, since it is what makes the template appear in listings. A
        // thumbnail that cannot be removed does not change the result.
        fs::remove(thumbnailPath(folders.companyRoot, id), ec);
        return TemplateDeleteResult::Deleted;
    }
    return entryExists(folders.shippedRoot / jsonName(id)) ? TemplateDeleteResult::Shipped
                                                            : TemplateDeleteResult::NotFound;
}

TemplateDeleteResult TemplateLibrary::deletePaletteTemplate(const TemplateFolders& folders, std::string_view id) {
    if (!isValidTemplateId(id)) return TemplateDeleteResult::InvalidId;
    std::lock_guard lock(templateLibraryMutex);
    // The first match ends the call, so at most one template is deleted. An id found as a
    // component is not looked for among the screens.
    for (const fs::path* folder : {&folders.companyComponents, &folders.companyScreens}) {
        const fs::path document = *folder / jsonName(id);
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(document, ec))) continue;
        if (!fs::remove(document, ec) || ec) return TemplateDeleteResult::DeleteFailed;
        fs::remove(thumbnailPath(*folder, id), ec);
        return TemplateDeleteResult::Deleted;
    }
    // Reached when neither company folder holds a regular file for the id; Shipped then tells a
    // protected template from an unknown id.
    for (const fs::path* folder : {&folders.shippedComponents, &folders.shippedScreens})
        if (isRegularFile(*folder / jsonName(id))) return TemplateDeleteResult::Shipped;
    return TemplateDeleteResult::NotFound;
}

}  // namespace arvane::core
