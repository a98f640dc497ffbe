/*
 * Exercises StagingArea on a real folder: whole-tree commits, per-file changes, and recovery after
 * a commit was cut short. The crash tests share one path: lay down kOldFiles, start a second write
 * that stops at a chosen StagingStep, run recover, then read the tree back through ProjectFileTree
 * and compare it with one complete list. The stop comes either from a hook that returns true or
 * from SIGKILL in a forked child. Other tests build transaction folders by hand to give recovery
 * states that a normal commit would not leave. Commits return an error that is empty on success,
 * so ASSERT_FALSE around one means it worked.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/project/ProjectFileTree.h"
#include "core/project/StagingArea.h"
#include "support/TempDir.h"
#include "support/TextFiles.h"

namespace arvane::core {
namespace {

namespace fs = std::filesystem;
using kordo::testsupport::readText;
using kordo::testsupport::TempDir;
using kordo::testsupport::writeText;

// The two trees share "$order.json" and "shared.txt" with different content, and each has one path
// the other lacks. A half-applied commit therefore equals neither list, which is what lets the
// crash tests detect a mixture.
const std::vector<TreeFile> kOldFiles = {{"$order.json", "[\"Old\"]\n"}, {"Old/project.json", "{}\n"}, {"shared.txt", "old"}};
const std::vector<TreeFile> kNewFiles = {{"$order.json", "[\"New\"]\n"}, {"New/screens/A.json", "{}\n"}, {"shared.txt", "new"}};

// Turning both sides into maps makes the comparison independent of the order in which files are
// listed or read.
TreeFileMap asMap(const std::vector<TreeFile>& files) {
    TreeFileMap map;
    for (const auto& f : files) map.emplace(f.path, f.content);
    return map;
}

// A failed read is recorded as a test failure and gives an empty map, so the caller can go on
// comparing. The error text is streamed only if the expectation fails.
TreeFileMap treeOf(const fs::path& root) {
    auto files = ProjectFileTree::readFiles(root, "projects");
    EXPECT_TRUE(files.ok()) << files.error();
    return files ? files.value() : TreeFileMap{};
}

class StagingAreaTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so nothing carries over between tests. Rounds of a
    // loop inside one test do share this folder, which is why they clear "projects" first.
    TempDir dir;
    fs::path root() const { return dir.path(); }
    fs::path staging() const { return root() / ".arvane-staging"; }
};

TEST_F(StagingAreaTest, CommitReplacesTheTargetWithExactlyTheListedFiles) {
    // Both ways of putting a tree in place must give the same result: swapping it with the target,
    // and, with the exchange disabled, moving the old target aside first. The hook member stays
    // empty here.
    for (bool exchangeDisabled : {false, true}) {
        const StagingFaults faults{{}, exchangeDisabled};
        fs::remove_all(root() / "projects");
        // This path is in neither list, so a commit that merged into the target instead of
        // replacing it would leave it behind and fail the comparison.
        writeText(root() / "projects/stale/file.json", "{}");
        ASSERT_FALSE(StagingArea::commit(root(), "projects", kOldFiles, faults));
        EXPECT_EQ(treeOf(root()), asMap(kOldFiles));
        ASSERT_FALSE(StagingArea::commit(root(), "projects", kNewFiles, faults));
        EXPECT_EQ(treeOf(root()), asMap(kNewFiles));
        // fs::is_empty throws on a missing path, so this also requires that a commit leaves the
        // staging folder itself in place. Recovery differs: it removes the folder when nothing is
        // left in it.
        EXPECT_TRUE(fs::is_empty(staging()));
    }
    // An empty list is a valid commit: it empties the target but keeps the folder.
    ASSERT_FALSE(StagingArea::commit(root(), "projects", {}));
    EXPECT_TRUE(treeOf(root()).empty());
    EXPECT_TRUE(fs::is_directory(root() / "projects"));

    // None of the parent folders of this target exist yet, so the commit has to create them.
    ASSERT_FALSE(StagingArea::commit(root(), "deep/er/projects", kNewFiles));
    EXPECT_EQ(ProjectFileTree::readFiles(root(), "deep/er/projects").value(), asMap(kNewFiles));
}

TEST_F(StagingAreaTest, RefusalsLeaveTheTargetAndNoTransaction) {
    // This tree is the baseline that each refused commit below must leave untouched.
    ASSERT_FALSE(StagingArea::commit(root(), "projects", kOldFiles));
    struct Case {
        std::string target;
        std::vector<TreeFile> files;
        std::string error;
    };
    // The first three cases fail on a file path, the last three on the target. Those last three
    // pass no files, so the target is the only thing that can be refused.
    const std::vector<Case> cases = {
        {"projects", {{"a.json", "1"}, {"a.json", "2"}}, "file 'a.json' is listed twice"},
        {"projects", {{"../escape.json", "1"}}, "path '../escape.json' climbs out with '..'"},
        {"projects", {{"/abs.json", "1"}}, "path '/abs.json' is not relative"},
        {".arvane-staging", {}, "target '.arvane-staging' is inside the staging area"},
        {".arvane-staging/x", {}, "target '.arvane-staging/x' is inside the staging area"},
        {"../outside", {}, "path '../outside' climbs out with '..'"},
    };
    for (const auto& c : cases) {
        auto error = StagingArea::commit(root(), c.target, c.files);
        // This has to be an ASSERT, because the next line dereferences the optional.
        ASSERT_TRUE(error.has_value()) << c.error;
        EXPECT_EQ(*error, c.error);
        EXPECT_EQ(treeOf(root()), asMap(kOldFiles));
        EXPECT_TRUE(fs::is_empty(staging()));
    }
}

// What the target must hold after a crash at each step and the next recovery.
struct CrashCase {
    StagingStep step;
    // False means that the commit runs with the exchange disabled, so the tests pass the negated
    // value to StagingFaults.
    bool exchange;
    bool expectNew;
};

// Committed is the turning point: a stop at an earlier step must recover to the old tree, a stop
// there or later to the new one. Exchanged appears only with the exchange on, MovedAside only with
// it off.
const std::vector<CrashCase> kCrashCases = {
    {StagingStep::TreeStaged, true, false},    {StagingStep::TargetWritten, true, false},
    {StagingStep::MarkerWritten, true, false}, {StagingStep::Committed, true, true},
    {StagingStep::Exchanged, true, true},      {StagingStep::InPlace, true, true},
    {StagingStep::MarkerRemoved, true, true},  {StagingStep::Committed, false, true},
    {StagingStep::MovedAside, false, true},    {StagingStep::InPlace, false, true},
    {StagingStep::MarkerRemoved, false, true},
};

// Runs recovery and checks both the tree and the report. The how argument only labels failures,
// telling the hook test from the killed-process test.
void expectRecovered(const fs::path& root, const CrashCase& c, const char* how) {
    const StagingRecoveryReport report = StagingArea::recover(root);
    EXPECT_TRUE(report.errors.empty()) << how << ": " << report.errors[0];
    EXPECT_EQ(treeOf(root), asMap(c.expectNew ? kNewFiles : kOldFiles))
        << how << " step " << static_cast<int>(c.step) << " exchange " << c.exchange;
    // True when the crash leaves a commit marker for recovery to act on. MarkerRemoved is excluded
    // although it expects the new tree: the files are already in place and the marker is gone, so
    // recovery has only leftovers to discard. For that step finished is empty and discarded has
    // one entry.
    const bool committed = c.step != StagingStep::TreeStaged && c.step != StagingStep::TargetWritten &&
                           c.step != StagingStep::MarkerWritten && c.step != StagingStep::MarkerRemoved;
    EXPECT_EQ(report.finished, committed ? std::vector<std::string>{"projects"} : std::vector<std::string>{});
    EXPECT_EQ(report.discarded.size(), committed ? 0u : 1u);
    EXPECT_FALSE(fs::exists(root / ".arvane-staging"));
}

TEST_F(StagingAreaTest, CrashAtEveryStepRecoversToTheWholeOldOrNewTree) {
    for (const CrashCase& c : kCrashCases) {
        fs::remove_all(root() / "projects");
        ASSERT_FALSE(StagingArea::commit(root(), "projects", kOldFiles));
        bool reached = false;
        // The hook records whether it is at the wanted step and returns the same value; true stops
        // the commit. Since no later step runs after that, reached keeps its true value instead of
        // being overwritten by the next call.
        const StagingFaults faults{[&](StagingStep s) { return reached = (s == c.step); }, !c.exchange};
        auto error = StagingArea::commit(root(), "projects", kNewFiles, faults);
        ASSERT_TRUE(reached) << static_cast<int>(c.step);
        ASSERT_TRUE(error.has_value());
        if (c.step == StagingStep::Exchanged) {  // the swap keeps the target present throughout
            EXPECT_EQ(treeOf(root()), asMap(kNewFiles));
        }
        // Without the exchange there is a moment when the old tree has been moved away and the new
        // one is not yet in place, so the target is missing and recovery has to restore it.
        if (c.step == StagingStep::MovedAside) {
            EXPECT_FALSE(fs::exists(root() / "projects"));
        }
        expectRecovered(root(), c, "hook");
    }
}

TEST_F(StagingAreaTest, KilledWriterProcessIsCompletedOrDiscardedAtRecovery) {
    for (const CrashCase& c : kCrashCases) {
        fs::remove_all(root() / "projects");
        ASSERT_FALSE(StagingArea::commit(root(), "projects", kOldFiles));
        // The child works on the same folder on disk. It must not return into gtest, so it ends
        // either by the signal or by _exit, which skips destructors and exit handlers that belong
        // to the parent's run.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const StagingFaults faults{[&](StagingStep s) {
                                           // SIGKILL cannot be caught, so no destructor or cleanup
                                           // code in the child runs and the disk stays as it was
                                           // at that step. Returning false lets the commit go on
                                           // through the other steps.
                                           if (s == c.step) ::raise(SIGKILL);
                                           return false;
                                       },
                                       !c.exchange};
            StagingArea::commit(root(), "projects", kNewFiles, faults);
            ::_exit(3);  // the step was never reached
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Tells a child killed at the step from one that ended with exit code 3.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << static_cast<int>(c.step);
        expectRecovered(root(), c, "killed");
    }
}

// A save's transaction: of kOldFiles, "$order.json" and "shared.txt" change,
// "Old/project.json" goes, "New/screens/A.json" comes; kUntouched stays.
const TreeFile kUntouched{"Keep/screens/deep/K.json", "{\"keep\":1}\n"};
// Takes the list by value, so the shared constants are not modified.
std::vector<TreeFile> withUntouched(std::vector<TreeFile> files) {
    files.push_back(kUntouched);
    return files;
}
// Applying this list and kRemoved to kOldFiles gives exactly kNewFiles, so the change tests can
// compare against the same two trees as the full commits.
const std::vector<TreeFile> kChanged = {{"$order.json", "[\"New\"]\n"}, {"New/screens/A.json", "{}\n"}, {"shared.txt", "new"}};
const std::vector<std::string> kRemoved = {"Old/project.json"};

// Returns 0 when stat fails, so two missing files would compare equal. Callers need a separate
// check that the file exists.
ino_t inodeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(StagingAreaTest, ChangesWriteAndRemoveOnlyTheirFilesAndLeaveTheRestAsItWas) {
    ASSERT_FALSE(StagingArea::commit(root(), "projects", withUntouched(kOldFiles)));
    const ino_t untouched = inodeOf(root() / "projects" / kUntouched.path);
    ASSERT_FALSE(StagingArea::commitChanges(root(), "projects", kChanged, kRemoved));
    EXPECT_EQ(treeOf(root()), asMap(withUntouched(kNewFiles)));
    // Equal content alone would not show that the file was left alone; an unchanged inode shows it
    // was not replaced by a fresh copy. The tree comparison above rules out that it is missing.
    EXPECT_EQ(inodeOf(root() / "projects" / kUntouched.path), untouched);
    // The folder a removal emptied goes with it; the target stays.
    EXPECT_FALSE(fs::exists(root() / "projects/Old"));
    EXPECT_TRUE(fs::is_empty(staging()));

    // Refusals leave the tree as it is and no transaction behind.
    for (const auto& [changed, removed] :
         std::vector<std::pair<std::vector<TreeFile>, std::vector<std::string>>>{
             {{{"../escape.json", "1"}}, {}}, {{}, {"../../etc/passwd"}}, {{}, {"two\nlines"}},
             {{{"a.json", "1"}, {"a.json", "2"}}, {}}}) {
        // Covers a written path that climbs out, a removed path that climbs out, a removed path
        // with a line break, and a path listed twice. Only the presence of an error is checked,
        // not its text.
        EXPECT_TRUE(StagingArea::commitChanges(root(), "projects", changed, removed).has_value());
        EXPECT_EQ(treeOf(root()), asMap(withUntouched(kNewFiles)));
        EXPECT_TRUE(fs::is_empty(staging()));
    }
}

TEST_F(StagingAreaTest, ChangesCutShortAtEveryStepRecoverToAllOrNone) {
    // Exchanged and MovedAside are not in this list. The outcome flips at Committed, as it does
    // for full commits.
    const std::vector<std::pair<StagingStep, bool>> steps = {
        {StagingStep::TreeStaged, false}, {StagingStep::TargetWritten, false}, {StagingStep::MarkerWritten, false},
        {StagingStep::Committed, true},   {StagingStep::InPlace, true},        {StagingStep::MarkerRemoved, true}};
    for (const auto& [step, expectNew] : steps) {
        SCOPED_TRACE(static_cast<int>(step));
        fs::remove_all(root() / "projects");
        ASSERT_FALSE(StagingArea::commit(root(), "projects", withUntouched(kOldFiles)));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Only the child runs this hook, so the parent's later calls are not affected by it.
            const StagingFaults faults{[&](StagingStep s) {
                                           if (s == step) ::raise(SIGKILL);
                                           return false;
                                       },
                                       false};
            StagingArea::commitChanges(root(), "projects", kChanged, kRemoved, faults);
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        const StagingRecoveryReport report = StagingArea::recover(root());
        EXPECT_TRUE(report.errors.empty()) << report.errors[0];
        EXPECT_EQ(treeOf(root()), asMap(withUntouched(expectNew ? kNewFiles : kOldFiles)));
        EXPECT_FALSE(fs::exists(staging()));
    }
    // A part of the moves done before the crash is finished by recovery too.
    fs::remove_all(root() / "projects");
    ASSERT_FALSE(StagingArea::commit(root(), "projects", withUntouched(kOldFiles)));
    int moved = 0;
    // Stops once the transaction is committed but while its files still lie under "tree", so the
    // next lines can carry out one of the moves by hand.
    const StagingFaults afterCommit{[&](StagingStep s) { return s == StagingStep::Committed && ++moved > 0; }, false};
    ASSERT_TRUE(StagingArea::commitChanges(root(), "projects", kChanged, kRemoved, afterCommit).has_value());
    fs::path transaction;
    // Recovery removed the staging folder in the last round above, so the only entry now is the
    // transaction just left.
    for (const auto& entry : fs::directory_iterator(staging())) transaction = entry.path();
    // After this rename "shared.txt" is missing from the staged tree, and recovery has to take
    // that as a move already done, not as an error.
    fs::rename(transaction / "tree" / "shared.txt", root() / "projects" / "shared.txt");
    EXPECT_TRUE(StagingArea::recover(root()).errors.empty());
    EXPECT_EQ(treeOf(root()), asMap(withUntouched(kNewFiles)));
}

// Builds a committed transaction by hand, as an earlier run would have left it.
fs::path leaveCommitted(const fs::path& staging, const std::string& name, const std::vector<TreeFile>& files) {
    const fs::path t = staging / name;
    for (const auto& f : files) writeText(t / "tree" / f.path, f.content);
    // Writing the files creates "tree" only if there are any, so this covers an empty list.
    fs::create_directories(t / "tree");
    writeText(t / "target", "projects");
    // The presence of this file makes recovery finish the transaction; one without it is
    // discarded.
    writeText(t / "COMMITTED", "1\n");
    return t;
}

TEST_F(StagingAreaTest, RecoveryFinishesCommittedTransactionsOldestFirst) {
    writeText(root() / "projects/x.json", "{}");
    // Listed in any order, the one stamped later must end in place.
    leaveCommitted(staging(), "2000-1", kNewFiles);
    // Stamps must compare as numbers: 999, 1000, 2000. Sorted as text, "999-5" would come last and
    // its "first.json" would end up as the final tree instead of kNewFiles.
    leaveCommitted(staging(), "1000-99", kOldFiles);
    leaveCommitted(staging(), "999-5", {{"first.json", "{}"}});
    const auto report = StagingArea::recover(root());
    EXPECT_TRUE(report.errors.empty());
    EXPECT_EQ(report.finished, (std::vector<std::string>{"projects", "projects", "projects"}));
    EXPECT_EQ(treeOf(root()), asMap(kNewFiles));
    EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(StagingAreaTest, RecoveryLeavesWhatItCannotJudge) {
    writeText(root() / "projects/live.json", "live");
    const fs::path both = leaveCommitted(staging(), "100-1", kNewFiles);
    // An "old" folder beside an existing target is ambiguous, since either could be the current
    // tree. Recovery must report this and touch neither.
    writeText(both / "old/was.json", "was");
    const fs::path noTarget = staging() / "200-1";
    writeText(noTarget / "tree/a.json", "{}");
    writeText(noTarget / "COMMITTED", "1\n");
    writeText(staging() / "stray.txt", "keep me");
    // The link points to itself, so following it fails and the entry's type cannot be determined.
    fs::create_symlink("loop", staging() / "loop");
    fs::create_directories(staging() / "300-1");
    // Only a file named exactly "COMMITTED" counts as the marker, so this transaction was never
    // committed and is discarded.
    writeText(staging() / "300-1/COMMITTED.tmp", "1");

    const auto report = StagingArea::recover(root());
    // The stray text file is missing from this count: it is neither reported nor removed.
    ASSERT_EQ(report.errors.size(), 3u);
    EXPECT_EQ(report.errors[0].substr(0, 31), "cannot examine staging entry 'l");
    EXPECT_EQ(report.errors[1],
              "transaction '100-1': both the target and a moved-aside copy exist for 'projects'; refusing to guess "
              "which is current");
    EXPECT_EQ(report.errors[2], "transaction '200-1': cannot open '" + (noTarget / "target").string() + "'");
    EXPECT_EQ(report.discarded, std::vector<std::string>{"300-1"});
    EXPECT_TRUE(fs::exists(both / "tree/New/screens/A.json"));
    EXPECT_TRUE(fs::exists(noTarget / "tree/a.json"));
    EXPECT_EQ(readText(staging() / "stray.txt"), "keep me");
    EXPECT_EQ(readText(root() / "projects/live.json"), "live");
}

TEST_F(StagingAreaTest, RecoveryWithoutStagingFolderDoesNothing) {
    const auto report = StagingArea::recover(root());
    EXPECT_TRUE(report.finished.empty() && report.discarded.empty() && report.errors.empty());
    EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(StagingAreaTest, TargetNameIsTakenFromTheMarkerFolderUnchanged) {
    const fs::path t = leaveCommitted(staging(), "1-1", kNewFiles);
    // The line break must become part of the folder name. Trimming it would send the tree to
    // "projects" instead.
    writeText(t / "target", "projects\n");
    const auto report = StagingArea::recover(root());
    ASSERT_EQ(report.finished, std::vector<std::string>{"projects\n"});
    EXPECT_TRUE(fs::exists(root() / "projects\n/$order.json"));
}

TEST_F(StagingAreaTest, RenameWithRetryGivesUpWithTheLastError) {
    const auto start = std::chrono::steady_clock::now();
    const auto ec = StagingArea::renameWithRetry(root() / "missing", root() / "x");
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    // A rename that keeps failing is retried for at least a second before the error comes back, so
    // this test takes that long.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    writeText(root() / "a", "1");
    EXPECT_FALSE(StagingArea::renameWithRetry(root() / "a", root() / "b"));
    EXPECT_EQ(readText(root() / "b"), "1");
}

}  // namespace
}  // namespace arvane::core
