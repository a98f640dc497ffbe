/*
 * Runs shell commands with a controlled git environment and gives the tests a fixture built on
 * them. git() works in the temporary root, and gitOut() also expects success and returns the
 * output. open() has to come before save and commitAll, because both use the repository it stores
 * in repo. At the end the fixture closes that repository, lets git check its objects and deletes
 * the folder.
 */
#pragma once
// A gateway folder in a fresh temporary directory, and the git command line
// as the oracle: every test can ask the real git client what it sees.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <variant>

#include "core/vcs/GitRepository.h"
#include "support/ShellQuote.h"
#include "support/TextFiles.h"

namespace arvane::core::vcs::test {

namespace fs = std::filesystem;

using kordo::testsupport::shellQuote;

struct CommandResult {
    // Stays at -1 when the shell could not be started or did not exit normally, so it differs from
    // real exit codes.
    int status = -1;
    std::string out;
};

// Runs a shell command with git isolated from the machine's configuration.
inline CommandResult run(const std::string& command) {
    // The fixed identity lets git commit without a user configuration. Error output is merged into
    // the result, so a failing check can print git's own message.
    const std::string full = "env HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null "
                             "GIT_AUTHOR_NAME=tester GIT_AUTHOR_EMAIL=t@example.com GIT_COMMITTER_NAME=tester "
                             "GIT_COMMITTER_EMAIL=t@example.com " +
                             command + " 2>&1";
    CommandResult result;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(full.c_str(), "r"), &pclose);
    if (!pipe) return result;
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) result.out.append(buffer.data(), n);
    // The exit status comes only from pclose, so it is called by hand. release() first takes the
    // stream from the smart pointer, which would otherwise close it a second time.
    const int raw = pclose(pipe.release());
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

// Returns a set because the tests compare which lines occur: order, repeats and empty lines are
// lost.
inline std::set<std::string> lines(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.insert(line);
    return out;
}

using kordo::testsupport::readText;
using kordo::testsupport::writeText;

class GatewayFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/kordo-vcs-XXXXXX";
        root = mkdtemp(pattern);
        writeText(root / "arvane_project.json", "{\n  \"schemaVersion\": 5\n}");
        writeText(root / "projects/Plant/project.json", "{\n  \"name\": \"Plant\"\n}");
        writeText(root / "projects/Plant/scripts/boot.py", "print('hi')\n");
        // These last two files must stay out of the repository; the tests look for them there.
        writeText(root / "arvane_users.json", "{\"users\": []}");
        writeText(root / "arvane_secrets.json", "{\"token\": \"s3cret\"}");
    }
    void TearDown() override {
        // Closes the repository before git inspects the files and before the folder is deleted.
        repo.reset();
        if (fs::exists(root / ".git")) {
            const auto fsck = git("fsck --no-progress");
            EXPECT_EQ(fsck.status, 0) << fsck.out;
        }
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    GitRepository& open() {
        // Closes the previous repository first, so a second open() reads its state from disk.
        // References returned by an earlier call are invalid from here on.
        repo.reset();
        auto opened = GitRepository::open(root, "arvane_project.json", CommitAuthor{"Arvane Kordo", ""});
        if (auto* error = std::get_if<std::string>(&opened)) {
            ADD_FAILURE() << *error;
            // ADD_FAILURE does not stop a test, and there is no repository to return, so the
            // exception ends it.
            throw std::runtime_error(*error);
        }
        repo = std::move(std::get<std::unique_ptr<GitRepository>>(opened));
        return *repo;
    }

    CommandResult git(const std::string& args) const { return run("git -C " + shellQuote(root.string()) + " " + args); }
    std::string gitOut(const std::string& args) const {
        const auto r = git(args);
        EXPECT_EQ(r.status, 0) << args << ": " << r.out;
        return r.out;
    }
    std::string headId() const {
        std::string id = gitOut("rev-parse HEAD");
        while (!id.empty() && id.back() == '\n') id.pop_back();
        return id;
    }
    void edit(const std::string& path, const std::string& text) const { writeText(root / path, text); }
    // A save of the gateway: write, then stage what the save wrote.
    void save(const std::string& path, const std::string& text) {
        edit(path, text);
        auto staged = repo->stageGatewayFiles(true);
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(staged.ok()) << staged.error().message;
    }
    std::string commitAll(const std::string& message, const std::string& author = "jane") {
        auto id = repo->commit(message, CommitAuthor{author, ""});
        EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message);
        return id.ok() ? id.value() : std::string();
    }

    fs::path root;
    std::unique_ptr<GitRepository> repo;
};

}  // namespace arvane::core::vcs::test
