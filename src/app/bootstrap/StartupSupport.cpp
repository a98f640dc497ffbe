#include "app/bootstrap/StartupSupport.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/tags/IAlarmEvaluator.h"
#include "core/tags/TagManager.h"

namespace arvane::core {
namespace fs = std::filesystem;

void notifyServiceManagerReady() {
    const char* value = std::getenv("NOTIFY_SOCKET");
    if (value == nullptr || *value == '\0') return;
    const std::size_t length = std::strlen(value);
    sockaddr_un address{};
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
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
    const auto addressLength = static_cast<socklen_t>(sizeof(address.sun_family) + length);
    static constexpr char kReady[] = "READY=1\n";
    if (::sendto(fd, kReady, sizeof(kReady) - 1, 0, reinterpret_cast<const sockaddr*>(&address), addressLength) < 0) {
        spdlog::warn("[Kordo] sd_notify: sendto({}) failed: {}", value, std::strerror(errno));
    }
    ::close(fd);
}

std::int64_t startupHoldMs(const char* text) {
    if (text == nullptr || *text == '\0') return 0;
    const long long value = std::strtoll(text, nullptr, 10);
    return (value >= 1 && value <= 600000) ? value : 0;
}

fs::path executableDirectory() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path();
}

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
        for (const fs::path& candidate :
             {executableDir.parent_path() / "share" / "arvane" / "web", executableDir / "web"}) {
            if (fs::is_directory(candidate, ec)) {
                return {candidate.string(), "[Kordo] Web root '" + configured +
                                                "' not found; using the install layout beside the executable: " +
                                                candidate.string()};
            }
        }
    }
    return {configured, "[Kordo] Web root from config: " + configured};
}

std::int32_t readReportRunRetention(const fs::path& projectPath) {
    constexpr std::int32_t kDefault = 200;
    std::ifstream in(projectPath, std::ios::binary);
    if (!in) return kDefault;
    std::int32_t retention = kDefault;
    try {
        const nlohmann::json doc = nlohmann::json::parse(in);
        if (!doc.is_object()) throw std::runtime_error("the document is not a JSON object");
        const auto it = doc.find("reportRunRetention");
        if (it != doc.end()) {
            if (it->is_boolean()) {
                retention = it->get<bool>() ? 1 : 0;
            } else if (it->is_number_integer()) {
                retention = static_cast<std::int32_t>(
                    std::clamp<long double>(it->get<long double>(), INT32_MIN, INT32_MAX));
            } else if (it->is_number_float()) {
                const double v = std::trunc(it->get<double>());
                retention = static_cast<std::int32_t>(std::clamp<double>(std::isnan(v) ? 0.0 : v, INT32_MIN, INT32_MAX));
            } else {
                throw std::runtime_error("reportRunRetention is neither a number nor a boolean");
            }
        }
    } catch (const std::exception& e) {
        spdlog::warn("[Kordo] Could not read reportRunRetention from '{}': {} — using default 200.",
                     projectPath.string(), e.what());
        return kDefault;
    }
    // A store that keeps no run would delete each run as it is recorded.
    return std::max<std::int32_t>(retention, 1);
}

std::size_t evaluateAlarmedTagsOnce(TagManager& tagManager, IAlarmEvaluator& alarms) {
    std::size_t evaluated = 0;
    for (const auto& tag : tagManager.snapshotTags()) {
        if (tag.quality == TagQuality::Bad || !alarms.hasAlarmConfig(tag.path)) continue;
        if (!tagManager.isAlarmEvalEnabled(tag.path)) continue;
        const std::optional<double> number = std::visit(
            [](const auto& v) -> std::optional<double> {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    return std::nullopt;
                } else {
                    return static_cast<double>(v);
                }
            },
            tag.value);
        if (!number || !std::isfinite(*number)) continue;
        alarms.onTagValue(tag.path, *number);
        ++evaluated;
    }
    return evaluated;
}

}  // namespace arvane::core
