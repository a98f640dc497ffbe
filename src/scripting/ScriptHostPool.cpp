#include "scripting/ScriptHostPool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/base/Utf8.h"
#include "scripting/PythonInterpreter.h"
#include "scripting/RunDeadline.h"
#include "scripting/ScriptHost.h"
#include "scripting/ScriptHostProtocol.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace arvane::scripting {

namespace {

// Once a frame has begun, the rest must follow promptly; a host that stalls
// half-way (or stops reading) is broken.
constexpr std::chrono::seconds kFrameStall{5};
constexpr std::chrono::seconds kCrowdWarningEvery{60};

std::string describeStatus(int status) {
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    return "ended";
}

void setSocketTimeouts(int fd) {
    timeval limit{};
    limit.tv_sec = kFrameStall.count();
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Waits for the descriptor to turn readable; false when `until` passes first.
// What is there to read already counts even past `until`: a run handed to
// its host before a worker came for it may have been answered in time.
bool readableBefore(int fd, Clock::time_point until) {
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, 60'000)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;  // the read that follows reports it
        if (left <= 0) return false;
    }
}

}  // namespace

// One host process and its end of the socket pair; ending the object ends
// the process.
struct HostProcess {
    int pid = -1;
    int fd = -1;
    std::optional<int> status;
    // The one caller and owner of code this host runs code for, once it has
    // run any: a script may leave state behind in its host, and the calls
    // the host forwards carry its caller's rights, so no host ever serves
    // two callers, nor the code of two owners. `caller` alone is what the
    // share of hosts a caller may hold counts.
    std::string owner;
    std::string caller;
    // Runs sent to it so far. A host's first run compiles all it runs,
    // which outlasts any spin: neither side spins for its frames.
    std::uint64_t runs = 0;

    HostProcess() = default;
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;
    ~HostProcess() { end(); }

    // Kills the process (if still there) and collects its status.
    int end() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        if (pid > 0 && !status) {
            ::kill(pid, SIGKILL);
            int raw = 0;
            while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {}
            status = raw;
        }
        return status.value_or(0);
    }
};

struct ScriptHostPool::Impl {
    explicit Impl(ScriptHostOptions o) : options(std::move(o)) {}

    ScriptHostOptions options;
    std::string workdir;

    mutable std::mutex mutex;
    // Runs waiting for a host: a host came idle or up, or a start failed.
    std::condition_variable changed;
    // The keeper: a host to start or to collect. Apart from `changed`, so
    // that a run handing its host back wakes no one when no run waits.
    std::condition_variable keeperWake;
    std::vector<std::unique_ptr<HostProcess>> idle;
    std::vector<std::unique_ptr<HostProcess>> ended;  // killed, not yet collected
    struct Busy {
        int pid;
        std::string caller;
    };
    std::vector<Busy> busy;
    unsigned live = 0;  // idle, busy and starting
    // Hosts ended to make room whose replacements the keeper is yet to
    // start; still counted in `live`, as starting, so that no second host
    // is ended for a start already owed.
    unsigned owedStarts = 0;
    bool started = false;
    bool stopping = false;
    std::string spawnError;  // the last start's failure; empty once one starts
    // Idle hosts ended to start one for another caller since the last
    // warning, and when that warning was given.
    unsigned endedForCallers = 0;
    std::optional<Clock::time_point> crowdWarnedAt;
    std::thread keeper;
    std::atomic<bool> fileAccessWarned{false};

    // The template hosts are forked from, while it works; the keeper's own.
    std::unique_ptr<HostProcess> templateHost;
    bool templateGone = false;

    // A host asked of the template, its channel passed and its answer not
    // yet read; null, with the template given up, once it cannot fork.
    std::unique_ptr<HostProcess> askTemplate(std::string& error);
    std::unique_ptr<HostProcess> start(bool asTemplate, std::string& error);
    std::unique_ptr<HostProcess> awaitReady(std::unique_ptr<HostProcess> host, std::string& error,
                                            Clock::time_point until);
    void keepFull();
    // What the counts above make of the pool; under `mutex`.
    // Spares only while hosts are forked from the template: one started
    // afresh costs a tenth of a second of CPU and all its own memory. Read
    // by the keeper alone, which alone gives the template up.
    unsigned spareTarget() const { return options.forkFromTemplate && !templateGone ? options.spares : 0; }
    std::size_t starting() const { return live - idle.size() - busy.size(); }
    std::size_t freshIdle() const {
        return static_cast<std::size_t>(
            std::count_if(idle.begin(), idle.end(), [](const auto& h) { return h->owner.empty(); }));
    }
    std::size_t serving() const { return busy.size() + idle.size() - freshIdle(); }
    bool startWanted() const {
        if (owedStarts > 0 || live < options.size) return true;
        return live < options.size + spareTarget() && freshIdle() + starting() < spareTarget();
    }
    // Ends the idle host `stale` (of another caller or owner) so that a
    // host starts in its place; its start is owed from now on.
    void endForAnother(std::vector<std::unique_ptr<HostProcess>>::iterator stale, std::unique_lock<std::mutex>& lock);
    // With `mayWait` false only a host usable at once, else none.
    std::unique_ptr<HostProcess> acquire(const std::string& caller, const std::string& owner, Clock::time_point until,
                                         std::string& error, bool mayWait = true);
    void release(std::unique_ptr<HostProcess> host);
    void retire(std::unique_ptr<HostProcess> host);
    void forgetBusy(int pid);
};

namespace {

// A host not yet started, holding the gateway's end of a new channel;
// `other` is the end its process is to have.
std::unique_ptr<HostProcess> withChannel(int& other, std::string& error) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        error = std::string("socketpair: ") + std::strerror(errno);
        return nullptr;
    }
    auto host = std::make_unique<HostProcess>();
    host->fd = pair[0];
    other = pair[1];
    return host;
}

}  // namespace

std::unique_ptr<HostProcess> ScriptHostPool::Impl::askTemplate(std::string& error) {
    // A host forked from the prepared template starts in milliseconds, one
    // started afresh in a tenth of a second or more.
    if (!options.forkFromTemplate || templateGone) return nullptr;
    if (!templateHost) {
        std::string why;
        templateHost = start(true, why);
        if (!templateHost) {
            templateGone = true;
            spdlog::warn("[ScriptHost] The script host template could not start ({}); hosts start one by one.", why);
            return nullptr;
        }
    }
    int other = -1;
    auto host = withChannel(other, error);
    if (!host) return nullptr;
    const bool sent = sendDescriptor(templateHost->fd, other);
    ::close(other);
    if (sent) {
        setSocketTimeouts(host->fd);
        return host;
    }
    error = "the template took no channel";
    int raw = 0;
    if (::waitpid(templateHost->pid, &raw, WNOHANG) == templateHost->pid) templateHost->status = raw;
    spdlog::warn("[ScriptHost] The script host template failed ({}; {}); hosts start one by one from now on.", error,
                 templateHost->status ? describeStatus(*templateHost->status) : "still running, ended");
    templateHost.reset();
    templateGone = true;
    return nullptr;
}

std::unique_ptr<HostProcess> ScriptHostPool::Impl::start(bool asTemplate, std::string& error) {
    int child = -1;
    auto host = withChannel(child, error);
    if (!host) return nullptr;
    if (child == kScriptHostChannelFd) {
        // dup2 onto itself would keep close-on-exec set.
        const int moved = ::fcntl(child, F_DUPFD_CLOEXEC, kScriptHostChannelFd + 1);
        ::close(child);
        child = moved;
    }
    std::vector<std::string> args = {options.executable.string(), "--memory-mb", std::to_string(options.memoryMb),
                                     "--workdir", workdir};
    if (!options.pythonHome.empty()) {
        args.emplace_back("--python-home");
        args.push_back(options.pythonHome);
    }
    if (asTemplate) {
        args.emplace_back("--role");
        args.emplace_back("template");
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child, kScriptHostChannelFd);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, args[0].c_str(), &actions, &attributes, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(child);
    if (failed != 0) {
        error = "cannot start " + args[0] + ": " + std::strerror(failed);
        return nullptr;
    }
    host->pid = pid;
    setSocketTimeouts(host->fd);
    return awaitReady(std::move(host), error, Clock::now() + options.startLimit);
}

std::unique_ptr<HostProcess> ScriptHostPool::Impl::awaitReady(std::unique_ptr<HostProcess> host, std::string& error,
                                                              Clock::time_point until) {
    std::optional<std::string> frame;
    if (readableBefore(host->fd, until)) frame = readHostFrame(host->fd);
    const json ready = frame ? json::parse(*frame, nullptr, false) : json();
    if (!ready.is_object() || ready.value("type", "") != "ready") {
        error =
            ready.is_object() && ready.contains("error") ? ready.value("error", "") : "the script host did not come up";
        // A forked host not yet known by its number ends with its channel.
        if (host->pid > 0) error += " (" + describeStatus(host->end()) + ")";
        return nullptr;
    }
    if (host->pid <= 0) {
        // Forked from the template: the host says who it is, and is the
        // gateway's child by the time it does.
        const int pid = ready.value("pid", -1);
        if (pid <= 0) {
            error = "the script host did not say who it is";
            return nullptr;
        }
        host->pid = pid;
    }
    const std::string fileAccess = ready.value("fileAccess", "restricted");
    if (fileAccess != "restricted" && !fileAccessWarned.exchange(true)) {
        spdlog::warn(
            "[ScriptHost] Script hosts cannot limit file reads on this kernel ({}); writes, processes and "
            "sockets stay refused.",
            fileAccess);
    }
    return host;
}

void ScriptHostPool::Impl::keepFull() {
    // Hosts asked of the template and not yet up: the keeper asks for every
    // host wanted before it waits for any, so that hosts taken one after the
    // other (spares, above all) start side by side.
    struct Asked {
        std::unique_ptr<HostProcess> host;
        Clock::time_point until;
    };
    std::vector<Asked> asked;
    std::unique_lock lock(mutex);
    // A host up, or its start failed, with the lock held.
    const auto came = [this](std::unique_ptr<HostProcess> host, const std::string& error) {
        if (!host) {
            --live;
            if (spawnError != error) spdlog::error("[ScriptHost] A script host could not start: {}", error);
            spawnError = error;
            changed.notify_all();
            return false;
        }
        spawnError.clear();
        if (stopping) {
            --live;
            return true;
        }
        idle.push_back(std::move(host));
        changed.notify_all();
        return true;
    };
    while (!stopping) {
        if (startWanted()) {
            if (owedStarts > 0)
                --owedStarts;
            else
                ++live;
            lock.unlock();
            std::string error;
            if (auto host = askTemplate(error)) {
                lock.lock();
                asked.push_back(Asked{std::move(host), Clock::now() + options.startLimit});
                continue;
            }
            // No template: one start after the other, each waited for.
            error.clear();
            auto host = start(false, error);
            lock.lock();
            if (!came(std::move(host), error)) {
                // Try again later rather than spin on a missing executable.
                keeperWake.wait_for(lock, std::chrono::seconds(2), [this] { return stopping; });
            }
            continue;
        }
        if (!asked.empty()) {
            lock.unlock();
            std::vector<pollfd> fds;
            for (const auto& a : asked) fds.push_back(pollfd{a.host->fd, POLLIN, 0});
            // Now and then the keeper looks up from its wait for hosts
            // wanted meanwhile.
            ::poll(fds.data(), fds.size(), 1);
            const auto now = Clock::now();
            std::vector<std::pair<std::unique_ptr<HostProcess>, std::string>> answered;
            for (std::size_t i = 0; i < asked.size();) {
                if (fds[i].revents == 0 && now < asked[i].until) {
                    ++i;
                    continue;
                }
                std::string error;
                auto host = awaitReady(std::move(asked[i].host), error, now);
                answered.emplace_back(std::move(host), std::move(error));
                asked.erase(asked.begin() + static_cast<std::ptrdiff_t>(i));
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
            }
            lock.lock();
            bool failed = false;
            for (auto& [host, error] : answered) failed = !came(std::move(host), error) || failed;
            // Try again later rather than fork host after host that fails.
            if (failed) keeperWake.wait_for(lock, std::chrono::seconds(2), [this] { return stopping; });
            continue;
        }
        // Hosts ended for others are collected once their replacements are
        // up, so a caller waits for the start alone.
        if (!ended.empty()) {
            std::vector<std::unique_ptr<HostProcess>> collecting = std::move(ended);
            ended.clear();
            lock.unlock();
            collecting.clear();
            lock.lock();
            continue;
        }
        keeperWake.wait(lock, [this] { return stopping || startWanted() || !ended.empty(); });
    }
    // Hosts still coming are let in only to be ended, known by their number
    // and collected.
    live -= static_cast<unsigned>(asked.size());
    lock.unlock();
    for (auto& a : asked) {
        std::string error;
        awaitReady(std::move(a.host), error, a.until);
    }
}

void ScriptHostPool::Impl::endForAnother(std::vector<std::unique_ptr<HostProcess>>::iterator stale,
                                         std::unique_lock<std::mutex>& lock) {
    auto ending = std::move(*stale);
    idle.erase(stale);
    ++owedStarts;
    // Worth saying, once a spell, when callers outnumber the hosts: each
    // such caller gets a host that never ran, the others' hosts end sooner.
    ++endedForCallers;
    unsigned warnOf = 0;
    if (const auto now = Clock::now(); !crowdWarnedAt || now - *crowdWarnedAt >= kCrowdWarningEvery) {
        warnOf = std::exchange(endedForCallers, 0);
        crowdWarnedAt = now;
    }
    keeperWake.notify_one();
    lock.unlock();
    if (warnOf > 0) {
        spdlog::warn(
            "[ScriptHost] More callers run scripts than there are script hosts ({}): {} idle host(s) ended "
            "to start one for another caller, each such run waiting for it; raise scripting.hostProcesses.",
            options.size, warnOf);
    }
    // Killed now, collected by the keeper once the new host is up, so the
    // caller waits for the start alone, if at all.
    ::kill(ending->pid, SIGKILL);
    lock.lock();
    ended.push_back(std::move(ending));
}

std::unique_ptr<HostProcess> ScriptHostPool::Impl::acquire(const std::string& caller, const std::string& owner,
                                                           Clock::time_point until, std::string& error, bool mayWait) {
    const auto startingUntil = Clock::now() + options.startLimit;
    std::unique_lock lock(mutex);
    while (true) {
        if (stopping || !started) {
            error = "the script hosts are stopped";
            return nullptr;
        }
        // One caller never holds every host: the others keep being served
        // while its runs go on.
        const auto held = std::count_if(busy.begin(), busy.end(), [&](const Busy& b) { return b.caller == caller; });
        const unsigned cap = options.size > 1 ? options.size - 1 : 1;
        const bool mayTake = static_cast<unsigned>(held) < cap;
        const auto firstOwned = [this] {
            return std::find_if(idle.begin(), idle.end(), [](const auto& h) { return !h->owner.empty(); });
        };
        auto found = !mayTake
                         ? idle.end()
                         : std::find_if(idle.begin(), idle.end(), [&](const auto& h) { return h->owner == owner; });
        bool fresh = false;
        if (found == idle.end() && mayTake) {
            found = std::find_if(idle.begin(), idle.end(), [](const auto& h) { return h->owner.empty(); });
            fresh = found != idle.end();
        }
        if (fresh && serving() >= options.size) {
            // A spare, but every place of a host serving callers is taken:
            // the host of another caller or owner idle longest makes room,
            // and a new spare starts in its place. With none of them idle
            // the run waits for a host like any other.
            const auto stale = firstOwned();
            if (stale == idle.end() || !mayWait) {
                found = idle.end();
            } else {
                const int sparePid = (*found)->pid;
                endForAnother(stale, lock);
                // The lock was let go: look for the spare again.
                found = std::find_if(idle.begin(), idle.end(), [&](const auto& h) { return h->pid == sparePid; });
                if (found == idle.end() || !(*found)->owner.empty()) continue;
            }
        }
        if (found != idle.end()) {
            auto host = std::move(*found);
            idle.erase(found);
            int raw = 0;
            if (::waitpid(host->pid, &raw, WNOHANG) == host->pid) {
                // Ended while idle (the kernel's memory killer, say): never
                // hand a caller a dead host.
                host->status = raw;
                spdlog::error("[ScriptHost] Idle script host {} {}; a new host replaces it", host->pid,
                              describeStatus(raw));
                --live;
                keeperWake.notify_one();
                continue;
            }
            // Bound to its caller and owner from its first run to its end.
            host->owner = owner;
            host->caller = caller;
            busy.push_back(Busy{host->pid, caller});
            // A spare taken: the keeper makes another.
            if (fresh) keeperWake.notify_one();
            return host;
        }
        if (!mayWait) return nullptr;
        if (const auto stale = firstOwned(); mayTake && stale != idle.end() && freshIdle() == 0 && starting() == 0) {
            // No spare, none starting, and every idle host belongs to
            // another caller or owner of code: end the one idle longest so
            // a fresh host starts in its place.
            endForAnother(stale, lock);
            continue;
        }
        if (!spawnError.empty() && live == 0) {
            error = "no script host could start: " + spawnError;
            return nullptr;
        }
        // While no host is up at all (the pool starting, or its one host
        // being replaced) a run waits for one to start, whatever its limit.
        const auto waitUntil = idle.empty() && busy.empty() ? std::max(until, startingUntil) : until;
        if (changed.wait_until(lock, waitUntil) == std::cv_status::timeout && idle.empty()) {
            error = "every script host stayed busy until the run's deadline";
            return nullptr;
        }
    }
}

void ScriptHostPool::Impl::forgetBusy(int pid) {
    std::erase_if(busy, [pid](const Busy& b) { return b.pid == pid; });
}

void ScriptHostPool::Impl::release(std::unique_ptr<HostProcess> host) {
    std::lock_guard lock(mutex);
    forgetBusy(host->pid);
    if (stopping) {
        --live;
        return;  // ended as it goes
    }
    idle.push_back(std::move(host));
    changed.notify_all();
}

void ScriptHostPool::Impl::retire(std::unique_ptr<HostProcess> host) {
    host->end();
    std::lock_guard lock(mutex);
    forgetBusy(host->pid);
    --live;
    changed.notify_all();
    keeperWake.notify_one();
}

ScriptHostOptions ScriptHostOptions::besideExecutable() {
    ScriptHostOptions options;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) options.executable = self.parent_path() / "kordo-script-host";
    return options;
}

ScriptHostPool::ScriptHostPool(ScriptHostOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

ScriptHostPool::~ScriptHostPool() { stop(); }

const ScriptHostOptions& ScriptHostPool::options() const { return impl_->options; }

void ScriptHostPool::start() {
    Impl& d = *impl_;
    std::lock_guard lock(d.mutex);
    if (d.started) return;
    if (d.options.pythonHome.empty()) d.options.pythonHome = interpreterHome();
    std::string pattern = (std::filesystem::temp_directory_path() / "kordo-script-host-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) d.workdir = pattern;
    d.started = true;
    d.stopping = false;
    d.spawnError.clear();
    // Hosts forked from the template become the gateway's children when
    // their first parent ends, so the gateway collects them as it would
    // hosts it started itself.
    d.templateGone = d.options.forkFromTemplate && ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0;
    d.keeper = std::thread([&d] { d.keepFull(); });
}

void ScriptHostPool::stop() {
    Impl& d = *impl_;
    std::vector<std::unique_ptr<HostProcess>> ending;
    {
        std::lock_guard lock(d.mutex);
        if (!d.started || d.stopping) return;
        d.stopping = true;
        ending = std::move(d.idle);
        d.idle.clear();
        d.live -= static_cast<unsigned>(ending.size()) + d.owedStarts;
        d.owedStarts = 0;
        // Already off the count.
        for (auto& killed : d.ended) ending.push_back(std::move(killed));
        d.ended.clear();
        // A busy host's run sees its socket close and answers as a failure.
        for (const auto& running : d.busy) ::kill(running.pid, SIGKILL);
    }
    d.changed.notify_all();
    d.keeperWake.notify_one();
    if (d.keeper.joinable()) d.keeper.join();
    ending.clear();
    d.templateHost.reset();
    if (!d.workdir.empty()) {
        std::error_code ec;
        std::filesystem::remove(d.workdir, ec);
    }
    std::lock_guard lock(d.mutex);
    d.started = false;
}

std::vector<int> ScriptHostPool::hostPids() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<int> pids;
    for (const auto& running : impl_->busy) pids.push_back(running.pid);
    for (const auto& host : impl_->idle) pids.push_back(host->pid);
    return pids;
}

namespace {

// A frame this size leaves whole into the socket's buffer, so the thread
// that sends it never waits for the host to read.
constexpr std::size_t kSendWithoutWaitBytes = 32u * 1024u;

// Who a run is for: the caller (what the share of hosts counts) and the
// owner of its code (what a host serves for its whole life), both compared
// whole, never by a digest another author could match.
std::pair<std::string, std::string> callerAndOwner(const HostRunRequest& request) {
    const services::Caller& who = request.caller;
    const int kind = who.gateway ? 0 : 1;
    std::string caller = std::to_string(kind) + (who.anonymousCaller() ? "/anonymous/" : "/signed-in/") +
                         std::to_string(who.identity.username.size()) + ':' + who.identity.username + "/" +
                         who.identity.role;
    std::string owner = caller + '\n' + std::to_string(request.codeOwner.size()) + ':' + request.codeOwner;
    return {std::move(caller), std::move(owner)};
}

// A JSON argument as the run frame carries it. A text that is not UTF-8 is
// no JSON, and the gateway's own interpreter reads it as no argument; the
// frame would carry it with its bad bytes replaced, a different text that
// parses, so it goes as no argument too.
std::string argumentText(const std::string& text) { return core::isValidUtf8(text) ? text : std::string(); }

// The run frame; the host may spin for the run's frames when `spin`.
std::string runFrame(const HostRunRequest& request, bool spin) {
    const services::Caller& who = request.caller;
    const char* kind = request.strict                     ? "strict"
                       : request.syntax                   ? "syntax"
                       : !request.projectFunction.empty() ? "call"
                       : !request.scriptName.empty()      ? "script"
                       : request.functionBody             ? "body"
                                                          : "module";
    FrameText frame;
    frame.string("type", "run")
        .string("kind", kind)
        .string("code", request.code)
        .string("value", argumentText(request.valueJson))
        .string("resultName", request.resultName)
        .integer("level", static_cast<int>(request.level))
        .integer("limitMs", request.limitMs)
        .string("label", request.label)
        .boolean("spin", spin);
    frame.object("caller")
        .integer("kind", who.gateway ? 0 : 1)
        .boolean("anonymous", who.anonymousCaller())
        .string("user", who.identity.username)
        .string("role", who.identity.role)
        .close();
    if (!request.scriptName.empty()) {
        frame.string("name", request.scriptName).unsignedInteger("instance", request.scriptInstance);
    }
    if (!request.scriptName.empty() || request.syntax) frame.string("fileName", request.scriptFile);
    if (!request.projectFunction.empty()) {
        frame.string("script", request.projectScript)
            .string("function", request.projectFunction)
            .boolean("publicOnly", request.publicOnly);
    }
    if (request.syntax) {
        frame.string("mode", request.sandboxChecks ? "checked" : request.functionBody ? "body" : "module");
    }
    if (request.strict) {
        frame.object("strict")
            .string("params", argumentText(request.valueJson))
            .boolean("exposeModule", request.exposeModule)
            .boolean("facade", request.facade)
            .strings("facadeMethods", request.facadeMethods)
            .string("handler", request.handler)
            .close();
    }
    frame.object("inputs");
    // A name given twice is sent twice; the later one stands, as it would
    // have in a document.
    for (const auto& [name, text] : request.inputs) frame.string(name, argumentText(text));
    frame.close();
    return frame.take();
}

}  // namespace

struct ScriptHostPool::SentRun {
    std::weak_ptr<Impl> pool;
    std::unique_ptr<HostProcess> host;
    std::string label;
    std::int64_t limitMs = 0;
    std::chrono::microseconds spin{0};
    // Past this the host is stopped from outside: the run's limit, which
    // the host keeps itself, and the grace.
    Clock::time_point deadline;

    SentRun() = default;
    SentRun(const SentRun&) = delete;
    SentRun& operator=(const SentRun&) = delete;
    ~SentRun() {
        // Never answered: what the host is doing is nobody's now. Without
        // the pool the host only ends, with its process.
        if (!host) return;
        if (const auto owner = pool.lock()) owner->retire(std::move(host));
    }
};

namespace {

// Writes the run's frame to its host; false, with the host retired, when it
// could not be sent.
bool sendRun(ScriptHostPool::SentRun& sent, const std::string& frame, std::chrono::milliseconds grace) {
    if (writeHostFrame(sent.host->fd, frame)) {
        ++sent.host->runs;
        const auto limit = std::chrono::milliseconds(std::max<std::int64_t>(sent.limitMs, 1));
        sent.deadline = Clock::now() + limit + grace;
        return true;
    }
    const int pid = sent.host->pid;
    const int status = sent.host->end();
    spdlog::error("[ScriptHost] Script host {} {} during {}: the run could not be sent", pid, describeStatus(status),
                  sent.label.empty() ? "a script run" : "'" + sent.label + "'");
    if (const auto owner = sent.pool.lock()) owner->retire(std::move(sent.host));
    return false;
}

}  // namespace

std::shared_ptr<ScriptHostPool::SentRun> ScriptHostPool::send(const HostRunRequest& request) {
    Impl& d = *impl_;
    const auto [caller, owner] = callerAndOwner(request);
    std::string error;
    auto host = d.acquire(caller, owner, Clock::now(), error, false);
    if (!host) return nullptr;
    const std::chrono::microseconds spin = host->runs == 0 ? std::chrono::microseconds{0} : spinForFrame();
    const std::string frame = runFrame(request, spin.count() > 0);
    if (frame.size() > kSendWithoutWaitBytes) {
        // Still idle, and still its caller's and owner's.
        d.release(std::move(host));
        return nullptr;
    }
    auto sent = std::make_shared<SentRun>();
    sent->pool = impl_;
    sent->host = std::move(host);
    sent->label = request.label;
    sent->limitMs = request.limitMs;
    sent->spin = spin;
    // A host that took no frame is gone; run() starts over with another.
    if (!sendRun(*sent, frame, d.options.grace)) return nullptr;
    return sent;
}

HostRunOutcome ScriptHostPool::run(const HostRunRequest& request, const HostCallHandler& onCall) {
    Impl& d = *impl_;
    HostRunOutcome outcome;
    const auto limit = std::chrono::milliseconds(std::max<std::int64_t>(request.limitMs, 1));
    std::string error;
    const auto [caller, owner] = callerAndOwner(request);
    auto host = d.acquire(caller, owner, Clock::now() + limit, error);
    if (!host) {
        outcome.error = "the script could not run: " + error;
        return outcome;
    }
    auto sent = std::make_shared<SentRun>();
    sent->pool = impl_;
    sent->host = std::move(host);
    sent->label = request.label;
    sent->limitMs = request.limitMs;
    sent->spin = sent->host->runs == 0 ? std::chrono::microseconds{0} : spinForFrame();
    if (!sendRun(*sent, runFrame(request, sent->spin.count() > 0), d.options.grace)) {
        outcome.error = "the script host failed before the run began";
        outcome.hostLost = true;
        return outcome;
    }
    return finish(std::move(sent), onCall);
}

HostRunOutcome ScriptHostPool::finish(std::shared_ptr<SentRun> sent, const HostCallHandler& onCall) {
    Impl& d = *impl_;
    HostRunOutcome outcome;
    if (!sent || !sent->host) {
        outcome.error = "the script could not run: no script host took it";
        return outcome;
    }
    auto& host = sent->host;
    const auto lost = [&](const std::string& why) {
        const int pid = host->pid;
        const int status = host->end();
        spdlog::error("[ScriptHost] Script host {} {} during {}: {}", pid, describeStatus(status),
                      sent->label.empty() ? "a script run" : "'" + sent->label + "'", why);
        d.retire(std::move(host));
        outcome.ok = false;
        outcome.result = "null";
        outcome.hostLost = true;
        return outcome;
    };
    // The host interrupts a run at its limit itself; past the grace it is
    // stopped from outside, whatever the script does.
    const auto deadline = sent->deadline;
    while (true) {
        if (!readableSoon(host->fd, sent->spin) && !readableBefore(host->fd, deadline)) {
            outcome.error =
                "Timeout: script exceeded " + std::to_string(sent->limitMs) + " ms and its host process was stopped";
            return lost("it passed the run's deadline and was killed; a new host replaces it");
        }
        const auto frame = readHostFrame(host->fd);
        if (!frame) {
            outcome.error = "the script host ended unexpectedly; the script did not complete";
            return lost("its channel closed");
        }
        std::string name;
        std::string arguments;
        if (const auto done = readFlatDone(*frame)) {
            outcome.ok = done->ok;
            outcome.result = done->result;
            outcome.error = done->error;
            d.release(std::move(host));
            return outcome;
        }
        if (const auto flat = readFlatCall(*frame)) {
            name = flat->name;
            arguments = flat->arguments;
        } else {
            const json reply = json::parse(*frame, nullptr, false);
            const std::string type = reply.is_object() ? reply.value("type", "") : "";
            if (type == "done") {
                outcome.ok = reply.value("ok", false);
                outcome.result = reply.value("result", "null");
                outcome.error = reply.value("error", "");
                d.release(std::move(host));
                return outcome;
            }
            if (type != "call" || !reply.contains("name") || !reply["name"].is_string() || !reply.contains("args") ||
                !reply["args"].is_string()) {
                outcome.error = "the script host broke the protocol; the script did not complete";
                return lost("an unexpected frame arrived");
            }
            name = reply["name"].get<std::string>();
            arguments = reply["args"].get<std::string>();
        }
        // The run's limit covers its calls as well: the call (its SQL above
        // all) gets what is left of the run's time, and the time it takes
        // is never given back, or a run of slow calls would outlive its limit
        // many times over.
        std::string body;
        try {
            const RunDeadlineScope callDeadline(deadline - d.options.grace);
            body = onCall ? onCall(name, arguments)
                          : json{{"error", {{"type", "RuntimeError"}, {"text", "no gateway calls here"}}}}.dump();
        } catch (const std::exception& e) {
            body = json{{"error", {{"type", "RuntimeError"}, {"text", e.what()}}}}.dump(-1, ' ', false,
                                                                                        json::error_handler_t::replace);
        }
        // Flat unless it is not UTF-8: the JSON frame replaces what is not,
        // as every reply always had it.
        if (core::isValidUtf8(body))
            body.insert(body.begin(), kFlatReplyMark);
        else
            body = FrameText().string("type", "reply").string("body", body).take();
        if (!writeHostFrame(host->fd, body)) {
            outcome.error = "the script host ended unexpectedly; the script did not complete";
            return lost("the answer to a call could not be sent");
        }
    }
}

}  // namespace arvane::scripting
