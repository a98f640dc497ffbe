/*
 * Helpers around the start of the gateway: telling the service manager it is ready, finding the
 * web root, clearing files left by killed processes, narrowing file permissions and giving the
 * gateway a name. They are mostly independent of each other, and file system errors are taken as
 * "nothing to do" instead of being thrown. The two clean-up functions share the temp file name
 * parser and the process check. Both treat files that carry this process's own pid as leftovers,
 * so they must run before it writes such files.
 */
#include "app/bootstrap/StartupSupport.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/server/RestServer.h"
#include "core/base/SqliteFile.h"

namespace arvane::app {
namespace fs = std::filesystem;

void notifyServiceManagerReady() {
    const char* value = std::getenv("NOTIFY_SOCKET");
    if (value == nullptr || *value == '\0') return;
    const std::size_t length = std::strlen(value);
    sockaddr_un address{};
    // The name must leave one byte of sun_path free, so a path keeps its terminating zero from the
    // zeroed struct. A longer one is refused, since cutting it would address another socket.
    if (length > sizeof(address.sun_path) - 1) {
        spdlog::warn("[Kordo] sd_notify: NOTIFY_SOCKET is {} bytes, longer than sun_path allows", length);
        return;
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        spdlog::warn("[Kordo] sd_notify: socket() failed: {}", std::strerror(errno));
        return;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, value, length);
    // A leading '@' stands for Linux's abstract namespace, where the first byte of the name is
    // zero.
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
    // Just the bytes of the name are counted, because in an abstract name trailing zeros would be
    // part of it. "@abc" gives the family field plus 4 bytes.
    const auto addressLength = static_cast<socklen_t>(sizeof(address.sun_family) + length);
    static constexpr char kReady[] = "READY=1\n";
    // The terminating zero of the string is not sent, so the datagram holds 8 bytes.
    if (::sendto(fd, kReady, sizeof(kReady) - 1, 0, reinterpret_cast<const sockaddr*>(&address), addressLength) < 0) {
        spdlog::warn("[Kordo] sd_notify: sendto({}) failed: {}", value, std::strerror(errno));
    }
    ::close(fd);
}

// A value outside 1 to 600000 means no hold and is not clamped: "600001" gives 0. strtoll stops at
// the first character it cannot use, so "250ms" gives 250 and "abc" gives 0.
std::int64_t startupHoldMs(const char* text) {
    if (text == nullptr || *text == '\0') return 0;
    const long long value = std::strtoll(text, nullptr, 10);
    return (value >= 1 && value <= 600000) ? value : 0;
}

// Reads the link Linux keeps to the running binary. On failure the path is empty, which makes
// resolveWebRoot skip the install layout.
fs::path executableDirectory() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path();
}

// The first match wins: command line, environment, configured folder, install layout. The first
// two are taken without looking whether the folder exists, so an explicit choice is not silently
// replaced.
WebRootChoice resolveWebRoot(const std::string& option, const char* environment, const std::string& configured,
                             const fs::path& executableDir) {
    if (!option.empty()) return {option, "[Kordo] --web-dist override: " + option};
    if (environment != nullptr && *environment != '\0') {
        return {environment, std::string("[Kordo] ARVANE_WEB_DIST override: ") + environment};
    }
    std::error_code ec;
    if (!configured.empty() && fs::is_directory(configured, ec)) {
        return {configured, "[Kordo] Web root from config: " + configured};
    }
    if (!executableDir.empty()) {
        // For an executable in /opt/app/bin this tries /opt/app/share/arvane/web and then
        // /opt/app/bin/web.
        for (const fs::path& candidate :
             {executableDir.parent_path() / "share" / "arvane" / "web", executableDir / "web"}) {
            if (fs::is_directory(candidate, ec)) {
                return {candidate.string(),
                        "[Kordo] Web root '" + configured +
                            "' not found; using the install layout beside the executable: " + candidate.string()};
            }
        }
    }
    // With no folder found, the configured value is returned as it stands, even if it is empty.
    return {configured, "[Kordo] Web root from config: " + configured};
}

namespace {

// Empty text is refused, so a name with nothing between two dots does not pass. The cast is needed
// because the character functions are undefined for negative values.
bool allDigits(std::string_view text, bool hex) {
    if (text.empty()) return false;
    for (const char c : text) {
        const bool ok =
            hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : std::isdigit(static_cast<unsigned char>(c)) != 0;
        if (!ok) return false;
    }
    return true;
}

// The pid of "<base>.<pid>.<n>.<hex>.tmp" when `name` has that form.
std::optional<long> tempFileOwner(const std::string& name, std::string& base) {
    constexpr std::string_view kTail = ".tmp";
    if (name.size() <= kTail.size() || name.compare(name.size() - kTail.size(), kTail.size(), kTail) != 0) {
        return std::nullopt;
    }
    std::string_view rest(name.data(), name.size() - kTail.size());
    std::string_view parts[3];
    // The fields are cut off from the right, so the base may hold dots itself.
    // "arvane_a.json.1234.0.9f.tmp" gives the base "arvane_a.json" and the pid 1234.
    for (int i = 2; i >= 0; --i) {
        const auto dot = rest.rfind('.');
        if (dot == std::string_view::npos) return std::nullopt;
        parts[i] = rest.substr(dot + 1);
        rest = rest.substr(0, dot);
    }
    // At most nine digits are accepted for the pid, so std::stol below cannot overflow. `base` is
    // written only when the whole name fits.
    if (rest.empty() || !allDigits(parts[0], false) || parts[0].size() > 9 || !allDigits(parts[1], false) ||
        !allDigits(parts[2], true)) {
        return std::nullopt;
    }
    base = std::string(rest);
    return std::stol(std::string(parts[0]));
}

bool processAlive(long pid) {
    if (pid <= 0) return false;
    // Signal 0 sends nothing and only checks the process. EPERM means that it exists but belongs
    // to someone else, so it counts as alive.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool isStateFileName(const std::string& name) { return name.rfind("arvane_", 0) == 0; }

}  // namespace

std::vector<fs::path> removeAbandonedTempFiles(const fs::path& folder, const std::string& projectFileName) {
    std::vector<fs::path> removed;
    std::error_code ec;
    // A folder that cannot be opened, or an error while stepping, ends the loop quietly; what was
    // removed so far is still returned.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (!it->is_regular_file(typeError)) continue;
        const std::string name = it->path().filename().string();
        std::string base;
        const auto pid = tempFileOwner(name, base);
        // Temp files of other programs in the folder are left alone, since the base must be the
        // project file or a state file.
        if (!pid || (base != projectFileName && !isStateFileName(base))) continue;
        // A file with this process's own pid comes from an earlier process that had the same
        // number, as happens when pids are reused after a restart.
        if (*pid != static_cast<long>(::getpid()) && processAlive(*pid)) continue;
        std::error_code removeError;
        if (fs::remove(it->path(), removeError)) removed.push_back(it->path());
    }
    return removed;
}

namespace {

// Entries directly in the root have depth 0. Folders at depth 4 are not entered, so files are
// looked at down to depth 4.
constexpr int kLeftoverDepth = 4;

// "X" six times: the random tail of mkstemp.
bool hasRandomTail(std::string_view name, std::string_view head) {
    // The length must match exactly: for "body-" that is 11 characters, the last six letters or
    // digits.
    if (name.size() != head.size() + 6 || name.compare(0, head.size(), head) != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(head.size()), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// ".<name>.<digits>.part": a document being written complete-or-nothing.
bool isHiddenPartial(const std::string& name) {
    constexpr std::string_view kTail = ".part";
    if (name.size() < 8 || name[0] != '.' || name.compare(name.size() - kTail.size(), kTail.size(), kTail) != 0)
        return false;
    const std::string_view rest(name.data() + 1, name.size() - 1 - kTail.size());
    // In ".site.json.42.part" the last dot of "site.json.42" splits off the digits "42". A dot at
    // position 0 would mean an empty name, so it is refused.
    const auto dot = rest.rfind('.');
    return dot != std::string_view::npos && dot > 0 && allDigits(rest.substr(dot + 1), false);
}

}  // namespace

std::vector<fs::path> removeLeftoversOfKilledWork(const fs::path& root, const fs::path& mapsFolder) {
    std::vector<fs::path> removed;
    std::error_code ec;
    const fs::path maps = mapsFolder.empty() ? root / "maps" : mapsFolder;
    const fs::path uploads = root / "uploads";
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code statusError;
        // The status of a link itself is read, not that of its target. Links are therefore neither
        // removed nor followed.
        const auto status = it->symlink_status(statusError);
        if (statusError) continue;
        const std::string name = it->path().filename().string();
        if (fs::is_directory(status)) {
            // Version control and the project tree's journal keep their own;
            // nothing of ours is nested deeper.
            if (name == ".git" || name == ".arvane-staging" || it.depth() >= kLeftoverDepth)
                it.disable_recursion_pending();
            continue;
        }
        if (!fs::is_regular_file(status)) continue;
        const fs::path folder = it->path().parent_path();
        bool leftover = false;
        std::string base;
        // Unlike removeAbandonedTempFiles, any base name is accepted here. A file whose owner
        // still runs is kept, without trying the other patterns.
        if (const auto pid = tempFileOwner(name, base)) {
            leftover = *pid == static_cast<long>(::getpid()) || !processAlive(*pid);
        } else if (core::isOwnerOnlyCreationLeftover(name) || isHiddenPartial(name)) {
            // The folder is compared as written, so `mapsFolder` must be spelled as the walk from
            // `root` builds it. A bare ".part" is not taken.
            leftover = true;
        } else if (folder == maps) {
            leftover = name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0;
        } else if (folder == uploads) {
            leftover = hasRandomTail(name, "body-") || hasRandomTail(name, "upload-");
        }
        if (!leftover) continue;
        std::error_code removeError;
        if (fs::remove(it->path(), removeError)) removed.push_back(it->path());
    }
    return removed;
}

std::size_t restrictStateFiles(const fs::path& folder, const fs::path& logFolder) {
    std::size_t changed = 0;
    const auto restrict = [&](const fs::path& dir, auto&& wanted) {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code statusError;
            const auto status = fs::symlink_status(it->path(), statusError);
            // Links are skipped, because fs::permissions would follow them and change the target.
            if (statusError || !fs::is_regular_file(status)) continue;
            if (!wanted(it->path().filename().string())) continue;
            constexpr auto kOthers = fs::perms::group_all | fs::perms::others_all;
            // Files already closed to group and others are neither touched nor counted. Mode 0644
            // becomes 0600, while 0600 stays as it is.
            if ((status.permissions() & kOthers) == fs::perms::none) continue;
            std::error_code chmodError;
            fs::permissions(it->path(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                            chmodError);
            if (!chmodError) ++changed;
        }
    };
    restrict(folder, isStateFileName);
    if (!logFolder.empty()) {
        // The length check also guards the subtraction: for a name of three characters, size minus
        // 4 would wrap to npos and equal a failed rfind.
        restrict(logFolder,
                 [](const std::string& name) { return name.size() > 4 && name.rfind(".log") == name.size() - 4; });
    }
    return changed;
}

core::StartChange gatewayNameStartChange() {
    // A missing section, a missing name and an empty name count as unnamed. A section or name of
    // another type is left as it is, which also keeps the indexing in `apply` from throwing on a
    // section that is not an object.
    const auto unnamed = [](const nlohmann::json& doc) {
        if (!doc.is_object()) return false;
        const auto kordo = doc.find("kordo");
        if (kordo == doc.end()) return true;
        if (!kordo->is_object()) return false;
        const auto name = kordo->find("name");
        return name == kordo->end() || (name->is_string() && name->get_ref<const std::string&>().empty());
    };
    // The callbacks share this string, so running `apply` again writes the same name instead of a
    // new one, and `saved` logs the name that was written.
    auto name = std::make_shared<std::string>();
    core::StartChange change;
    change.wanted = unnamed;
    change.apply = [name](nlohmann::json& doc) {
        if (name->empty()) *name = api::RestServer::generateGatewayName();
        doc["kordo"]["name"] = *name;
        return true;
    };
    change.saved = [name] { spdlog::info("[Kordo] Generated kordo name '{}' (first run).", *name); };
    return change;
}

}  // namespace arvane::app
