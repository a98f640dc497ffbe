/*
 * Checks how a configuration document is split into a gateway file and a folder tree of projects,
 * and put together again. T::write sends the part without projects through a writer callback and
 * updates the tree; T::read takes the gateway part from a reader callback and adds the projects
 * from the tree. GatewayFile supplies both callbacks, and snapshots of file texts and inodes show
 * which files a save really touched. The later tests cover refusals, trees that contradict the
 * gateway file, and a read that meets a committed but unfinished transaction.
 */
#include <sys/stat.h>

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "core/project/ProjectFileTree.h"
#include "core/project/StagingArea.h"
#include "support/TempDir.h"
#include "support/TextFiles.h"

namespace arvane::core {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using kordo::testsupport::readText;
using kordo::testsupport::TempDir;
using kordo::testsupport::writeText;
using T = ProjectFileTree;

// The gateway file as the document store keeps it: 2-space JSON, no final newline.
struct GatewayFile {
    // Counts every call of the writer, so a test can tell a refused save from one that reached the
    // gateway file.
    int writes = 0;
    GatewayFileReader reader() const {
        return [](const fs::path& p) { return json::parse(readText(p)); };
    }
    // The returned function keeps a pointer to this object, which must therefore outlive it.
    GatewayFileWriter writer() {
        return [this](const fs::path& p, const json& doc) {
            ++writes;
            writeText(p, doc.dump(2));
        };
    }
};

// Holds the awkward cases for file names: a screen name with a slash, which becomes a folder, and
// "CON", which Windows reserves. The second project has no screens or scripts.
json twoProjects() {
    return json::parse(R"({
      "schemaVersion": 5,
      "projects": [
        {"name": "Plant", "screens": [{"name": "Main/Overview", "root": {}}, {"name": "CON", "root": {}}],
         "projectScripts": [{"name": "s", "body": "print(1)\n"}], "stylesheet": "a{}"},
        {"name": "Lab", "reporting": {"reports": [{"name": "r", "x": 1}]}}
      ]
    })");
}

// Maps each path to its text and inode. Text alone would miss a file replaced by an equal copy.
struct Snapshot {
    std::map<std::string, std::pair<std::string, ino_t>> files;
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const fs::path& root) {
    Snapshot s;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // lstat describes a link itself and does not follow it to its target.
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        s.files[e.path().lexically_relative(root).string()] = {e.is_regular_file() ? readText(e.path()) : "", st.st_ino};
    }
    return s;
}

TEST(ProjectTreeIo, WriteThenReadGivesTheDocumentBackAndASecondSaveChangesNoFile) {
    TempDir dir;
    const fs::path config = dir.path() / "arvane_project.json";
    GatewayFile gateway;
    const json document = twoProjects();

    auto first = T::write(config, document, gateway.writer());
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(first.value());
    // The slash in "Main/Overview" makes a folder. In "CON" the first letter is written as %43,
    // the hex code of 'C', which avoids the reserved name.
    EXPECT_TRUE(fs::exists(dir.path() / "projects/Plant/screens/Main/Overview.json"));
    EXPECT_TRUE(fs::exists(dir.path() / "projects/Plant/screens/%43ON.json"));
    EXPECT_EQ(readText(dir.path() / "projects/Plant/projectScripts/s.py"), "print(1)\n");
    // The projects must not stay in the gateway file as well, because a read refuses a document
    // that has them in both places.
    EXPECT_FALSE(json::parse(readText(config)).contains("projects"));

    auto read = T::read(config, gateway.reader());
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value(), document);

    const Snapshot before = snapshot(dir.path() / "projects");
    auto second = T::write(config, read.value(), gateway.writer());
    ASSERT_TRUE(second.ok());
    // The value tells whether the tree changed, not whether anything was written: the gateway
    // writer runs on both saves, hence the count of 2 below.
    EXPECT_FALSE(second.value());
    EXPECT_EQ(snapshot(dir.path() / "projects"), before);  // same bytes, same inodes
    EXPECT_EQ(gateway.writes, 2);

    // Removing a project removes its folder; the tree is replaced as a whole.
    json fewer = document;
    fewer["projects"].erase(1);
    ASSERT_TRUE(T::write(config, fewer, gateway.writer()).value());
    EXPECT_FALSE(fs::exists(dir.path() / "projects/Lab"));
    EXPECT_EQ(T::read(config, gateway.reader()).value(), fewer);
}

TEST(ProjectTreeIo, WriteRefusalsTouchNothing) {
    TempDir dir;
    const fs::path config = dir.path() / "arvane_project.json";
    GatewayFile gateway;
    // Two independent faults, names that differ only in case and an id with a slash, to show that
    // one refusal lists them all. A slash is fine in a screen name but not in a pipeline id.
    json bad = json::parse(R"({"projects": [{"name": "P", "alarmPipelines": {"pipelines": [{"id": "a/b"}]}},
                                              {"name": "p"}]})");
    auto r = T::write(config, bad, gateway.writer());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.refused());  // the caller's to correct, not a disk fault
    EXPECT_EQ(r.error(),
              "the projects cannot be stored:\n"
              "  - project name collision: folder 'projects/p' and folder 'projects/P' are one folder on a "
              "case-insensitive filesystem\n"
              "  - project 'P': alarmPipelines.pipelines[0]: name 'a/b' may not contain '/'");
    // The checks come before any writing, so neither the gateway file nor the tree exists in part.
    EXPECT_EQ(gateway.writes, 0);
    EXPECT_FALSE(fs::exists(dir.path() / "projects"));
    EXPECT_EQ(T::write(config, json::array(), gateway.writer()).error(), "config document is not a JSON object");

    // A document without projects goes whole to the gateway file; the tree stays.
    ASSERT_TRUE(T::write(config, twoProjects(), gateway.writer()).ok());
    const Snapshot before = snapshot(dir.path() / "projects");
    // False because the tree did not change; a missing 'projects' member is not taken as a request
    // to delete the projects.
    EXPECT_FALSE(T::write(config, json::parse(R"({"a": 1})"), gateway.writer()).value());
    EXPECT_EQ(snapshot(dir.path() / "projects"), before);
}

// Each case changes one thing in the same document and names the exact paths that may differ
// afterwards. An unneeded rewrite fails the test just as a missing one does.
TEST(ProjectTreeIo, ASaveRewritesOnlyTheFilesItChanged) {
    TempDir dir;
    const fs::path config = dir.path() / "arvane_project.json";
    GatewayFile gateway;
    const json document = twoProjects();
    ASSERT_TRUE(T::write(config, document, gateway.writer()).ok());
    const fs::path tree = dir.path() / "projects";

    struct Case {
        const char* what;
        std::function<void(json&)> change;
        std::set<std::string> written;  // files with new content or new inodes
        std::set<std::string> gone;
    };
    // Adding a script also touches project.json and creates the folder, so all three paths are
    // listed. Removing the only screen under "Main" takes the empty folder with it.
    const std::vector<Case> cases{
        {"one screen changed",
         [](json& d) { d["projects"][0]["screens"][1]["root"] = {{"type", "x"}}; },
         {"Plant/screens/%43ON.json"},
         {}},
        {"a script added",
         [](json& d) { d["projects"][1]["projectScripts"] = json::array({{{"name", "t"}, {"body", "x\n"}}}); },
         {"Lab/project.json", "Lab/projectScripts", "Lab/projectScripts/t.py"},
         {}},
        {"a screen removed",
         [](json& d) { d["projects"][0]["screens"].erase(0); },
         {"Plant/project.json"},
         {"Plant/screens/Main/Overview.json", "Plant/screens/Main"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Snapshot before = snapshot(tree);
        json changed = document;
        c.change(changed);
        auto written = T::write(config, changed, gateway.writer());
        ASSERT_TRUE(written.ok()) << written.error();
        EXPECT_TRUE(written.value());
        EXPECT_EQ(T::read(config, gateway.reader()).value(), changed);
        const Snapshot after = snapshot(tree);
        std::set<std::string> differ;
        std::set<std::string> gone;
        // A folder present both times is not counted when its inode differs; only its
        // disappearance matters here.
        for (const auto& [path, entry] : before.files) {
            const auto now = after.files.find(path);
            if (now == after.files.end()) gone.insert(path);
            else if (now->second != entry && !fs::is_directory(tree / path)) differ.insert(path);
        }
        // Here new folders do count, which is why "Lab/projectScripts" is among the expected
        // paths.
        for (const auto& [path, entry] : after.files)
            if (!before.files.count(path)) differ.insert(path);
        EXPECT_EQ(differ, c.written);
        EXPECT_EQ(gone, c.gone);
        // Back to the first document for the next case.
        ASSERT_TRUE(T::write(config, document, gateway.writer()).ok());
        // The next case takes its snapshot from this tree, so the restored document has to be
        // complete.
        EXPECT_EQ(T::read(config, gateway.reader()).value(), document);
    }
    EXPECT_FALSE(fs::exists(dir.path() / StagingArea::kStagingFolder / "x"));
}

// The steps build on one folder, and some faults stay in place while the next is added, so the
// messages also show which check comes first.
TEST(ProjectTreeIo, ReadRefusesConflictsAndInconsistentTrees) {
    TempDir dir;
    const fs::path config = dir.path() / "arvane_project.json";
    GatewayFile gateway;
    writeText(config, R"({"projects": [{"name": "A"}]})");
    EXPECT_EQ(T::read(config, gateway.reader()).value(), json::parse(R"({"projects": [{"name": "A"}]})"));

    // The mere presence of the folder is a conflict with embedded projects, even while it is
    // empty.
    fs::create_directories(dir.path() / "projects");
    EXPECT_EQ(T::read(config, gateway.reader()).error(),
              "the gateway config embeds 'projects' AND a 'projects/' tree exists beside it; refusing to choose "
              "between them");
    writeText(config, R"({"x": 1})");
    EXPECT_EQ(T::read(config, gateway.reader()).value(), json::parse(R"({"x": 1})"));  // empty tree
    // Without the order file the tree is incomplete, so a read refuses it and does not guess a
    // project order.
    writeText(dir.path() / "projects/A/project.json", "{}");
    EXPECT_EQ(T::read(config, gateway.reader()).error(),
              "the project tree is not consistent: files under 'projects/' but no 'projects/$order.json'");
    // The order file is still absent, yet the link is what gets reported: the tree is scanned
    // before its consistency is judged.
    fs::create_symlink(config, dir.path() / "projects/A/link.json");
    EXPECT_EQ(T::read(config, gateway.reader()).error(),
              "cannot read the project tree: 'A/link.json' is a symbolic link");

    writeText(config, "[1]");
    EXPECT_EQ(T::read(config, gateway.reader()).error(), "the gateway config is not a JSON object");
    // An exception from the reader must come back as an error result and not leave T::read.
    const GatewayFileReader throwing = [](const fs::path&) -> json { throw std::runtime_error("boom"); };
    EXPECT_EQ(T::read(config, throwing).error(), "cannot read the gateway config: boom");
}

// Between the commit marker and the move into place the old tree is out of date, so a read has to
// wait and not return it.
TEST(ProjectTreeIo, ReadWaitsForACommittedTransactionToLand) {
    TempDir dir;
    const fs::path config = dir.path() / "arvane_project.json";
    GatewayFile gateway;
    writeText(config, R"({"x": 1})");
    // A committed transaction whose tree has not yet been moved into place.
    const fs::path t = dir.path() / ".arvane-staging/5-5";
    writeText(t / "tree/$order.json", "[]\n");
    writeText(t / "target", "projects");
    writeText(t / "COMMITTED", "1\n");

    int waits = 0;
    // The callback runs on each wait. The third call finishes the move, as another process would,
    // and the read must then stop waiting, so the count ends at exactly 3.
    auto r = T::read(config, gateway.reader(), [&] {
        if (++waits == 3) {
            ASSERT_FALSE(StagingArea::moveIntoPlace(dir.path(), t, "projects"));
        }
    });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(waits, 3);
    // An order file holding an empty list gives an empty 'projects' array, unlike an empty tree,
    // which adds no member at all.
    EXPECT_EQ(r.value(), json::parse(R"({"x": 1, "projects": []})"));
}

TEST(ProjectTreeIo, TreeRootOfABareFileNameIsTheCurrentFolder) {
    // A bare file name has an empty parent path, so "." is returned to give later steps a usable
    // folder.
    EXPECT_EQ(projectTreeRoot("arvane_project.json"), fs::path("."));
    EXPECT_EQ(projectTreeRoot("/var/lib/gw/arvane_project.json"), fs::path("/var/lib/gw"));
    // A relative root still resolves its children.
    auto resolved = T::resolveUnderRoot(".", "projects");
    ASSERT_TRUE(resolved.ok()) << resolved.error();
    // The relative root comes back as an absolute path below the current folder.
    EXPECT_EQ(resolved.value(), fs::current_path() / "projects");
}

}  // namespace
}  // namespace arvane::core
