/*
 * These tests drive GitRepository on a temporary gateway folder and check the outcome mostly
 * through the real git client, not through the class's own answers. The plain tests cover the
 * rules that need no folder: which paths are versioned, the ignore text, branch names and
 * signatures. The fixture tests start from open(), since save, commitAll and repo work on the
 * repository it leaves behind. From there they stage, commit, branch or reopen, and compare git's
 * output. Error messages are compared word for word, so rewording one in the class means changing
 * it here too.
 */
#include "GitTestSupport.h"

#include <git2.h>

#include <chrono>
#include <thread>

namespace arvane::core::vcs::test {
namespace {

using Repository = GatewayFolder;

TEST(VersionControlledSet, DecidesByTheGatewayRule) {
    struct Case {
        const char* path;
        bool accepted;
    };
    // The config file counts only at the root, so the same name under sub/ is refused. Dots are
    // judged by whole path segment: "projects/a..b" passes because its segment is "a..b", while
    // "projects/a/../b" has a segment that is exactly "..". Matching is case-sensitive, and a bare
    // folder or a trailing slash is not a file path.
    const Case cases[] = {
        {".gitignore", true},          {"arvane_project.json", true},   {"projects/a.json", true},
        {"projects/x/y/z.py", true},   {"projects/.hidden", true},      {"projects/a..b", true},
        {"", false},                   {"/projects/a.json", false},     {"projects\\a.json", false},
        {"projects", false},           {"projects/", false},            {"projects/a/", false},
        {"projects//a", false},        {"projects/./a", false},         {"projects/a/../b", false},
        {"projects/a.tmp", false},     {"Projects/a.json", false},      {"arvane_users.json", false},
        {"logs/x.log", false},         {"sub/arvane_project.json", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GitRepository::isVersionControlledPath(c.path, "arvane_project.json"), c.accepted) << c.path;
    }
    // An empty config name must not widen the set: the usual config file then falls outside it,
    // while paths under projects/ are still accepted.
    EXPECT_FALSE(GitRepository::isVersionControlledPath("arvane_project.json", ""));
    EXPECT_TRUE(GitRepository::isVersionControlledPath("projects/a", ""));
}

TEST(VersionControlledSet, IgnoreFileEscapesTheConfigName) {
    const auto patternLines = [](const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("# ", 0) != 0) out.push_back(line);
        return out;
    };
    EXPECT_EQ(patternLines(GitRepository::ignoreFileText("arvane_project.json")),
              (std::vector<std::string>{"/*", "!/.gitignore", "!/arvane_project.json", "!/projects/", "*.tmp"}));
    EXPECT_EQ(patternLines(GitRepository::ignoreFileText("my config!.json"))[2], "!/my\\ config\\!.json");
    // Without the backslashes git would read [1] as a character class, and the pattern would let
    // in a1.json instead of the config file.
    EXPECT_EQ(patternLines(GitRepository::ignoreFileText("a[1].json"))[2], "!/a\\[1\\].json");
}

TEST(BranchNames, FollowTheRule) {
    // "head" and "x.LOCK" pass because the reserved name HEAD and the ending .lock are compared
    // with their exact case.
    for (const char* ok : {"main", "release-1.2", "x", "A_b.c", "head", "x.LOCK"})
        EXPECT_TRUE(GitRepository::isValidBranchName(ok)) << ok;
    EXPECT_TRUE(GitRepository::isValidBranchName(std::string(100, 'a')));
    // The rule is narrower than git's own: "feature/x" is a legal branch name for git but is
    // refused here. The last entry ends in the two UTF-8 bytes of an accented letter, so letters
    // outside ASCII are refused too. Length is checked on both sides of the limit, 100 characters
    // passing and 101 failing.
    for (const char* bad : {"", "-x", ".x", "x.", "a..b", "x.lock", "HEAD", "feature/x", "a b", "caf\xC3\xA9"})
        EXPECT_FALSE(GitRepository::isValidBranchName(bad)) << bad;
    EXPECT_FALSE(GitRepository::isValidBranchName(std::string(101, 'a')));
}

TEST(Signatures, AreCleanedOfMarkupAndSpaces) {
    // Angle brackets enclose the address in a git signature line, so they are removed from the
    // field. Spaces are trimmed at the ends but kept between words.
    EXPECT_EQ(cleanSignatureField("  Jane <jd>  "), "Jane jd");
    // Line breaks vanish without leaving a space. One left in place would end the header line of
    // the commit object early.
    EXPECT_EQ(cleanSignatureField("a\nb\rc\0d"), "abc");
    // A field of nothing but spaces becomes empty, which is how commit can tell that an author
    // name is missing.
    EXPECT_EQ(cleanSignatureField("   "), "");
}

TEST_F(Repository, FirstOpenImportsOnlyTheGatewayFilesAndAnyGitClientCanCloneThem) {
    auto& r = open();
    EXPECT_TRUE(r.created());
    // SetUp also puts arvane_users.json and arvane_secrets.json in the folder. Comparing the whole
    // set, not just looking for the expected names, proves that neither was imported.
    EXPECT_EQ(lines(gitOut("ls-files")),
              (std::set<std::string>{".gitignore", "arvane_project.json", "projects/Plant/project.json",
                                     "projects/Plant/scripts/boot.py"}));
    EXPECT_EQ(gitOut("symbolic-ref HEAD"), "refs/heads/main\n");
    EXPECT_EQ(gitOut("log '--format=%an|%ae|%cn|%ce'"),
              "Arvane Kordo|arvane.kordo@localhost|Arvane Kordo|arvane.kordo@localhost\n");
    EXPECT_EQ(gitOut("log --format=%B -1"), std::string(GitRepository::kInitialMessage) + "\n");
    // The attribute turns off line-ending conversion for all paths, and core.autocrlf=false does
    // the same in the configuration. Together they keep the committed bytes equal to the bytes on
    // disk, whichever git client works in the folder.
    EXPECT_EQ(readText(root / ".git/info/attributes"), "* -text\n");
    EXPECT_EQ(gitOut("config --local --get core.autocrlf"), "false\n");
    EXPECT_EQ(gitOut("status --porcelain"), "");

    // The clone sits beside root, not inside it, so the fixture's clean-up does not reach it and
    // the test removes it itself.
    const fs::path clone = root.string() + "-clone";
    ASSERT_EQ(run("git clone -q " + shellQuote(root.string()) + " " + shellQuote(clone.string())).status, 0);
    // The objects are written by the gateway's own loose backend, not git's.
    EXPECT_EQ(run("git -C " + shellQuote(root.string()) + " fsck --full --strict --no-progress").status, 0);
    EXPECT_EQ(readText(clone / "projects/Plant/scripts/boot.py"), "print('hi')\n");
    EXPECT_FALSE(fs::exists(clone / "arvane_secrets.json"));
    fs::remove_all(clone);
}

TEST_F(Repository, ReopeningMakesNoCommitAndRewritesNothing) {
    open();
    const auto ignoreTime = fs::last_write_time(root / ".gitignore");
    const auto attributesTime = fs::last_write_time(root / ".git/info/attributes");
    // Lets the clock move on, so that a file rewritten with the same content would still show a
    // later time. Without the pause a rewrite could fall within the same timestamp and go
    // unnoticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto& again = open();
    EXPECT_FALSE(again.created());
    EXPECT_EQ(gitOut("rev-list --count HEAD"), "1\n");
    EXPECT_EQ(fs::last_write_time(root / ".gitignore"), ignoreTime);
    EXPECT_EQ(fs::last_write_time(root / ".git/info/attributes"), attributesTime);
}

TEST_F(Repository, OpenRefusesWhatItCannotUse) {
    // open returns either a repository or a text with the reason. An unexpected success becomes
    // the word "opened", so the comparison fails with a readable value. The root parameter hides
    // the fixture's member on purpose of the call: each case passes its own folder.
    const auto reason = [](const fs::path& root, const std::string& name) {
        auto opened = GitRepository::open(root, name, CommitAuthor{"Arvane Kordo", ""});
        return std::holds_alternative<std::string>(opened) ? std::get<std::string>(opened) : std::string("opened");
    };
    EXPECT_EQ(reason(root, ""), "The config file name must be a plain file name: ''");
    EXPECT_EQ(reason(root, "a/b.json"), "The config file name must be a plain file name: 'a/b.json'");
    EXPECT_EQ(reason(root / "missing", "x.json"), "The gateway root '" + (root / "missing").string() + "' is not a directory");
    // This path exists but is a regular file, so existence alone is not enough to pass as a root.
    EXPECT_EQ(reason(root / "arvane_users.json", "x.json"),
              "The gateway root '" + (root / "arvane_users.json").string() + "' is not a directory");
    const fs::path bare = root / "bare.git";
    ASSERT_EQ(run("git init -q --bare " + shellQuote(bare.string())).status, 0);
    EXPECT_EQ(reason(bare, "x.json"), "The repository at '" + bare.string() + "' is bare; Kordo needs a working tree");
}

TEST_F(Repository, OpensItsOwnRepositoryInsideAnotherOne) {
    // The outer folder becomes a repository first. Git normally searches upwards for one, and if
    // open did the same it would adopt the outer repository instead of creating one in gateway/.
    ASSERT_EQ(git("init -q").status, 0);
    const fs::path inner = root / "gateway";
    writeText(inner / "cfg.json", "{}");
    auto opened = GitRepository::open(inner, "cfg.json", CommitAuthor{"Arvane Kordo", ""});
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<GitRepository>>(opened));
    EXPECT_TRUE(fs::exists(inner / ".git"));
    // rev-parse HEAD fails while a repository has no commit, so a non-zero status shows that the
    // import did not land in the outer one.
    EXPECT_NE(git("rev-parse HEAD").status, 0) << "the outer repository got a commit";
}

TEST_F(Repository, StagingFollowsTheSetWhateverTheIndexHeld) {
    open();
    edit("projects/Plant/new.json", "{}");
    edit("notes.txt", "stray");
    // The -f is needed because the ignore file excludes notes.txt, and a plain add would refuse
    // it.
    ASSERT_EQ(git("add -f notes.txt").status, 0);
    // With false, staging does not take up new project files from the working tree, yet it still
    // removes index entries outside the versioned set. So new.json stays unstaged and notes.txt
    // leaves the index, which then equals HEAD again.
    ASSERT_TRUE(repo->stageGatewayFiles(false).ok());
    EXPECT_EQ(gitOut("diff --cached --name-only"), "") << "a project file was staged without the tree, or the stray stayed";
    EXPECT_EQ(gitOut("ls-files notes.txt"), "");

    edit("projects/Plant/junk.tmp", "x");
    // This content would stop git from ignoring anything. The next staging call has to write the
    // generated text back, and must not let junk.tmp in meanwhile.
    edit(".gitignore", "!*\n");
    fs::remove(root / "projects/Plant/scripts/boot.py");
    ASSERT_TRUE(repo->stageGatewayFiles(true).ok());
    EXPECT_EQ(lines(gitOut("diff --cached --name-status")),
              (std::set<std::string>{"A\tprojects/Plant/new.json", "D\tprojects/Plant/scripts/boot.py"}));
    EXPECT_EQ(readText(root / ".gitignore"), GitRepository::ignoreFileText("arvane_project.json"));
    // Compares the raw bytes of the index file, not just its entries, so a second call with
    // nothing to do must leave the file as it was.
    const std::string before = readText(root / ".git/index");
    ASSERT_TRUE(repo->stageGatewayFiles(true).ok());
    EXPECT_EQ(readText(root / ".git/index"), before);
}

TEST_F(Repository, AConfigurationWithAClearTextCredentialIsNotStaged) {
    open();
    const std::string staged = gitOut("ls-files -s arvane_project.json");
    edit("projects/Plant/new.json", "{}");
    // The clear-text password sits in the second connection, and the error names it by a
    // zero-based position: historian.connections[1].password.
    edit("arvane_project.json", R"({"schemaVersion": 5, "historian": {"connections": [{"name": "a"}, {"name": "b", "password": "hunter2"}]}})");
    auto refused = repo->stageGatewayFiles(true);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, GitErrorKind::InvalidArgument);
    EXPECT_NE(refused.error().message.find("historian.connections[1].password"), std::string::npos) << refused.error().message;
    // The refusal covers the config file alone. The call reports an error, but new.json has been
    // staged all the same, so a caller must not take an error to mean that the index is untouched.
    EXPECT_EQ(gitOut("diff --cached --name-only"), "projects/Plant/new.json\n");
    EXPECT_EQ(gitOut("ls-files -s arvane_project.json"), staged) << "the credential reached the index";
    EXPECT_EQ(repo->commit("x", {"jane", ""}).ok(), true);
    // git grep exits with 1 when it finds nothing, and gitOut treats a non-zero status as a
    // failure. The trailing "true" gives the shell a zero status, leaving the empty output as the
    // thing to check.
    EXPECT_EQ(gitOut("grep -c hunter2 HEAD -- arvane_project.json; true"), "");

    // A password given as an object that names a secret is accepted, since the value itself is not
    // in the file.
    edit("arvane_project.json", R"({"schemaVersion": 5, "historian": {"connections": [{"name": "b", "password": {"secret": "db"}}]}})");
    ASSERT_TRUE(repo->stageGatewayFiles(true).ok());
    EXPECT_EQ(gitOut("diff --cached --name-only"), "arvane_project.json\n");
}

TEST_F(Repository, AFirstOpenLeavesOutAProjectFileWithAClearTextCredential) {
    edit("arvane_project.json", R"({"smtp": {"host": "mail", "password": "hunter2"}})");
    // The fixture's open() throws when the repository cannot be opened, so getting past this line
    // shows that a clear-text credential does not block the first open. Only the config file is
    // left out of the import.
    auto& r = open();
    EXPECT_TRUE(r.created());
    EXPECT_EQ(lines(gitOut("ls-files")), (std::set<std::string>{".gitignore", "projects/Plant/project.json",
                                                                "projects/Plant/scripts/boot.py"}));
}

TEST_F(Repository, CommitsRecordTheAuthorAndOnlyWhatIsStaged) {
    open();
    // The first open has already committed the gateway files, so the index equals HEAD and there
    // is nothing to commit.
    EXPECT_EQ(repo->commit("x", CommitAuthor{"jane", ""}).error().kind, GitErrorKind::NothingToCommit);
    save("projects/Plant/project.json", "{\"name\": \"Plant\", \"v\": 2}");
    // edit writes without staging, unlike save above. The list of committed files below must
    // therefore not contain boot.py.
    edit("projects/Plant/scripts/boot.py", "print('unstaged')\n");
    const std::string id = commitAll("Raise v");
    EXPECT_EQ(id.size(), 40u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two line breaks end the output: commit adds one to a message that lacks it, and git log adds
    // its own after each entry.
    EXPECT_EQ(gitOut("log -1 '--format=%an|%ae|%B'"), "jane|jane@localhost|Raise v\n\n");
    EXPECT_EQ(gitOut("show --format= --name-only HEAD"), "projects/Plant/project.json\n");

    // The name " <> " is empty once cleaned, yet the first error is NothingToCommit: the check for
    // staged changes comes before the check of the author. Once a.json is staged, the same author
    // gets the message about the name.
    const auto noName = repo->commit("x", CommitAuthor{" <> ", "a@b"});
    EXPECT_EQ(noName.error().kind, GitErrorKind::NothingToCommit);
    save("projects/Plant/a.json", "{}");
    EXPECT_EQ(repo->commit("x", CommitAuthor{" <> ", "a@b"}).error().message, "A commit needs an author name");
    commitAll("");
    EXPECT_EQ(gitOut("cat-file commit HEAD").substr(gitOut("cat-file commit HEAD").size() - 2), "\n\n");
    save("projects/Plant/b.json", "{}");
    // This message already ends in a line break and is stored unchanged. The third break in the
    // output comes from git log.
    commitAll("two\n\n");
    EXPECT_EQ(gitOut("log -1 --format=%B"), "two\n\n\n");
}

TEST_F(Repository, CommitPathsCommitsTheChosenPathsOnly) {
    open();
    save("projects/Plant/a.json", "{\"a\": 1}");
    save("projects/Plant/b.json", "{\"b\": 1}");
    fs::remove(root / "projects/Plant/scripts/boot.py");
    ASSERT_TRUE(repo->stageGatewayFiles(true).ok());

    EXPECT_EQ(repo->commitPaths({}, "m", {"ai", ""}).error().message, "No path to commit");
    // One unacceptable path refuses the whole call, even next to a good one. The ignore file is
    // versioned, but it cannot be chosen for a commit.
    EXPECT_EQ(repo->commitPaths({"projects/Plant/a.json", ".gitignore"}, "m", {"ai", ""}).error().message,
              "'.gitignore' is not a tracked path");
    EXPECT_EQ(repo->commitPaths({"logs/x.log"}, "m", {"ai", ""}).error().message, "'logs/x.log' is not a tracked path");
    // boot.py no longer exists on disk. Naming a deleted path commits its deletion.
    auto id = repo->commitPaths({"projects/Plant/a.json", "projects/Plant/scripts/boot.py"}, "m", {"ai", ""});
    ASSERT_TRUE(id.ok()) << id.error().message;
    EXPECT_EQ(lines(gitOut("show --format= --name-status HEAD")),
              (std::set<std::string>{"A\tprojects/Plant/a.json", "D\tprojects/Plant/scripts/boot.py"}));
    // b.json was staged but not chosen, so it has to stay staged for a later commit.
    EXPECT_EQ(gitOut("diff --cached --name-only"), "projects/Plant/b.json\n");
    // a.json now equals its version in HEAD, so choosing it again yields no change, although
    // b.json is still waiting in the index.
    EXPECT_EQ(repo->commitPaths({"projects/Plant/a.json"}, "m", {"ai", ""}).error().kind, GitErrorKind::NothingToCommit);
}

TEST_F(Repository, BranchesAreCreatedWithoutMovingHead) {
    open();
    EXPECT_EQ(repo->createBranch("feature-1", "").error().message, "Malformed ref");
    auto created = repo->createBranch("feature-1", "HEAD");
    ASSERT_TRUE(created.ok());
    EXPECT_EQ(created.value().head, headId());
    EXPECT_FALSE(created.value().current);
    EXPECT_EQ(gitOut("symbolic-ref --short HEAD"), "main\n");
    EXPECT_EQ(repo->createBranch("feature-1", "HEAD").error().message, "A branch named 'feature-1' already exists");
    EXPECT_EQ(repo->createBranch("x", "nowhere").error().message, "Unknown ref 'nowhere'");
    EXPECT_EQ(repo->createBranch("feature/x", "HEAD").error().message,
              "Branch names use letters, digits, '-', '_' and '.'");
    // A well-formed name is looked up and reported as absent, while a malformed one is refused
    // with a different message.
    EXPECT_EQ(repo->setHead("nope").error().message, "No branch named 'nope'");
    EXPECT_EQ(repo->setHead("feature/x").error().message, "Not a valid branch name");
    ASSERT_TRUE(repo->setHead("feature-1").ok());
    EXPECT_EQ(gitOut("symbolic-ref --short HEAD"), "feature-1\n");
}

TEST_F(Repository, RefsAreCheckedBeforeTheyAreResolved) {
    open();
    // readFile serves as the probe because it takes a ref; the config file exists in the first
    // commit, so an error here comes from the ref.
    const auto message = [&](const std::string& ref) {
        auto r = repo->readFile(ref, "arvane_project.json");
        return r.ok() ? std::string("ok") : r.error().message;
    };
    EXPECT_EQ(message(""), "Malformed ref");
    EXPECT_EQ(message(std::string(201, 'a')), "Malformed ref");
    EXPECT_EQ(message("-x"), "Malformed ref");
    EXPECT_EQ(message("a\tb"), "Malformed ref");
    EXPECT_EQ(message("a\x7f"), "Malformed ref");
    // With 200 characters the ref passes the form check and fails only at the lookup, which puts
    // the limit between 200 and 201.
    EXPECT_EQ(message(std::string(200, 'a')), "Unknown ref '" + std::string(200, 'a') + "'");
    // The id of a tree is a real object and resolves, but it is not a commit and so needs its own
    // message. pop_back removes the line break that git prints.
    std::string tree = gitOut("rev-parse HEAD^{tree}");
    tree.pop_back();
    EXPECT_EQ(message(tree), "'" + tree + "' is not a commit");
    EXPECT_EQ(message("main"), "ok");
    EXPECT_EQ(message(headId().substr(0, 8)), "ok");
}

}  // namespace
}  // namespace arvane::core::vcs::test

namespace arvane::core::vcs::test {
namespace {

TEST(Signatures, AnAuthorWithoutAnAddressGetsOneMadeFromTheName) {
    // Letters become lower case, and each run of other characters turns into one dot, with none
    // kept at either end. "O'Neil  Jr." gives o.neil.jr: the apostrophe is one run, the two spaces
    // another, and the final dot is dropped. Accented letters count as other characters, so
    // "Ünïcode" leaves n.code. When nothing remains, the name is kordo.
    const std::pair<const char*, const char*> cases[] = {
        {"Arvane Kordo", "arvane.kordo@localhost"}, {"jane", "jane@localhost"},
        {"O'Neil  Jr.", "o.neil.jr@localhost"},     {"svc_agent-7", "svc_agent-7@localhost"},
        {"Ünïcode", "n.code@localhost"},            {"***", "kordo@localhost"},
    };
    for (const auto& [name, address] : cases) EXPECT_EQ(addressFor(name), address) << name;
}

TEST_F(Repository, AWriteAnnouncedButNeverStagedIsStagedAtTheNextOpen) {
    auto& r = open();
    // The announcement has to outlive this object, because the repository is closed and reopened
    // before it is used.
    ASSERT_TRUE(r.noteWriteComing().ok());
    // The write lands; the process dies before it stages it.
    edit("projects/Plant/project.json", "{\n  \"name\": \"Plant\",\n  \"v\": 2\n}");
    auto& reopened = open();
    // In porcelain output the first column is the index and the second the working tree. Here " M"
    // shows that reopening alone stages nothing; after stageInterruptedWrite the mark moves to the
    // first column.
    EXPECT_EQ(gitOut("status --porcelain"), " M projects/Plant/project.json\n");
    auto staged = reopened.stageInterruptedWrite();
    ASSERT_TRUE(staged.ok()) << staged.error().message;
    EXPECT_TRUE(staged.value());
    EXPECT_EQ(gitOut("status --porcelain"), "M  projects/Plant/project.json\n");
    // Only once: an edit made behind the gateway's back stays out of band.
    edit("projects/Plant/scripts/boot.py", "print('edited')\n");
    // The announcement was used up by the call before, so the same change of state must not be
    // applied to this later edit.
    EXPECT_FALSE(open().stageInterruptedWrite().value());
    EXPECT_EQ(gitOut("status --porcelain"), "M  projects/Plant/project.json\n M projects/Plant/scripts/boot.py\n");
    // A write that was staged leaves nothing to do.
    ASSERT_TRUE(repo->noteWriteComing().ok());
    save("projects/Plant/project.json", "{\n  \"name\": \"Plant\",\n  \"v\": 3\n}");
    EXPECT_FALSE(open().stageInterruptedWrite().value());
}

TEST_F(Repository, ARepositoryMadeBeforeTheProjectFileGetsItsImportOnceTheFileExists) {
    fs::remove(root / "arvane_project.json");
    auto& r = open();
    EXPECT_TRUE(r.created());
    // The repository was created, but without the config file the import was put off, so HEAD does
    // not yet point to a commit.
    EXPECT_EQ(git("rev-parse --verify -q HEAD").status == 0, false);
    writeText(root / "arvane_project.json", "{\n  \"schemaVersion\": 5\n}");
    auto first = r.recordInitialImport(CommitAuthor{"Arvane Kordo", ""});
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_TRUE(first.value());
    EXPECT_EQ(gitOut("log --format=%s"), "Initial import of the gateway configuration\n");
    EXPECT_NE(gitOut("ls-tree -r --name-only HEAD").find("arvane_project.json"), std::string::npos);
    // A second call succeeds with the value false and adds no commit, so it can be repeated
    // without harm to the history.
    EXPECT_FALSE(r.recordInitialImport(CommitAuthor{"Arvane Kordo", ""}).value());
    EXPECT_EQ(gitOut("rev-list --count HEAD"), "1\n");
}

}  // namespace
}  // namespace arvane::core::vcs::test
