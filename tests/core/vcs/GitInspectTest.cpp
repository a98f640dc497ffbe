/*
 * Compares what the repository class reports with what the git client says about the same folder.
 * The tests build up a gateway folder through the shared fixture, where save also stages a file
 * and edit changes it on disk alone, and then check status, diffs, history, branches, file
 * contents and the plans for checkout and revert. A plan is a list of files to write or delete,
 * which the repository returns without applying it. The fixture's repo is usable only after open,
 * and calling open again stands for a restart.
 */
#include "GitTestSupport.h"

#include <map>

namespace arvane::core::vcs::test {
namespace {

using Inspect = GatewayFolder;

// With the kind included an entry reads "added projects/Plant/a.json", so one comparison covers
// both path and kind. A set is returned so that the order of the list plays no part.
std::set<std::string> paths(const std::vector<GitFileChange>& changes, bool withKind = false) {
    std::set<std::string> out;
    for (const auto& c : changes) out.insert(withKind ? std::string(changeKindName(c.kind)) + " " + c.path : c.path);
    return out;
}

// `git status --porcelain` split into the staged and the unstaged column.
std::pair<std::set<std::string>, std::set<std::string>> porcelain(const std::string& text) {
    std::set<std::string> staged;
    std::set<std::string> unstaged;
    for (const auto& line : lines(text)) {
        // A line is two status letters, a space and the path, so the path starts at index 3. "AD
        // x" puts x in both sets, because it was added to the index and then deleted on disk.
        const std::string path = line.substr(3);
        if (line[0] == '?') {
            unstaged.insert(path);
            continue;
        }
        if (line[0] != ' ') staged.insert(path);
        if (line[1] != ' ') unstaged.insert(path);
    }
    return {staged, unstaged};
}

TEST(ChangeKinds, HaveTheirTexts) {
    EXPECT_EQ(changeKindName(GitChangeKind::Added), "added");
    EXPECT_EQ(changeKindName(GitChangeKind::TypeChange), "typechange");
    EXPECT_EQ(changeKindName(static_cast<GitChangeKind>(5)), "modified");
    // The lookup has to cope with a negative number as well, and gives the same text for it.
    EXPECT_EQ(changeKindName(static_cast<GitChangeKind>(-1)), "modified");
}

TEST_F(Inspect, StatusAgreesWithGitStatus) {
    open();
    save("projects/Plant/project.json", "{\"name\": \"Plant\", \"v\": 2}");   // staged
    save("projects/Plant/staged-then-gone.json", "{}");
    fs::remove(root / "projects/Plant/staged-then-gone.json");                // staged add, deleted on disk
    edit("projects/Plant/scripts/boot.py", "print('edited by hand')\n");     // out of band
    edit("projects/Plant/new/untracked.json", "{}");                          // untracked
    edit("projects/Plant/scratch.tmp", "x");                                  // never listed
    edit("stray.txt", "x");                                                   // never listed

    auto status = repo->status();
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_EQ(status.value().branch, "main");
    EXPECT_EQ(status.value().head, headId());
    // By default git prints a new folder as a single entry; this option names the files in it one
    // by one, as the repository does for new/untracked.json. The sets must be equal, so the two
    // files marked as never listed have to be missing from git's answer too.
    const auto [staged, unstaged] = porcelain(gitOut("status --porcelain --untracked-files=all"));
    EXPECT_EQ(paths(status.value().uncommitted), staged);
    EXPECT_EQ(paths(status.value().outOfBand), unstaged);
    EXPECT_EQ(paths(status.value().outOfBand, true),
              (std::set<std::string>{"deleted projects/Plant/staged-then-gone.json", "modified projects/Plant/scripts/boot.py",
                                     "added projects/Plant/new/untracked.json"}));
    for (const auto& c : status.value().outOfBand) EXPECT_TRUE(c.oldPath.empty());
}

TEST_F(Inspect, StatusBeforeTheFirstCommitListsEverythingAdded) {
    // The repository is made by the client before open, which therefore finds one in place and
    // reports that it did not create it.
    ASSERT_EQ(git("init -q -b main").status, 0);
    ASSERT_EQ(git("add -f arvane_project.json").status, 0);
    auto& r = open();
    EXPECT_FALSE(r.created());
    auto status = r.status();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status.value().branch, "main");
    EXPECT_EQ(status.value().head, "");
    // Only the project file was added by hand, so the staged ignore file comes from open.
    EXPECT_EQ(paths(status.value().uncommitted, true),
              (std::set<std::string>{"added .gitignore", "added arvane_project.json"}));
    ASSERT_EQ(git("symbolic-ref HEAD refs/other/x").status, 0);
    // A HEAD outside refs/heads is reported with its full name, while for a normal branch the
    // prefix is dropped.
    EXPECT_EQ(r.status().value().branch, "refs/other/x");
    ASSERT_EQ(git("symbolic-ref HEAD refs/heads/main").status, 0);
}

TEST_F(Inspect, DetachedHeadHasNoBranch) {
    open();
    ASSERT_EQ(git("checkout -q --detach").status, 0);
    auto status = repo->status();
    EXPECT_EQ(status.value().branch, "");
    EXPECT_EQ(status.value().head, headId());
    auto branches = repo->listBranches();
    ASSERT_TRUE(branches.ok());
    // main still points at the same commit, but being at that commit does not make a branch
    // current.
    for (const auto& b : branches.value()) EXPECT_FALSE(b.current);
}

TEST_F(Inspect, PatchesApplyWithTheGitClient) {
    open();
    save("projects/Plant/project.json", "{\n  \"name\": \"Plant\",\n  \"v\": 2\n}");
    // The length is needed because the text starts with a zero byte, where a plain C string would
    // end: 3 control bytes and 7 characters make 10.
    save("projects/Plant/blob.bin", std::string("\0\x01\x02 binary", 10));
    edit("projects/Plant/scripts/boot.py", "print('not staged')\n");
    auto uncommitted = repo->diffUncommitted();
    ASSERT_TRUE(uncommitted.ok());
    std::map<std::string, GitFileDiff> byPath;
    for (const auto& d : uncommitted.value()) byPath[d.path] = d;
    ASSERT_EQ(byPath.size(), 2u) << "the unstaged edit leaked into the staged diff";
    EXPECT_TRUE(byPath["projects/Plant/blob.bin"].binary);
    EXPECT_EQ(byPath["projects/Plant/blob.bin"].patch, "");
    const GitFileDiff& text = byPath["projects/Plant/project.json"];
    EXPECT_FALSE(text.binary);
    // The patch goes beside the repository folder, not into it, so it cannot turn up as an
    // untracked file.
    writeText(root.string() + ".patch", text.patch);
    // The staged patch, taken back out of the index, must fit exactly.
    const auto check = git("apply --check --cached -R " + shellQuote(root.string() + ".patch"));
    EXPECT_EQ(check.status, 0) << check.out << text.patch;

    const std::string id = commitAll("v2");
    auto committed = repo->diffCommit(id);
    ASSERT_TRUE(committed.ok());
    // The edit of boot.py was never staged, so the commit holds two files and not three.
    ASSERT_EQ(committed.value().size(), 2u);
    // The diffs are expected in path order, blob.bin before project.json, which makes index 1 the
    // text patch.
    writeText(root.string() + ".patch", committed.value()[1].patch);
    // The index already holds the new content, so the patch can only fit in reverse. --cached
    // tests it against the index instead of the files on disk, and --check leaves both unchanged.
    const auto reverse = git("apply --check --cached -R " + shellQuote(root.string() + ".patch"));
    EXPECT_EQ(reverse.status, 0) << reverse.out;
    fs::remove(root.string() + ".patch");

    // A commit with no parents is the first one; taking 40 characters drops the newline after its
    // id. It is compared with an empty tree, so its files all count as added.
    auto first = repo->diffCommit(gitOut("rev-list --max-parents=0 HEAD").substr(0, 40));
    ASSERT_TRUE(first.ok());
    for (const auto& d : first.value()) {
        EXPECT_EQ(d.kind, GitChangeKind::Added) << d.path;
        EXPECT_NE(d.patch.find("--- /dev/null"), std::string::npos) << d.path;
    }
    EXPECT_EQ(repo->diffCommit("nope").error().message, "Unknown ref 'nope'");
}

TEST_F(Inspect, HistoryPagesAndFiltersLikeGitLog) {
    open();
    for (int i = 0; i < 9; ++i) {
        // Changes 0, 3 and 6 touch boot.py, and the other six each add a file of their own under
        // projects/Other.
        const std::string file = i % 3 == 0 ? "projects/Plant/scripts/boot.py" : "projects/Other/o" + std::to_string(i) + ".json";
        save(file, "v" + std::to_string(i) + "\n");
        commitAll("change " + std::to_string(i));
    }
    const auto ids = [](const std::vector<GitCommitInfo>& commits) {
        // One id per line is also what git log prints with %H, so comparing the two texts checks
        // the order as well as the content.
        std::string out;
        for (const auto& c : commits) out += c.id + "\n";
        return out;
    };
    EXPECT_EQ(ids(repo->history(50, 0, "").value()), gitOut("log --format=%H"));
    // The first number is the page size and the second the commits to skip: past changes 8 and 7,
    // this page holds 6, 5 and 4.
    EXPECT_EQ(ids(repo->history(3, 2, "").value()), gitOut("log --format=%H --skip=2 -n 3"));
    EXPECT_EQ(ids(repo->history(50, 0, "projects/Plant/scripts/boot.py").value()),
              gitOut("log --format=%H -- projects/Plant/scripts/boot.py"));
    EXPECT_EQ(ids(repo->history(50, 0, "projects/Other/").value()), ids(repo->history(50, 0, "projects/Other").value()));
    EXPECT_EQ(ids(repo->history(50, 0, "projects/Other").value()), gitOut("log --format=%H -- projects/Other"));
    // The filter works on whole path parts, so the beginning of a folder name matches nothing.
    EXPECT_TRUE(repo->history(50, 0, "projects/Oth").value().empty());
    EXPECT_TRUE(repo->history(0, 0, "").value().empty());
    // Skipping beyond the oldest commit gives an empty page and not an error.
    EXPECT_TRUE(repo->history(5, 100, "").value().empty());

    const auto newest = repo->history(1, 0, "").value().at(0);
    EXPECT_EQ(newest.authorName, "jane");
    EXPECT_EQ(newest.summary, "change 8");
    EXPECT_EQ(newest.message, "change 8\n");
    EXPECT_EQ(newest.parents.size(), 1u);
    // The repository's time is in milliseconds and git's %at in seconds, hence the division.
    EXPECT_EQ(std::to_string(newest.time / 1000) + "\n", gitOut("log -1 --format=%at"));
    EXPECT_EQ(paths(newest.files, true), (std::set<std::string>{"added projects/Other/o8.json"}));
}

TEST_F(Inspect, BranchesListInByteOrderWithTheirMergeState) {
    open();
    // This branch is made before the next commit, so it ends up behind main but fully contained in
    // it, and counts as merged.
    ASSERT_TRUE(repo->createBranch("release", "HEAD").ok());
    save("projects/Plant/a.json", "{}");
    commitAll("a");
    ASSERT_TRUE(repo->createBranch("Main", "HEAD").ok());
    ASSERT_EQ(git("branch feature-1 main").status, 0);
    ASSERT_EQ(git("checkout -q feature-1").status, 0);
    // An empty commit gives feature-1 something main lacks without changing a file, so it is the
    // one branch listed as not merged.
    ASSERT_EQ(git("commit -q --allow-empty -m own").status, 0);
    ASSERT_EQ(git("checkout -q main").status, 0);
    auto branches = repo->listBranches();
    ASSERT_TRUE(branches.ok());
    std::vector<std::string> listed;
    for (const auto& b : branches.value()) listed.push_back(b.name + (b.current ? "*" : "") + (b.merged ? "+" : ""));
    // A star marks the current branch and a plus a merged one. Byte order puts capitals first, so
    // "Main" comes before "feature-1" and stays apart from "main".
    EXPECT_EQ(listed, (std::vector<std::string>{"Main+", "feature-1", "main*+", "release+"}));
}

TEST_F(Inspect, CheckoutPlanTurnsHeadIntoTheBranch) {
    open();
    ASSERT_TRUE(repo->createBranch("feature", "HEAD").ok());
    ASSERT_TRUE(repo->setHead("feature").ok());
    save("projects/Plant/only-on-feature.json", "{\"f\": 1}");
    fs::remove(root / "projects/Plant/scripts/boot.py");
    // The file was removed directly on disk, so the deletion has to be staged before the commit
    // can contain it.
    ASSERT_TRUE(repo->stageGatewayFiles(true).ok());
    commitAll("feature work");
    // This moves HEAD alone; the index and the files on disk stay as they were on feature.
    ASSERT_TRUE(repo->setHead("main").ok());

    EXPECT_EQ(repo->checkoutBranch("a b").error().message, "Not a valid branch name");
    EXPECT_EQ(repo->checkoutBranch("ghost").error().message, "No branch named 'ghost'");
    // The plan is empty although the folder still holds feature's files, so it is worked out from
    // commits and not from the disk.
    EXPECT_TRUE(repo->checkoutBranch("main").value().empty());
    auto plan = repo->checkoutBranch("feature");
    ASSERT_TRUE(plan.ok());
    ASSERT_EQ(plan.value().size(), 2u);
    EXPECT_EQ(plan.value()[0].path, "projects/Plant/only-on-feature.json");
    EXPECT_EQ(plan.value()[0].content, std::optional<std::string>("{\"f\": 1}"));
    EXPECT_EQ(plan.value()[1].path, "projects/Plant/scripts/boot.py");
    // No content means the file is to be deleted, because feature does not have it.
    EXPECT_FALSE(plan.value()[1].content.has_value());
}

TEST_F(Inspect, RevertPlanEqualsGitRevertNoCommit) {
    open();
    save("projects/Plant/added.json", "{\"x\": 1}\n");
    fs::remove(root / "projects/Plant/scripts/boot.py");
    save("projects/Plant/project.json", "{\n  \"name\": \"Plant\",\n  \"line\": 1\n}");
    edit(".gitignore", "# hand edit\n");
    // edit does not stage, so plain git does it here. The target commit then includes the ignore
    // file, which the plan must leave out.
    ASSERT_EQ(git("add .gitignore").status, 0);
    const std::string target = commitAll("several changes");
    // A later commit keeps the target from being the newest, so the plan has to undo one commit
    // and leave the work after it alone.
    save("projects/Plant/later.json", "{}");
    commitAll("later, unrelated");

    auto plan = repo->revert(target);
    ASSERT_TRUE(plan.ok()) << plan.error().message;
    std::map<std::string, std::optional<std::string>> ours;
    for (const auto& u : plan.value()) ours[u.path] = u.content;
    EXPECT_EQ(ours.count(".gitignore"), 0u);

    // The real revert runs in a clone, which leaves the index and files of the tested repository
    // untouched.
    const fs::path clone = root.string() + "-clone";
    ASSERT_EQ(run("git clone -q " + shellQuote(root.string()) + " " + shellQuote(clone.string())).status, 0);
    const auto reverted = run("git -C " + shellQuote(clone.string()) + " revert --no-commit " + target);
    ASSERT_EQ(reverted.status, 0) << reverted.out;
    std::set<std::string> theirs;
    // --no-commit leaves the result staged, so comparing the index with HEAD names exactly the
    // files git would change.
    for (const auto& p : lines(run("git -C " + shellQuote(clone.string()) + " diff --cached --name-only HEAD").out))
        if (p != ".gitignore") theirs.insert(p);
    std::set<std::string> planned;
    for (const auto& [p, c] : ours) {
        planned.insert(p);
        // Content in the plan must equal the clone's file after the revert, and a path without
        // content must be gone there.
        if (c) EXPECT_EQ(*c, readText(clone / p)) << p;
        else EXPECT_FALSE(fs::exists(clone / p)) << p;
    }
    EXPECT_EQ(planned, theirs);
    fs::remove_all(clone);

    EXPECT_EQ(repo->revert(gitOut("rev-list --max-parents=0 HEAD").substr(0, 40)).error().message,
              "The first commit has nothing before it to go back to");
}

TEST_F(Inspect, RevertThatLaterWorkCollidesWithIsAConflict) {
    open();
    save("projects/Plant/project.json", "{\n  \"name\": \"Plant\",\n  \"line\": 1\n}");
    const std::string target = commitAll("line 1");
    save("projects/Plant/project.json", "{\n  \"name\": \"Plant\",\n  \"line\": 2\n}");
    commitAll("line 2");
    auto plan = repo->revert(target);
    // Undoing the target would have to change the value 1 back, but the later commit has already
    // made it 2, so the two collide.
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().kind, GitErrorKind::Conflict);
    EXPECT_EQ(plan.error().paths, (std::vector<std::string>{"projects/Plant/project.json"}));
    const std::string undoneAlready = repo->history(1, 0, "").value()[0].id;
    save("projects/Plant/project.json", "{\n  \"name\": \"Plant\",\n  \"line\": 1\n}");
    commitAll("back to 1");
    EXPECT_TRUE(repo->revert(undoneAlready).value().empty());
}

TEST_F(Inspect, FilesAtACommit) {
    open();
    const std::string first = headId();
    // The explicit length keeps the bytes after the zero, and 0xff is not valid UTF-8, so content
    // has to travel as raw bytes.
    save("projects/Plant/later.json", std::string("a\0b\xff", 4));
    commitAll("later");
    EXPECT_EQ(repo->readFile("HEAD", "projects/Plant/later.json").value(), std::string("a\0b\xff", 4));
    EXPECT_EQ(repo->readFile("HEAD", ".gitignore").value(), GitRepository::ignoreFileText("arvane_project.json"));
    EXPECT_EQ(repo->readFile(first, "projects/Plant/later.json").error().message,
              "'projects/Plant/later.json' does not exist at that commit");
    // Where readFile reports an error, restoring a file to a commit that lacks it is a valid
    // request and means deleting it.
    EXPECT_FALSE(repo->restoreFile(first, "projects/Plant/later.json").value().content.has_value());
    EXPECT_EQ(repo->readFile("HEAD", "projects/Plant").error().message, "'projects/Plant' is a directory");
    EXPECT_EQ(repo->restoreFile("HEAD", "projects/Plant/scripts").error().message, "'projects/Plant/scripts' is a directory");
    // The ref is unknown too, yet the message is about the path, so the path is checked first. The
    // two restoreFile calls below rely on the same order.
    EXPECT_EQ(repo->readFile("nope", "arvane_users.json").error().message, "Not a version-controlled path");
    EXPECT_EQ(repo->restoreFile("nope", ".gitignore").error().message,
              "The ignore file is managed by Kordo and is not restored");
    EXPECT_EQ(repo->restoreFile("nope", "projects/a.tmp").error().message, "Not a version-controlled path");
}

TEST_F(Inspect, AnInterruptedBranchSwitchIsRepairedOnOpen) {
    open();
    ASSERT_TRUE(repo->createBranch("feature", "HEAD").ok());
    ASSERT_TRUE(repo->setHead("feature").ok());
    save("projects/Plant/feature.json", "{\"f\": 1}");
    commitAll("feature work");
    ASSERT_TRUE(repo->setHead("main").ok());
    fs::remove(root / "projects/Plant/feature.json");
    // Moving HEAD left feature's file on disk and in the index. It is removed and restaged so that
    // the interrupted switches start from a folder that really matches main.
    ASSERT_TRUE(repo->stageGatewayFiles(true).ok());
    ASSERT_EQ(gitOut("status --porcelain"), "");

    // HEAD moved, then the process died before the files were written.
    ASSERT_TRUE(repo->beginSwitch("main", "feature").ok());
    ASSERT_TRUE(repo->setHead("feature").ok());
    // Opening again runs the repair. The files still match main, so HEAD is put back to it.
    open();
    EXPECT_EQ(gitOut("symbolic-ref --short HEAD"), "main\n");
    EXPECT_EQ(gitOut("status --porcelain"), "");

    // HEAD moved and the files were written, but the record was not cleared.
    ASSERT_TRUE(repo->beginSwitch("main", "feature").ok());
    ASSERT_TRUE(repo->setHead("feature").ok());
    // This file is the only difference between the branches, so writing it makes the folder match
    // feature. The repair then has to finish the switch instead of undoing it, and bring the index
    // up to date.
    edit("projects/Plant/feature.json", "{\"f\": 1}");
    open();
    EXPECT_EQ(gitOut("symbolic-ref --short HEAD"), "feature\n");
    EXPECT_EQ(gitOut("status --porcelain"), "") << "the index was not restaged for the branch";
    // The record must be gone after the repair, or the next open would find an unfinished switch
    // again.
    EXPECT_FALSE(fs::exists(root / ".git/kordo-switch"));
}

}  // namespace
}  // namespace arvane::core::vcs::test
