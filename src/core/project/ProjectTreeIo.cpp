/*
 * Reads and writes the gateway configuration together with the project tree beside it. Reading
 * loads the gateway document first, then goes through a small state machine that retries while a
 * committed transaction is still being moved into place, and finally merges the tree files into
 * the document. Writing splits the document, compares the result with the files on disk, commits
 * only the differences through the staging area and writes the gateway part last. Both directions
 * move project paths between two forms, with and without the leading "projects/".
 */
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/project/ProjectFileTree.h"
#include "core/project/StagingArea.h"

namespace arvane::core {
namespace fs = std::filesystem;
namespace {

using json = nlohmann::json;

// One budget shared by all kinds of retry in read(). With the pause below, 50 waits sleep for
// about half a second in total, plus whatever the `wait` callback takes.
constexpr int kMaxAttempts = 50;
constexpr auto kCommitPoll = std::chrono::milliseconds(10);

// A committed transaction whose tree is being moved into place right now.
bool committedTransactionPresent(const fs::path& root) {
    // Errors while listing count as no transaction, so an unreadable staging folder does not keep
    // a reader waiting.
    std::error_code ec;
    const fs::path staging = root / StagingArea::kStagingFolder;
    if (!fs::is_directory(staging, ec)) return false;
    fs::directory_iterator it(staging, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        // A separate error code, so that a failed probe of one entry does not end the loop over
        // the others.
        std::error_code inner;
        if (fs::exists(it->path() / "COMMITTED", inner)) return true;
    }
    return false;
}

}  // namespace

TreeResult<json> ProjectFileTree::read(const fs::path& configPath, const GatewayFileReader& reader,
                                       const std::function<void()>& wait) {
    using R = TreeResult<json>;
    json document;
    try {
        document = reader(configPath);
    } catch (const std::exception& e) {
        return R::failure(fmt::format("cannot read the gateway config: {}", e.what()));
    }
    if (!document.is_object()) return R::failure("the gateway config is not a JSON object");

    const fs::path root = projectTreeRoot(configPath);
    // Starts as a failure so that Check never takes an unread tree for a good one.
    TreeResult<TreeFileMap> files = TreeResult<TreeFileMap>::failure("the tree was not read");
    int attempts = 0;
    bool existedAtTop = false;
    enum class Step { Top, ReadTree, Check, NoTree, Merge } step = Step::Top;

    while (step != Step::NoTree && step != Step::Merge) {
        switch (step) {
            case Step::Top:
                existedAtTop = projectTreeExists(root);
                step = existedAtTop ? Step::ReadTree : Step::Check;
                break;
            case Step::ReadTree:
                files = readFiles(root, "projects");
                step = files ? Step::Merge : Step::Check;
                break;
            case Step::Check: {
                // Out of attempts, the last look at Top decides: a tree seen there leads to Merge,
                // where a failed read is reported, and otherwise the document is returned without
                // one.
                const auto giveUp = [&] { return existedAtTop ? Step::Merge : Step::NoTree; };
                if (committedTransactionPresent(root)) {
                    if (wait) wait();
                    std::this_thread::sleep_for(kCommitPoll);
                    step = ++attempts < kMaxAttempts ? Step::Top : giveUp();
                    break;
                }
                const bool exists = projectTreeExists(root);
                // The tree appeared or vanished since Top, so what was seen there is stale and the
                // round starts again.
                if (exists != existedAtTop) {
                    step = ++attempts < kMaxAttempts ? Step::Top : giveUp();
                } else if (!exists) {
                    step = Step::NoTree;
                } else if (files || attempts > 2) {
                    step = Step::Merge;
                } else {
                    // The tree is there but could not be read. With no earlier waits, attempts
                    // goes 0, 1, 2, 3, which allows four reads before the error is reported.
                    ++attempts;
                    step = Step::ReadTree;
                }
                break;
            }
            default:
                break;
        }
    }
    if (step == Step::NoTree) return document;

    if (document.contains("projects"))
        return R::failure(
            "the gateway config embeds 'projects' AND a 'projects/' tree exists beside it; refusing to choose "
            "between them");
    if (!files) return R::failure(fmt::format("cannot read the project tree: {}", files.error()));
    TreeFileMap treeFiles;
    // readFiles keys are relative to the "projects" folder, while mergeDocument expects them
    // relative to the tree root.
    for (auto& [path, content] : files.value()) treeFiles.emplace("projects/" + path, std::move(content));
    auto merged = mergeDocument(document, treeFiles);
    if (!merged) return R::failure(fmt::format("the project tree is not consistent: {}", merged.error()));
    return merged;
}

TreeResult<bool> ProjectFileTree::write(const fs::path& configPath, const json& document,
                                        const GatewayFileWriter& writer) {
    using R = TreeResult<bool>;
    if (!document.is_object()) return R::refusal("config document is not a JSON object");
    const fs::path root = projectTreeRoot(configPath);
    // Without a `projects` key only the gateway file is written, and an existing tree stays as it
    // is.
    if (!document.contains("projects")) {
        writer(configPath, document);
        return false;
    }

    DocumentSplit split = splitDocument(document);
    if (!split.errors.empty()) {
        std::string message = "the projects cannot be stored:";
        for (const auto& e : split.errors) message += "\n  - " + e;
        return R::refusal(std::move(message));
    }

    constexpr std::string_view kPrefix = "projects/";
    std::vector<TreeFile> newFiles;
    TreeFileMap newMap;
    newFiles.reserve(split.files.size());
    for (auto& f : split.files) {
        // "projects/demo/project.json" becomes "demo/project.json", because the staging calls and
        // readFiles take the folder name separately.
        TreeFile file{f.path.substr(kPrefix.size()), std::move(f.content)};
        // The map needs its own copy, since the file is moved into the list right after and may be
        // moved again into `changed`.
        newMap.emplace(file.path, file.content);
        newFiles.push_back(std::move(file));
    }

    bool treeWritten = false;
    // A tree that is missing, or holds what the tree never writes (a link, a
    // device), is replaced whole.
    auto current = projectTreeExists(root) ? readFiles(root, "projects")
                                           : TreeResult<TreeFileMap>::failure("no project tree yet");
    if (!current) {
        if (auto error = StagingArea::commit(root, "projects", newFiles))
            return R::failure(fmt::format("cannot write the project tree: {}", *error));
        treeWritten = true;
    } else {
        // A save writes what it changed and removes what it dropped; the
        // other files of the tree are not touched.
        const TreeFileMap& present = current.value();
        std::vector<TreeFile> changed;
        std::vector<std::string> removed;
        // With a, b and c on disk and a new set holding a unchanged and b edited, `changed` gets b
        // and `removed` gets c. If both lists stay empty, no transaction is started.
        for (auto& file : newFiles) {
            const auto was = present.find(file.path);
            if (was == present.end() || was->second != file.content) changed.push_back(std::move(file));
        }
        for (const auto& [path, content] : present)
            if (newMap.find(path) == newMap.end()) removed.push_back(path);
        if (!changed.empty() || !removed.empty()) {
            if (auto error = StagingArea::commitChanges(root, "projects", changed, removed))
                return R::failure(fmt::format("cannot write the project tree: {}", *error));
            treeWritten = true;
        }
    }
    // Reached only when the tree is up to date, so a failed commit leaves the gateway file as it
    // was. It is written even if no project file changed.
    writer(configPath, split.gateway);
    return treeWritten;
}

}  // namespace arvane::core
