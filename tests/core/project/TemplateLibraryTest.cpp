/*
 * Checks TemplateLibrary on real folders: ids, document validation, placeholders, listings,
 * thumbnails, saves and deletes. The folder tests work with two roots, a shipped one that the
 * tests fill by hand and a library whose "company" subfolder receives the saves. Files written to
 * either root come back through the listing and thumbnail calls, which decide which of two
 * clashing entries wins and report the others as skipped. Saves and deletes are then checked both
 * by their result and by what is on disk, including when several threads save at once.
 */
#include <thread>

#include <gtest/gtest.h>

#include "support/TempDir.h"
#include "support/TextFiles.h"
#include "core/project/TemplateLibrary.h"

namespace arvane::core {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using kordo::testsupport::readText;
using kordo::testsupport::TempDir;
using kordo::testsupport::writeText;
using L = TemplateLibrary;

// The eight bytes of the PNG signature followed by four bytes of filler, hence the length 12. It
// passes as an image here because only the start of the data has to look like a PNG.
const std::string kPng("\x89PNG\r\n\x1A\n" "rest", 12);

// The default root is an empty object, which is enough for a screen to pass validation; leaving
// root out gives code 6.
json screen(const std::string& name, json root = json::object()) { return {{"name", name}, {"root", std::move(root)}}; }

// With no meta argument the "template" key is left out altogether, not written as null.
std::string doc(const std::string& name, json screens, json meta = nullptr) {
    json d = {{"name", name}, {"screens", std::move(screens)}};
    if (!meta.is_null()) d["template"] = std::move(meta);
    return d.dump();
}

// Keeps the order of the listing, so comparing the result also checks the sorting.
std::vector<std::string> ids(const std::vector<TemplateRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
}

TEST(TemplateIds, ValidatesAndDerivesIds) {
    // These sit just inside the rules: 64 characters is the longest id, and "nullable", "com10"
    // and "com0" only resemble reserved device names.
    for (const std::string& id : std::vector<std::string>{"a", "A.b_c-1", std::string(64, 'x'), "nullable", "com10", "com0"})
        EXPECT_TRUE(L::isValidTemplateId(id)) << id;
    // Reserved device names are refused in any letter case and also with an extension, as
    // "NUL.json" and "lpt9.x" show.
    for (const std::string& id : std::vector<std::string>{"", std::string(65, 'x'), ".hidden", "name.", "a..b", "a b", "a/b", "nul", "NUL.json",
                           "Com7", "lpt9.x"})
        EXPECT_FALSE(L::isValidTemplateId(id)) << id;

    // Letters become lower case, a run of other characters becomes one dash, and dashes at the
    // ends are dropped. Text with nothing usable gives "template", and a reserved device name gets
    // "-template" added. Sixty letters are cut to 48, but 47 letters plus " cd" give 49
    // characters, because the dash and the "c" are both still added. The literal with "berblick"
    // is split because "b" and "e" would otherwise be read as part of the hex escape.
    const std::vector<std::pair<std::string, std::string>> derived = {
        {"Plant Overview (v2)", "plant-overview-v2"}, {"  __Boiler--Room__ ", "boiler-room"},
        {"\xC3\x9C" "berblick", "berblick"},           {"!!!", "template"},
        {"", "template"},                             {"LPT1", "lpt1-template"},
        {"Con", "con-template"},                      {"com0", "com0"},
        {std::string(60, 'A'), std::string(48, 'a')}, {std::string(47, 'b') + " cd", std::string(47, 'b') + "-c"},
    };
    for (const auto& [text, id] : derived) EXPECT_EQ(L::deriveTemplateId(text), id) << text;
}

TEST(TemplateIds, FoldersFallBackToTheCompanyRoot) {
    // With an empty second argument the first folder serves as the shipped root too, and the
    // company folders lie below it.
    const auto f = L::templateFolders("/data/templates", "");
    EXPECT_EQ(f.shippedRoot, fs::path("/data/templates"));
    EXPECT_EQ(f.shippedScreens, fs::path("/data/templates/screens"));
    EXPECT_EQ(f.companyComponents, fs::path("/data/templates/company/components"));
    TempDir dir;
    fs::create_directories(dir.path() / "share/arvane/templates");
    // The folder is looked up relative to the program's path: from "bin/gateway" up to the sibling
    // "share/arvane/templates".
    EXPECT_EQ(L::resolveDirectory(dir.path() / "bin/gateway"), dir.path() / "share/arvane/templates");
    writeText(dir.path() / "x/share/arvane/templates", "file");
    // A regular file at that place does not count as a template folder, and the result is an empty
    // path.
    EXPECT_EQ(L::resolveDirectory(dir.path() / "x/bin/gateway"), fs::path());
    EXPECT_EQ(L::resolveDirectory(""), fs::path());
}

TEST(TemplateDocuments, ValidationCodesAndRecord) {
    // Each document is paired with its expected code, 0 meaning valid. Screen names clash only on
    // an exact match, so "Main" with "main" passes while "Main" twice gives 7. Faults inside
    // "template" share code 9, whichever field causes them.
    const std::vector<std::pair<std::string, int>> cases = {
        {R"([])", 1},
        {R"({"name": ""})", 2},
        {R"({"name": "x", "screens": {}})", 3},
        {R"({"name": "x", "screens": [1]})", 4},
        {R"({"name": "x", "screens": [{"root": {}}]})", 5},
        {R"({"name": "x", "screens": [{"name": "a"}]})", 6},
        {R"({"name": "x", "screens": [{"name": "Main", "root": {}}, {"name": "Main", "root": {}}]})", 7},
        {R"({"name": "x", "screens": [{"name": "Main", "root": {}}, {"name": "main", "root": {}}]})", 0},
        {R"({"name": "x", "tags": {}})", 8},
        {R"({"name": "x", "pageConfigs": {}})", 0},
        {R"({"name": "x", "template": []})", 9},
        {R"({"name": "x", "template": {"kind": "Project"}})", 9},
        {R"({"name": "x", "template": {"category": ")" + std::string(49, 'c') + R"("}})", 9},
        {R"({"name": "x", "template": {"category": "a\tb"}})", 9},
        {R"({"name": "x", "template": {"layouts": ["tablet"]}})", 9},
        {R"({"name": "x", "template": {"placeholders": ["1st"]}})", 9},
        {R"({"name": "x", "template": {"source": 1}})", 9},
        {R"({"name": "x", "template": {}})", 0},
    };
    for (const auto& [text, code] : cases) {
        // A fresh record for each case keeps values parsed from one document from showing up in
        // the next.
        TemplateRecord r;
        EXPECT_EQ(L::validateTemplate("id", json::parse(text), r), code) << text;
    }
    // Sixteen one-byte letters plus sixteen two-byte ones make 48 bytes. This is accepted and
    // comes back unchanged, while the 49 letters in the table above are refused.
    std::string category(16, 'a');
    for (int i = 0; i < 16; ++i) category += "\xC3\xA9";  // 48 bytes, 32 characters
    TemplateRecord withCategory;
    EXPECT_EQ(L::validateTemplate("id", {{"name", "x"}, {"template", {{"category", category}}}}, withCategory), 0);
    EXPECT_EQ(withCategory.category, category);
    // Some values are replaced instead of refused: source "Company" yields "arvane" and
    // designLanguage "Daylight" yields an empty string. Missing screens count as zero and give an
    // empty array, not null.
    TemplateRecord r;
    ASSERT_EQ(L::validateTemplate("t", json::parse(R"({"name": "N", "designLanguage": "Daylight",
        "template": {"source": "Company", "kind": "screen", "layouts": ["phone"]}})"), r), 0);
    EXPECT_EQ(r.screenCount, 0);
    EXPECT_EQ(r.screens, json::array());
    EXPECT_EQ(r.source, "arvane");
    EXPECT_EQ(r.kind, "screen");
    EXPECT_EQ(r.designLanguage, "");
    EXPECT_EQ(r.layouts, std::vector<std::string>{"phone"});
    // The three escaped bytes are an em dash in UTF-8, and the test pins them along with the
    // words.
    EXPECT_EQ(L::validationMessage(6),
              "a screen has no \"root\" container \xE2\x80\x94 such a screen loads without error and renders an empty canvas");
    EXPECT_EQ(L::validationMessage(42), "unknown");
}

TEST(TemplateDocuments, CollectsPlaceholdersInKeyOrder) {
    // Object keys are visited in sorted order, because nlohmann::json keeps them sorted, so "a"
    // comes before "b" although the text lists "b" first.
    const json v = json::parse(R"({"b": "{{second}}", "a": ["{{first}}", "{{second}}/x"],
        "c": ["{{line}}x", "{{l}}/{{c}}", "{{ line }}", "x{{line}}", "{{ok}}/Motor/Speed", 5, null]})");
    // A string counts only if it starts with a placeholder that is followed by nothing or by a
    // slash. Under "c" that leaves just "{{ok}}/Motor/Speed": text before or directly after the
    // braces, spaces inside them, or a second placeholder after the slash rule a string out. The
    // repeated "second" is listed once.
    EXPECT_EQ(L::collectPlaceholders(v), (std::vector<std::string>{"first", "second", "ok"}));
}

class TemplateLibraryFolders : public ::testing::Test {
protected:
    TempDir dir;
    fs::path shipped() const { return dir.path() / "shipped"; }
    fs::path library() const { return dir.path() / "templates"; }
    // The library comes first and the shipped root second. Neither folder exists until a test
    // writes into it.
    TemplateFolders folders() const { return L::templateFolders(library(), shipped()); }
};

TEST_F(TemplateLibraryFolders, ListingsSortMergeAndExplainSkippedFiles) {
    const json one = json::array({screen("S")});
    writeText(shipped() / "b.json", doc("B", one));
    // This needs a file system that tells "A.json" from "a.json", because the test counts on two
    // separate files.
    writeText(shipped() / "A.json", doc("A", one));
    writeText(shipped() / "a.json", doc("a", one));
    writeText(shipped() / "boiler.json", doc("Boiler", one));
    writeText(shipped() / "notes.txt", "x");
    // An upper-case extension is ignored, as are the text file above and the folder named
    // "old.json" below. None of them is reported as skipped.
    writeText(shipped() / "x.JSON", doc("x", one));
    fs::create_directories(shipped() / "old.json");
    writeText(shipped() / "my template.json", doc("m", one));
    writeText(shipped() / "empty.json", "");
    writeText(shipped() / "thumbnails/a.png", kPng);
    writeText(library() / "company/boiler.json", doc("Company boiler", one));
    // Differs from the shipped "boiler" only in letter case. The project listing keeps both; the
    // palette listing treats such a pair as a collision.
    writeText(library() / "company/Boiler.json", doc("Company Boiler", one));

    std::vector<SkippedTemplate> skipped;
    const auto projects = L::listProjectTemplates(folders(), &skipped);
    // This is not plain byte order, in which "Boiler" would come before "a". Of the two that
    // differ only in case, the shipped "boiler" precedes the company's "Boiler".
    EXPECT_EQ(ids(projects), (std::vector<std::string>{"A", "a", "b", "boiler", "Boiler"}));
    EXPECT_TRUE(projects[1].hasThumbnail);
    EXPECT_EQ(projects[4].source, "company");
    // Sorting by file first means the test does not depend on the order in which skipped files are
    // reported.
    std::sort(skipped.begin(), skipped.end(), [](auto& x, auto& y) { return x.file < y.file; });
    ASSERT_EQ(skipped.size(), 3u);
    EXPECT_EQ(skipped[0], (SkippedTemplate{"company/boiler.json", "id collides with a shipped template; the shipped one wins"}));
    EXPECT_EQ(skipped[1].file, "empty.json");
    // Only the first 19 characters are compared, since the rest is the detail of the parse error.
    EXPECT_EQ(skipped[1].reason.substr(0, 19), "is not valid JSON: ");
    EXPECT_EQ(skipped[2], (SkippedTemplate{"my template.json",
                                           "file stem is not a valid template id (allowed: letters, digits, . _ -)"}));

    // The library folder named here does not exist, which counts as an empty one. Only the
    // company's "Boiler" drops out, so 5 - 1 = 4 templates remain.
    EXPECT_EQ(ids(L::listProjectTemplates(L::templateFolders(dir.path() / "none", shipped()))).size(), 5u - 1u);
}

TEST_F(TemplateLibraryFolders, PaletteListingKeepsTheFirstIdAndFillsDefaults) {
    // The document uses "a" and "b" but declares "b" and "z". The listing gives "b", "a": declared
    // names that are really used come first, "z" is dropped because nothing uses it, and the
    // undeclared "a" is added at the end.
    writeText(shipped() / "components/pump.json", doc("Pump", json::array({screen("S", {{"t", "{{a}}"}, {"u", "{{b}}/x"}})}),
                                                      {{"placeholders", {"b", "z"}}}));
    writeText(shipped() / "components/boiler.json", doc("Boiler", json::array({screen("S")}), {{"category", "Heat"}}));
    // Components and screens share one set of ids, so this file loses to the component "pump"
    // although it lies in another folder.
    writeText(shipped() / "screens/pump.json", doc("Pump screen", json::array({screen("S")})));
    // Ids that differ only in letter case collide in the palette, so this one is skipped in favour
    // of the shipped "boiler".
    writeText(library() / "company/components/Boiler.json", doc("Dup", json::array({screen("S")})));
    writeText(library() / "company/screens/two.json", doc("Two", json::array({screen("S1"), screen("S2")})));
    writeText(library() / "company/screens/view.json", doc("View", json::array({screen("S")})));

    std::vector<SkippedTemplate> skipped;
    const auto palette = L::listPaletteTemplates(folders(), &skipped);
    ASSERT_EQ(ids(palette), (std::vector<std::string>{"boiler", "pump", "view"}));
    EXPECT_EQ(palette[0].category, "Heat");
    // Without a category of its own, a template gets one from its folder: "General" for
    // components, "Screens" for screens.
    EXPECT_EQ(palette[1].category, "General");
    EXPECT_EQ(palette[1].placeholders, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(palette[2].category, "Screens");
    EXPECT_EQ(palette[2].source, "company");
    const std::vector<SkippedTemplate> expected = {
        {"screens/pump.json", "id collides with an earlier template; the earlier one wins"},
        {"company/components/Boiler.json", "id collides with an earlier template; the earlier one wins"},
        {"company/screens/two.json", "a palette template holds exactly one screen"},
    };
    // Compared without sorting, so the order of the reports is checked too: shipped folders before
    // company ones, and components before screens within each.
    EXPECT_EQ(skipped, expected);
}

TEST_F(TemplateLibraryFolders, ThumbnailsComeFromTheFirstValidPng) {
    // The content starts like a JPEG, so the .png name alone must not be enough for it to be
    // returned.
    writeText(library() / "company/thumbnails/t.png", "\xFF\xD8\xFF\xE0jpeg");
    writeText(shipped() / "thumbnails/t.png", kPng);
    EXPECT_EQ(L::readThumbnail(folders(), "t"), kPng);
    // Seven bytes fall one short of the signature, which leaves no usable image in either folder
    // and gives an empty string.
    writeText(shipped() / "thumbnails/t.png", kPng.substr(0, 7));
    EXPECT_EQ(L::readThumbnail(folders(), "t"), "");
    EXPECT_EQ(L::readThumbnail(folders(), "../t"), "");
    // Palette images lie in a "thumbnails" folder next to the templates of their kind, not in the
    // one that project templates use.
    writeText(shipped() / "screens/thumbnails/p.png", kPng);
    EXPECT_EQ(L::readPaletteThumbnail(folders(), "p"), kPng);
}

TEST_F(TemplateLibraryFolders, SavesReplacesAndDeletesCompanyTemplates) {
    // Several parts of this payload must not reach the file as given: the unknown key "extra", the
    // layout "tablet" and the declared placeholder "ignored". The tags are kept even though they
    // are numbers.
    const json payload = {{"name", "Boiler House"}, {"screens", json::array({screen("Main", {{"x", "{{line}}"}})})},
                          {"tags", json::array({1, 2})}, {"extra", 1},
                          {"template", {{"layouts", {"tablet", "phone"}}, {"placeholders", {"ignored"}}}}};
    auto saved = L::saveProjectTemplate(folders(), payload, false, kPng);
    ASSERT_EQ(saved.status, TemplateSaveStatus::Saved) << saved.message;
    EXPECT_EQ(saved.id, "boiler-house");
    EXPECT_FALSE(saved.replaced);
    const fs::path file = library() / "company/boiler-house.json";
    const json written = json::parse(readText(file));
    // Id, kind, source and the thumbnail path are filled in by the save. Comparing parsed
    // documents keeps key order out of this check.
    EXPECT_EQ(written, json::parse(R"({"name": "Boiler House", "screens": [{"name": "Main", "root": {"x": "{{line}}"}}],
        "tags": [1, 2], "template": {"id": "boiler-house", "kind": "project", "source": "company",
        "layouts": ["phone"], "placeholders": [], "thumbnail": "thumbnails/boiler-house.png"}})"));
    // Pins the exact text: two-space indentation and no line break at the end.
    EXPECT_EQ(readText(file), written.dump(2));
    EXPECT_EQ(readText(library() / "company/thumbnails/boiler-house.png"), kPng);
    EXPECT_EQ(L::readThumbnail(folders(), "boiler-house"), kPng);
    const auto listed = L::listProjectTemplates(folders());
    ASSERT_EQ(ids(listed), std::vector<std::string>{"boiler-house"});
    EXPECT_TRUE(listed[0].hasThumbnail);

    auto again = L::saveProjectTemplate(folders(), payload, false, "");
    // Saving the same payload again is a conflict as long as replacing is not allowed, even though
    // the content is identical.
    EXPECT_EQ(again.status, TemplateSaveStatus::Conflict);
    EXPECT_EQ(again.message, "A company template 'boiler-house' already exists");
    auto replaced = L::saveProjectTemplate(folders(), payload, true, "");
    ASSERT_EQ(replaced.status, TemplateSaveStatus::Saved);
    EXPECT_TRUE(replaced.replaced);
    // Replacing without a thumbnail also removes the earlier image; otherwise the new template
    // would be listed with the old picture.
    EXPECT_FALSE(fs::exists(library() / "company/thumbnails/boiler-house.png"));

    // Four separate results: a name that is no valid id, one that does not exist, a company
    // template that is removed, and a shipped one that stays.
    EXPECT_EQ(L::deleteTemplate(folders(), "nul"), TemplateDeleteResult::InvalidId);
    EXPECT_EQ(L::deleteTemplate(folders(), "nowhere"), TemplateDeleteResult::NotFound);
    EXPECT_EQ(L::deleteTemplate(folders(), "boiler-house"), TemplateDeleteResult::Deleted);
    EXPECT_FALSE(fs::exists(file));
    writeText(shipped() / "shipped.json", doc("S", json::array({screen("S")})));
    EXPECT_EQ(L::deleteTemplate(folders(), "shipped"), TemplateDeleteResult::Shipped);

    // No stray temporary file is left that a listing could read.
    for (const auto& e : fs::recursive_directory_iterator(library()))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(TemplateLibraryFolders, SaveRefusalsComeWithTheirMessages) {
    // This shipped component blocks the project id "boiler-house" in the table below, although it
    // differs in letter case and kind.
    writeText(shipped() / "components/Boiler-House.json", doc("B", json::array({screen("S")})));
    const json one = json::array({screen("S")});
    struct Case {
        bool palette;
        json payload;
        std::string thumbnail;
        TemplateSaveStatus status;
        std::string message;
    };
    // The oversized thumbnail consists of "x" and is no PNG either, so its expected message also
    // shows that size is checked before content.
    const std::vector<Case> cases = {
        {false, json::array(), "", TemplateSaveStatus::Invalid, "template is not a JSON object"},
        {false, {{"screens", one}}, "", TemplateSaveStatus::Invalid, "template has no non-empty \"name\""},
        {false, {{"name", "n"}}, "", TemplateSaveStatus::Invalid, "a template needs at least one screen"},
        {false, {{"name", "n"}, {"screens", one}}, std::string(L::kMaxThumbnailBytes + 1, 'x'),
         TemplateSaveStatus::Invalid, "thumbnail is larger than 512 KB"},
        {false, {{"name", "n"}, {"screens", one}}, "\x89PNG\r\n\x1A", TemplateSaveStatus::Invalid,
         "thumbnail is not a PNG image"},
        {false, {{"name", "Boiler house"}, {"screens", one}}, "", TemplateSaveStatus::Conflict,
         "'boiler-house' is a Arvane template id; choose another name"},
        {true, {{"name", "c"}, {"screens", one}, {"template", {{"kind", "Screen"}}}}, "", TemplateSaveStatus::Invalid,
         "template.kind must be \"component\" or \"screen\""},
        {true, {{"name", "c"}, {"screens", json::array({screen("a"), screen("b")})}, {"template", {{"kind", "component"}}}},
         "", TemplateSaveStatus::Invalid, "a palette template holds exactly one screen"},
        {true, {{"name", "c"}, {"screens", one}, {"template", {{"kind", "screen"}, {"category", std::string(49, 'c')}}}},
         "", TemplateSaveStatus::Invalid, L::validationMessage(9)},
    };
    for (const auto& c : cases) {
        // Replacing is allowed in these calls, so the expected Conflict comes from the shipped id
        // and not from an existing company template.
        auto r = c.palette ? L::savePaletteTemplate(folders(), c.payload, true, c.thumbnail)
                           : L::saveProjectTemplate(folders(), c.payload, true, c.thumbnail);
        EXPECT_EQ(r.status, c.status) << c.message;
        EXPECT_EQ(r.message, c.message);
    }
    // An image of exactly the maximum size still passes; an empty string means accepted. The table
    // above tests one byte more.
    EXPECT_EQ(L::checkThumbnail(kPng + std::string(L::kMaxThumbnailBytes - kPng.size(), 'x')), "");
    // A refused save must not create even the company folder.
    EXPECT_FALSE(fs::exists(library() / "company"));

    // A company component blocks the same id anywhere else in the company library.
    const json pump = {{"name", "pump"}, {"screens", one}, {"template", {{"kind", "component"}}}};
    ASSERT_EQ(L::savePaletteTemplate(folders(), pump, false, kPng).status, TemplateSaveStatus::Saved);
    json pumpScreen = pump;
    pumpScreen["template"]["kind"] = "screen";
    // Replacing is allowed, yet this is refused: the existing "pump" is a component, and saving it
    // as a screen would leave two templates with one id.
    EXPECT_EQ(L::savePaletteTemplate(folders(), pumpScreen, true, "").message, "A company template 'pump' already exists");
    EXPECT_EQ(L::saveProjectTemplate(folders(), pump, true, "").message, "A company template 'pump' already exists");
    const auto saved = json::parse(readText(library() / "company/components/pump.json"));
    EXPECT_EQ(saved["template"]["placeholders"], json::array());
    EXPECT_EQ(L::deletePaletteTemplate(folders(), "pump"), TemplateDeleteResult::Deleted);
    // Deleting a template takes its image along, so a later template with the same id does not
    // pick it up.
    EXPECT_FALSE(fs::exists(library() / "company/components/thumbnails/pump.png"));
    // Deleting compares the exact letter case, unlike the collision check on saving:
    // "boiler-house" is not found, while "Boiler-House" is recognised as shipped.
    EXPECT_EQ(L::deletePaletteTemplate(folders(), "boiler-house"), TemplateDeleteResult::NotFound);
    EXPECT_EQ(L::deletePaletteTemplate(folders(), "Boiler-House"), TemplateDeleteResult::Shipped);
}

TEST_F(TemplateLibraryFolders, ParallelSavesOfOneIdLeaveOneCompleteTemplate) {
    constexpr int kThreads = 8;
    // Sized before the threads start, so each thread writes only its own element and the vector
    // never grows meanwhile. The results are read after the joins, so no lock is needed.
    std::vector<TemplateSaveResult> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            const json payload = {{"name", "Shared"}, {"description", std::to_string(i)},
                                  {"screens", json::array({screen("S")})}};
            // Replacing is not allowed, so exactly one of the eight threads may win. Each sends an
            // image, and the losers must not damage or remove the winner's.
            results[i] = L::saveProjectTemplate(folders(), payload, false, kPng);
        });
    for (auto& t : threads) t.join();
    int saved = 0;
    for (const auto& r : results) {
        if (r.status == TemplateSaveStatus::Saved) ++saved;
        else EXPECT_EQ(r.message, "A company template 'shared' already exists");
    }
    EXPECT_EQ(saved, 1);
    const auto listed = L::listProjectTemplates(folders());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].hasThumbnail);

    // Distinct ids saved at once all land, each whole.
    threads.clear();
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            const json payload = {{"name", "T" + std::to_string(i)}, {"screens", json::array({screen("S")})}};
            results[i] = L::saveProjectTemplate(folders(), payload, true, "");
        });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r.status, TemplateSaveStatus::Saved) << r.message;
    // The template "shared" from the first part plus eight new ones make nine.
    EXPECT_EQ(L::listProjectTemplates(folders()).size(), 1u + kThreads);
}

}  // namespace
}  // namespace arvane::core
