/*
 * Wraps one libgit2 repository handle so that a gateway folder's configuration can be recorded as
 * git history. Opening prepares the folder in a fixed order: object storage and line-ending
 * settings come first, then the ignore file, then either an initial commit or the repair of a
 * broken-off branch switch. Commits start from the index rather than the files: a tree is written
 * from it, compared with HEAD's tree, and turned into a commit only when it differs. Library
 * failures become error values carrying libgit2's last message, read before clean-up can replace
 * it. Two small record files inside the repository folder carry unfinished work across a crash.
 */
#include "core/vcs/GitRepository.h"

#include <git2.h>
#include <git2/sys/odb_backend.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/base/AtomicFile.h"

namespace arvane::core::vcs {

namespace fs = std::filesystem;

// One overload per object type lets a single stateless deleter serve all the smart pointer
// aliases. unique_ptr skips the deleter for null, so an empty CommitPtr or TreePtr can stand for
// "there is none".
void GitFree::operator()(git_commit* p) const noexcept { git_commit_free(p); }
void GitFree::operator()(git_tree* p) const noexcept { git_tree_free(p); }
void GitFree::operator()(git_index* p) const noexcept { git_index_free(p); }
void GitFree::operator()(git_diff* p) const noexcept { git_diff_free(p); }

// There is no default case, so a compiler can warn when a new kind is not handled. Modified leaves
// the switch and shares the final return with values outside the enumeration.
std::string_view changeKindName(GitChangeKind kind) noexcept {
    switch (kind) {
        case GitChangeKind::Added: return "added";
        case GitChangeKind::Deleted: return "deleted";
        case GitChangeKind::Renamed: return "renamed";
        case GitChangeKind::TypeChange: return "typechange";
        case GitChangeKind::Modified: break;
    }
    return "modified";
}

// Call this straight after the failing library call: libgit2 keeps one last error per thread, and
// a later call, even a clean-up one, may replace it.
std::string stageMessage(std::string_view stage) {
    const git_error* last = git_error_last();
    if (last != nullptr && last->message != nullptr && last->message[0] != '\0') {
        return std::string(stage) + ": " + last->message;
    }
    return std::string(stage);
}

GitError stageError(std::string_view stage) { return GitError{GitErrorKind::Internal, stageMessage(stage), {}}; }

std::string oidToHex(const git_oid& id) {
    // The extra byte holds the terminator; git_oid_tostr shortens the id to fit the size it is
    // given, so a buffer without it would lose the last hex digit.
    char buffer[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(buffer, sizeof buffer, &id);
    return buffer;
}

// A commit header stores "name <email> time" on one line, so these characters would break its
// parsing. Trimming runs after the dropping, because a removed character can expose a space: "
// <Ann Lee> " first becomes " Ann Lee ", then "Ann Lee". Spaces inside the text stay.
std::string cleanSignatureField(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\0' || c == '\n' || c == '\r' || c == '<' || c == '>') continue;
        out.push_back(c);
    }
    const auto first = out.find_first_not_of(' ');
    // Text that was empty, or held nothing but spaces and dropped characters, comes back empty;
    // createCommit relies on that to detect a missing name or email.
    if (first == std::string::npos) return {};
    const auto last = out.find_last_not_of(' ');
    return out.substr(first, last - first + 1);
}

std::string addressFor(std::string_view name) {
    // The local part keeps letters, digits, '.', '_' and '-'; the rest of a
    // name (spaces, accents, punctuation) becomes a single '.'.
    std::string local;
    for (const char c : name) {
        // Bytes of a multi-byte UTF-8 character are negative where char is signed; the cast gives
        // them their real value, above the ASCII ranges tested below.
        const auto b = static_cast<unsigned char>(c);
        // A '.' is not in this set. It takes the last branch with the other characters, so runs
        // collapse and none can lead: "J. Doe" gives "j", then one '.' for both the dot and the
        // space, then "doe", which makes "j.doe@localhost".
        const bool keep = (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || c == '_' || c == '-';
        if (b >= 'A' && b <= 'Z') {
            local.push_back(static_cast<char>(b - 'A' + 'a'));
        } else if (keep) {
            local.push_back(c);
        } else if (!local.empty() && local.back() != '.') {
            local.push_back('.');
        }
    }
    while (!local.empty() && local.back() == '.') local.pop_back();
    // Reached when no character was kept, as for an empty name or one written wholly in a
    // non-Latin script.
    if (local.empty()) local = "kordo";
    return local + "@localhost";
}

FileWriteOutcome writeFileIfChanged(const fs::path& path, std::string_view text) {
    {
        // Binary mode compares the exact bytes, without newline translation. The enclosing block
        // closes the stream before the file is replaced.
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::ostringstream current;
            current << in.rdbuf();
            // A read that broke off must not count as a match, so it falls through to the write,
            // as does a file that could not be opened. The second flag of the result tells an
            // unchanged file from a rewritten one.
            if (!in.bad() && current.str() == text) return {true, false};
        }
    }
    // A crash mid-write leaves the old file or the new one, never half of it.
    try {
        core::atomicWriteFile(path, text);
    } catch (const std::exception&) {
        return {false, false};
    }
    return {true, true};
}

GitRepository::GitRepository(fs::path root, std::string configFileName)
    : root_(std::move(root)), configFileName_(std::move(configFileName)) {
    // The library counts initialisations, so each object pairs this call with the shutdown in its
    // destructor, and several repositories can live side by side.
    git_libgit2_init();
    // No git configuration outside the repository is ever read: no user
    // identity, global ignore rules or line-ending settings of the machine.
    for (const int level : {GIT_CONFIG_LEVEL_PROGRAMDATA, GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG,
                            GIT_CONFIG_LEVEL_GLOBAL}) {
        // These options belong to the whole process, not to one handle, and must be in place
        // before open() loads a repository with its configuration.
        git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, "");
    }
    // A gateway folder owned by another user than the service still opens.
    git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
}

GitRepository::~GitRepository() {
    // The handle has to go before the shutdown, which may tear down the state it depends on. It is
    // still null when open() gave up before a repository was opened or created.
    if (handle_ != nullptr) git_repository_free(handle_);
    git_libgit2_shutdown();
}

std::variant<std::unique_ptr<GitRepository>, std::string> GitRepository::open(const fs::path& root,
                                                                              const std::string& configFileName,
                                                                              const CommitAuthor& author) {
    // The name is later joined to the root and used as a path inside the repository, so a
    // separator of either platform is refused: "sub/a.json" and "sub\a.json" both fail here.
    if (configFileName.empty() || configFileName.find_first_of("/\\") != std::string::npos) {
        return "The config file name must be a plain file name: '" + configFileName + "'";
    }
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return "The gateway root '" + root.string() + "' is not a directory";
    fs::path absolute = fs::absolute(root, ec);
    if (ec) absolute = root;
    // "/x/./" and "/x/" name the folder "/x".
    absolute = absolute.lexically_normal();
    // The root path itself has no file name either and is left as it is.
    if (!absolute.has_filename() && absolute != absolute.root_path()) absolute = absolute.parent_path();
    // The constructor is private, which rules out make_unique. From here on each early return
    // destroys the object, which frees the handle and balances the library initialisation.
    std::unique_ptr<GitRepository> repo(new GitRepository(absolute, configFileName));
    const std::string rootText = absolute.string();

    int rc = git_repository_open_ext(&repo->handle_, rootText.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
    // Only a missing repository leads to creating one. Any other failure, such as a damaged
    // repository, is reported, so existing history is not initialised over.
    if (rc == GIT_ENOTFOUND) {
        git_repository_init_options options;
        git_repository_init_options_init(&options, GIT_REPOSITORY_INIT_OPTIONS_VERSION);
        // HEAD now names a main branch that does not exist until the first commit; the readers
        // below treat that state as "no commit yet".
        options.initial_head = "main";
        if (git_repository_init_ext(&repo->handle_, rootText.c_str(), &options) != 0) {
            return stageMessage("Creating the repository at '" + rootText + "'");
        }
        repo->created_ = true;
    } else if (rc != 0) {
        return stageMessage("Opening the repository at '" + rootText + "'");
    }
    if (git_repository_is_bare(repo->handle_)) {
        return "The repository at '" + rootText + "' is bare; Kordo needs a working tree";
    }
    // This must precede the first staging, so that the initial import already goes through the
    // fast backend.
    if (auto fast = repo->writeLooseObjectsQuickly(); !fast.empty()) return fast;

    git_config* config = nullptr;
    if (git_repository_config(&config, repo->handle_) != 0) return stageMessage("Opening the repository config");
    // With both settings off, git stores file bytes as they are on disk. The second call is
    // skipped when the first fails, so the message built next belongs to the call that failed.
    const bool configured = git_config_set_bool(config, "core.autocrlf", 0) == 0 &&
                            git_config_set_bool(config, "core.safecrlf", 0) == 0;
    std::string configError = configured ? std::string() : stageMessage("Writing the repository config");
    git_config_free(config);
    if (!configured) return configError;

    // Attributes in the repository's own info folder take precedence over any .gitattributes in
    // the working tree and are not versioned. This line turns text conversion off for all paths.
    const fs::path attributes = fs::path(git_repository_path(repo->handle_)) / "info" / "attributes";
    fs::create_directories(attributes.parent_path(), ec);
    if (!writeFileIfChanged(attributes, "* -text\n").ok) return "Could not write '" + attributes.string() + "'";

    // The private helpers expect the mutex to be held, and it is not recursive, so the import
    // below calls them directly instead of recordInitialImport, which locks by itself. The lock is
    // declared after repo, so an early return unlocks the mutex before the object holding it is
    // destroyed.
    std::lock_guard lock(repo->mutex_);
    if (auto written = repo->writeIgnoreFile(); !written) return written.error().message;
    // The initial import records the configuration file; before the first
    // start has written it, recordInitialImport makes that commit instead.
    if (repo->created_ && fs::exists(absolute / configFileName, ec)) {
        std::optional<GitError> refusal;
        // Two kinds of failure come back: an error in the result ends the opening, while a refusal
        // concerns just the configuration file and is logged, with the rest still committed.
        if (auto staged = repo->stageAllBut(true, refusal); !staged) return staged.error().message;
        if (refusal) spdlog::warn("[Kordo] Source control did not record the project file: {}", refusal->message);
        auto first = repo->commitStaged(std::string(kInitialMessage), author);
        if (!first && first.error().kind != GitErrorKind::NothingToCommit) return first.error().message;
    } else {
        repo->repairInterruptedSwitch();
    }
    return repo;
}

// A project file of tens of megabytes is compressed into a new object on
// every commit; libgit2's default loose level makes that most of a commit's
// time. zlib's fastest level still shrinks project text several times over,
// and every git reads objects of any level. Writes go to the backend of the
// highest priority, so this one takes them ahead of the default loose one,
// which stays for reading.
std::string GitRepository::writeLooseObjectsQuickly() {
    constexpr int kFastestZlibLevel = 1;
    constexpr int kAboveDefaultLoose = 3;
    git_odb* odb = nullptr;
    if (git_repository_odb(&odb, handle_) != 0) return stageMessage("Opening the object database");
    git_odb_backend* loose = nullptr;
    const std::string objects = (fs::path(git_repository_path(handle_)) / "objects").string();
    // Besides the level, the zeros turn off an fsync for each object and ask for the default
    // directory and file modes.
    int rc = git_odb_backend_loose(&loose, objects.c_str(), kFastestZlibLevel, 0, 0, 0);
    if (rc == 0) {
        // On success the object database owns the backend; on failure it is still ours and must be
        // released through its own function pointer.
        rc = git_odb_add_backend(odb, loose, kAboveDefaultLoose);
        if (rc != 0) loose->free(loose);
    }
    // This drops our reference only; the repository keeps the same database, with the added
    // backend, for its later writes.
    git_odb_free(odb);
    return rc == 0 ? std::string() : stageMessage("Preparing the object database");
}

GitResult<bool> GitRepository::recordInitialImport(const CommitAuthor& author) {
    std::lock_guard lock(mutex_);
    auto head = readHeadCommit(handle_);
    if (!head) return head.error();
    // Two different checks: the result itself failed above, while a non-null pointer here means
    // that a commit already exists. This makes repeated calls harmless.
    if (head.value()) return false;
    std::optional<GitError> refusal;
    if (auto staged = stageAllBut(true, refusal); !staged) return staged.error();
    if (refusal) spdlog::warn("[Kordo] Source control did not record the project file: {}", refusal->message);
    auto first = commitStaged(std::string(kInitialMessage), author);
    if (!first) {
        if (first.error().kind == GitErrorKind::NothingToCommit) return false;
        return first.error();
    }
    return true;
}

// ---- shared readers ------------------------------------------------------

GitResult<CommitPtr> GitRepository::readHeadCommit(git_repository* repo) {
    git_object* object = nullptr;
    const int rc = git_revparse_single(&object, repo, "HEAD^{commit}");
    // A repository without commits is a normal state, reported as success with a null pointer.
    // Callers must test the result first and the pointer second.
    if (rc == GIT_ENOTFOUND || rc == GIT_EUNBORNBRANCH) return CommitPtr();
    if (rc != 0) return stageError("Reading HEAD");
    // The "^{commit}" suffix guarantees the object's type, which makes the cast valid; the
    // returned pointer takes over the reference.
    return CommitPtr(reinterpret_cast<git_commit*>(object));
}

GitResult<TreePtr> GitRepository::readHeadTree(git_repository* repo) {
    git_object* object = nullptr;
    const int rc = git_revparse_single(&object, repo, "HEAD^{tree}");
    // Null means the same as in readHeadCommit: no commit yet, not a failure.
    if (rc == GIT_ENOTFOUND || rc == GIT_EUNBORNBRANCH) return TreePtr();
    if (rc != 0) return stageError("Reading HEAD");
    return TreePtr(reinterpret_cast<git_tree*>(object));
}

GitResult<TreePtr> GitRepository::readCommitTree(git_commit* commit) {
    git_tree* tree = nullptr;
    if (git_commit_tree(&tree, commit) != 0) return stageError("Reading a tree");
    return TreePtr(tree);
}

GitResult<TreePtr> GitRepository::readParentTree(git_commit* commit) {
    // A root commit has no parent and yields a null tree, which libgit2's tree diffs take as an
    // empty one.
    if (git_commit_parentcount(commit) == 0) return TreePtr();
    git_commit* parent = nullptr;
    // Only the first parent counts, so a merge commit is seen relative to the branch it was merged
    // into. The tree read below is an object of its own and outlives the parent, which is freed on
    // return.
    if (git_commit_parent(&parent, commit, 0) != 0) return stageError("Reading parent");
    CommitPtr owned(parent);
    git_tree* tree = nullptr;
    if (git_commit_tree(&tree, parent) != 0) return stageError("Reading parent tree");
    return TreePtr(tree);
}

GitResult<std::string> GitRepository::readBlobText(git_repository* repo, const git_oid& id) {
    git_blob* blob = nullptr;
    if (git_blob_lookup(&blob, repo, &id) != 0) return stageError("Reading a file");
    // The size is passed explicitly so that content with NUL bytes is copied whole. The copy is
    // needed because the raw pointer dies with the blob.
    std::string text(static_cast<const char*>(git_blob_rawcontent(blob)), static_cast<std::size_t>(git_blob_rawsize(blob)));
    git_blob_free(blob);
    return text;
}

GitResult<IndexPtr> GitRepository::openIndex(git_repository* repo) {
    git_index* index = nullptr;
    if (git_repository_index(&index, repo) != 0) return stageError("Opening the index");
    IndexPtr owned(index);
    // The repository shares one cached index object. The forced read picks up what is on disk and
    // discards changes held only in memory, so staging code has to write the index out before a
    // commit opens it here.
    if (git_index_read(index, 1) != 0) return stageError("Reading the index");
    return owned;
}

// ---- refs and commits ----------------------------------------------------

GitResult<CommitPtr> GitRepository::resolveRef(git_repository* repo, const std::string& ref) {
    // Bad input is refused before it reaches the library. The control character test also catches
    // an embedded NUL, at which c_str() would end: "main", NUL, "x" would otherwise resolve as
    // "main".
    bool malformed = ref.empty() || ref.size() > 200 || ref.front() == '-';
    for (const char c : ref) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) malformed = true;
    }
    if (malformed) return GitError{GitErrorKind::InvalidArgument, "Malformed ref", {}};
    git_object* object = nullptr;
    const int rc = git_revparse_single(&object, repo, ref.c_str());
    // An ambiguous short hash and bad revision syntax count as unknown, like a missing name, so
    // the caller sees NotFound rather than an internal error.
    if (rc == GIT_ENOTFOUND || rc == GIT_EAMBIGUOUS || rc == GIT_EINVALIDSPEC) {
        return GitError{GitErrorKind::NotFound, "Unknown ref '" + ref + "'", {}};
    }
    if (rc != 0) return stageError("Resolving '" + ref + "'");
    git_object* peeled = nullptr;
    // Peeling follows an annotated tag to its commit and fails for a file or tree. It returns a
    // separate reference, so the first object can be released at once.
    const int peel = git_object_peel(&peeled, object, GIT_OBJECT_COMMIT);
    git_object_free(object);
    if (peel != 0) return GitError{GitErrorKind::NotFound, "'" + ref + "' is not a commit", {}};
    return CommitPtr(reinterpret_cast<git_commit*>(peeled));
}

// The caller holds mutex_ and keeps ownership of parent, which must be the commit HEAD points to,
// or null when there is none.
GitResult<std::string> GitRepository::createCommit(const git_oid& treeId, git_commit* parent,
                                                   const std::string& message, const CommitAuthor& author) {
    git_tree* tree = nullptr;
    if (git_tree_lookup(&tree, handle_, &treeId) != 0) return stageError("Reading the tree");
    TreePtr ownedTree(tree);
    const std::string name = cleanSignatureField(author.name);
    std::string email = cleanSignatureField(author.email);
    // Tools that read the history expect an address there, not a name.
    if (email.empty()) email = addressFor(name);
    // The check is on the cleaned name, so an author called "<>" is refused as well.
    if (name.empty()) return GitError{GitErrorKind::InvalidArgument, "A commit needs an author name", {}};
    git_signature* signature = nullptr;
    if (git_signature_now(&signature, name.c_str(), email.c_str()) != 0) return stageError("Building the signature");
    std::string text = message;
    // Adds the closing newline only where it is missing: "Fix" becomes "Fix" plus LF, and a
    // message already ending in one is unchanged.
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    git_oid id;
    const git_commit* parents[1] = {parent};
    // Naming HEAD as the reference to update moves the current branch along with the new commit,
    // or creates it for the first one. libgit2 refuses if the first parent is no longer the branch
    // tip. Author and committer share one signature.
    const int rc = git_commit_create(&id, handle_, "HEAD", signature, signature, nullptr, text.c_str(), tree,
                                     parent != nullptr ? 1 : 0, parent != nullptr ? parents : nullptr);
    // The message is saved before the signature is freed, while it still belongs to this failure.
    std::string failure = rc != 0 ? stageMessage("Creating the commit") : std::string();
    git_signature_free(signature);
    if (rc != 0) return GitError{GitErrorKind::Internal, failure, {}};
    return oidToHex(id);
}

GitResult<std::string> GitRepository::commitStaged(const std::string& message, const CommitAuthor& author) {
    auto index = openIndex(handle_);
    if (!index) return index.error();
    git_oid tree;
    if (git_index_write_tree(&tree, index.value().get()) != 0) return stageError("Writing the tree");
    auto head = readHeadCommit(handle_);
    if (!head) return head.error();
    git_commit* parent = head.value().get();
    // With a parent, equal tree ids mean equal content, so a change that was staged and then
    // undone gives nothing to commit. Without a parent there is no tree to compare, and an empty
    // index is the sign instead.
    if (parent != nullptr ? git_oid_equal(git_commit_tree_id(parent), &tree) != 0
                          : git_index_entrycount(index.value().get()) == 0) {
        return GitError{GitErrorKind::NothingToCommit, "Nothing to commit", {}};
    }
    return createCommit(tree, parent, message, author);
}

// Records the index as it stands and stages nothing, so file edits made since the last staging
// stay out of the commit.
GitResult<std::string> GitRepository::commit(const std::string& message, const CommitAuthor& author) {
    std::lock_guard lock(mutex_);
    return commitStaged(message, author);
}

// Commits the staged state of the named paths alone. The tree is HEAD's with those entries
// replaced, built in a scratch index; the repository's index is not changed, so other staged work
// remains staged. With a and b both staged and only a named, the commit holds the new a and the
// old b.
GitResult<std::string> GitRepository::commitPaths(const std::vector<std::string>& paths, const std::string& message,
                                                  const CommitAuthor& author) {
    std::lock_guard lock(mutex_);
    if (paths.empty()) return GitError{GitErrorKind::InvalidArgument, "No path to commit", {}};
    // The whole list is checked before anything is built, so one bad path rejects the request. The
    // ignore file is managed by this class and cannot be picked here.
    for (const auto& path : paths) {
        if (path == ".gitignore" || !isVersionControlledPath(path, configFileName_)) {
            return GitError{GitErrorKind::InvalidArgument, "'" + path + "' is not a tracked path", {}};
        }
    }
    auto index = openIndex(handle_);
    if (!index) return index.error();
    auto head = readHeadCommit(handle_);
    if (!head) return head.error();
    git_index* scratch = nullptr;
    // This index lives in memory and belongs to no repository, which is why its tree is later
    // written with git_index_write_tree_to and an explicit handle.
    if (git_index_new(&scratch) != 0) return stageError("Building a scratch index");
    IndexPtr ownedScratch(scratch);
    if (head.value()) {
        auto tree = readCommitTree(head.value().get());
        if (!tree) return tree.error();
        if (git_index_read_tree(scratch, tree.value().get()) != 0) return stageError("Reading HEAD's tree");
    }
    for (const auto& path : paths) {
        if (const git_index_entry* staged = git_index_get_bypath(index.value().get(), path.c_str(), 0)) {
            // The entry still belongs to the repository's index; git_index_add stores a full copy
            // in the scratch one.
            if (git_index_add(scratch, staged) != 0) return stageError("Staging '" + path + "'");
        } else if (git_index_get_bypath(scratch, path.c_str(), 0) != nullptr) {
            if (git_index_remove_bypath(scratch, path.c_str()) != 0) return stageError("Unstaging '" + path + "'");
        }
    }
    git_oid tree;
    if (git_index_write_tree_to(&tree, scratch, handle_) != 0) return stageError("Writing the tree");
    if (head.value() && git_oid_equal(git_commit_tree_id(head.value().get()), &tree) != 0) {
        return GitError{GitErrorKind::NothingToCommit, "Nothing to commit", {}};
    }
    return createCommit(tree, head.value().get(), message, author);
}

// Stricter than git itself: no '/' is allowed, so branch names are flat. The other refusals follow
// git's syntax: a leading '-' reads as an option, and ".." separates the ends of a range.
bool GitRepository::isValidBranchName(std::string_view name) {
    if (name.empty() || name.size() > 100) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok) return false;
    }
    if (name.front() == '-' || name.front() == '.' || name.back() == '.') return false;
    if (name.find("..") != std::string_view::npos) return false;
    // The length test keeps size() - 5 from wrapping round for shorter names. "a.lock" has 6
    // characters, so the last five, from position 1, are compared; git reserves that ending for
    // its lock files.
    if (name.size() > 4 && name.substr(name.size() - 5) == ".lock") return false;
    return name != "HEAD";
}

GitResult<GitBranchInfo> GitRepository::createBranch(const std::string& name, const std::string& at) {
    if (!isValidBranchName(name)) {
        return GitError{GitErrorKind::InvalidArgument, "Branch names use letters, digits, '-', '_' and '.'", {}};
    }
    std::lock_guard lock(mutex_);
    auto start = resolveRef(handle_, at);
    if (!start) return start.error();
    git_reference* ref = nullptr;
    // The final 0 means no forcing: an existing branch is not moved but reported as a conflict.
    // HEAD stays where it is.
    const int rc = git_branch_create(&ref, handle_, name.c_str(), start.value().get(), 0);
    if (rc == GIT_EEXISTS) {
        return GitError{GitErrorKind::Conflict, "A branch named '" + name + "' already exists", {}};
    }
    if (rc != 0) return stageError("Creating branch '" + name + "'");
    git_reference_free(ref);
    return GitBranchInfo{name, oidToHex(*git_commit_id(start.value().get())), false, false};
}

GitResult<void> GitRepository::setHead(const std::string& name) {
    if (!isValidBranchName(name)) return GitError{GitErrorKind::InvalidArgument, "Not a valid branch name", {}};
    std::lock_guard lock(mutex_);
    const std::string refName = "refs/heads/" + name;
    git_reference* ref = nullptr;
    // The lookup is needed because git_repository_set_head accepts a branch that does not exist
    // and would leave HEAD without a commit.
    if (git_reference_lookup(&ref, handle_, refName.c_str()) != 0) {
        return GitError{GitErrorKind::NotFound, "No branch named '" + name + "'", {}};
    }
    git_reference_free(ref);
    // Only HEAD moves; the index and the files still hold the previous branch's content until the
    // caller updates them.
    if (git_repository_set_head(handle_, refName.c_str()) != 0) return stageError("Moving HEAD to '" + name + "'");
    return {};
}

// ---- interrupted branch switches ------------------------------------------

fs::path GitRepository::switchRecordPath() const { return fs::path(git_repository_path(handle_)) / "kordo-switch"; }

GitResult<void> GitRepository::beginSwitch(const std::string& previous, const std::string& target) {
    std::lock_guard lock(mutex_);
    const fs::path record = switchRecordPath();
    try {
        // The record is two lines, the branch being left and then the one being entered, such as
        // "main" and "test". Writing it atomically means a crash cannot leave it with just one of
        // them.
        core::atomicWriteFile(record, previous + "\n" + target + "\n");
    } catch (const std::exception&) {
        return GitError{GitErrorKind::Internal, "Could not write '" + record.string() + "'", {}};
    }
    return {};
}

fs::path GitRepository::pendingWritePath() const {
    // Being inside the repository folder keeps the record out of the working tree, so it is not
    // staged with the gateway's files.
    return fs::path(git_repository_path(handle_)) / "kordo-unstaged-write";
}

GitResult<void> GitRepository::noteWriteComing() {
    std::lock_guard lock(mutex_);
    const fs::path record = pendingWritePath();
    std::error_code ec;
    // Several writes announced before the next staging share one record; its existence is the
    // signal, so there is no need to write it again.
    if (fs::exists(record, ec)) return {};
    try {
        core::atomicWriteFile(record, "1\n");
    } catch (const std::exception&) {
        return GitError{GitErrorKind::Internal, "Could not write '" + record.string() + "'", {}};
    }
    return {};
}

GitResult<bool> GitRepository::stageInterruptedWrite() {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    if (!fs::exists(pendingWritePath(), ec)) return false;
    if (auto written = writeIgnoreFile(); !written) return written.error();
    std::optional<GitError> refusal;
    if (auto staged = stageAllBut(true, refusal); !staged) return staged.error();
    // The record goes only after staging has succeeded; a failure or crash before this point
    // leaves it for the next start to try again. A refused configuration file does not keep it
    // alive.
    clearPendingWrite();
    if (refusal) spdlog::warn("[Kordo] Source control did not record the project file: {}", refusal->message);
    return true;
}

void GitRepository::clearPendingWrite() noexcept {
    std::error_code ec;
    // The folder is flushed only when a record was really removed, so that a power loss does not
    // bring it back.
    if (fs::remove(pendingWritePath(), ec)) fsyncDirectory(pendingWritePath().parent_path());
}

void GitRepository::endSwitch() noexcept {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    // Removing a record that is not there is no error, and a failed removal is ignored; a record
    // left behind is handled by the next open().
    fs::remove(switchRecordPath(), ec);
}

}  // namespace arvane::core::vcs
