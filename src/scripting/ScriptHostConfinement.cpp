/*
 * Narrows what the calling process can do, in steps that share no state and report failure to the
 * caller through their result. Descriptors are closed and limits set with plain system calls, file
 * access goes through a Landlock ruleset, and the system call filter is assembled as a small BPF
 * program and handed to seccomp. Replacing the standard descriptors opens /dev/null for writing,
 * which both the Landlock rules and the filter refuse, so that step has to come before them. None
 * of the walls can be taken down again, and a step that fails leaves the earlier ones standing.
 */
#include "scripting/ScriptHostConfinement.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "core/base/UniqueFd.h"

namespace arvane::scripting::confinement {

namespace {

// Reads errno, so call it straight after the failed call, before anything else can change it.
std::string systemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void closeRange(unsigned first, unsigned last) {
    // An empty range is normal: with 3 as the first kept descriptor, the lower range runs from 3
    // to 2 and nothing is closed.
    if (first > last) return;
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
    // Without close_range, each number is closed in turn. The caller may pass ~0u as the end, so
    // the loop stops at the open file limit, and at 2^20 at the latest.
    const long max = ::sysconf(_SC_OPEN_MAX);
    const unsigned top = max > 0 && static_cast<unsigned long>(max) < last ? static_cast<unsigned>(max) : last;
    for (unsigned fd = first; fd <= top && fd < 1u << 20; ++fd) ::close(static_cast<int>(fd));
}

bool setLimit(int resource, std::uint64_t value, const char* name, std::string& error) {
    // The hard limit is set along with the soft one, so an unprivileged process cannot raise it
    // again.
    const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    if (::setrlimit(resource, &limit) == 0) return true;
    error = systemError(name);
    return false;
}

// ---- Landlock ---------------------------------------------------------------
// Older kernel headers lack the later rights; the values are the kernel's.

#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
// The first pair goes into handledAccessNet and the second into scoped. Both start at bit 0, which
// is no clash because the fields are separate.
constexpr std::uint64_t kNetBindTcp = 1ULL << 0;
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr std::uint64_t kScopeSignal = 1ULL << 1;

// Field order and sizes follow the kernel's struct. The kernel is told how many bytes to read, so
// an older one can be given just the leading fields; new fields belong at the end.
struct RulesetAttr {
    std::uint64_t handledAccessFs = 0;
    std::uint64_t handledAccessNet = 0;
    std::uint64_t scoped = 0;
};

// Packed as the kernel declares it: 8 + 4 = 12 bytes, with no padding after the descriptor.
struct PathBeneathAttr {
    std::uint64_t allowedAccess = 0;
    std::int32_t parentFd = -1;
} __attribute__((packed));

// The kernel rejects a ruleset that names a right it does not know, so each later right is added
// only from the version that brought it. Version 1 gives bits 0 to 12 (0x1fff), version 3 gives
// 0x7fff, and version 5 gives 0xffff.
std::uint64_t fileRightsOf(long abi) {
    std::uint64_t rights = (1ULL << 13) - 1;  // execute .. make_sym
    if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    return rights;
}

// ---- seccomp ----------------------------------------------------------------

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "the script host's system call filter knows x86-64 and AArch64 only"
#endif

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
// The error travels in the low 16 bits of the action; the mask keeps it out of the bits that
// select the action. The refused call returns -1 with this errno and the process goes on.
constexpr std::uint32_t refuse(int error) { return SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & 0xffff); }

// Collects the filter's instructions in the order they run. Between rules the accumulator must
// hold the system call number: a rule that does not match leaves it alone, and one that loads an
// argument over it must return on both of its paths. The first rule that returns decides the call.
class FilterBuilder final {
public:
    void load(std::uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
    void ret(std::uint32_t action) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
    // Both jump values count the instructions to skip after this one, so 0 goes on to the next. A
    // rule that gains or loses an instruction needs its counts changed too.
    void jumpIfEqual(std::uint32_t value, std::uint8_t ifTrue, std::uint8_t ifFalse) {
        code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, ifTrue, ifFalse));
    }
    void jumpIfAnySet(std::uint32_t mask, std::uint8_t ifTrue, std::uint8_t ifFalse) {
        code_.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, mask, ifTrue, ifFalse));
    }

    void loadNumber() { load(offsetof(seccomp_data, nr)); }
    // The low 32 bits of an argument: every flag and pid tested here fits.
    void loadArgument(int index) { load(static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * index)); }

    void refuseCall(long nr, int error) {
        // On a match the next instruction refuses the call; otherwise that one is skipped and the
        // next rule begins.
        jumpIfEqual(static_cast<std::uint32_t>(nr), 0, 1);
        ret(refuse(error));
    }
    // The call is refused when any of `mask` is set in the argument.
    void refuseWithFlags(long nr, int argument, std::uint32_t mask, int error) {
        // Another call's number skips the four instructions below: the load, the test and the two
        // returns.
        jumpIfEqual(static_cast<std::uint32_t>(nr), 0, 4);
        loadArgument(argument);
        // A set bit falls through to the refusal, none skips to the allow. For openat, O_RDONLY |
        // O_CLOEXEC passes, while O_WRONLY | O_CREAT is refused.
        jumpIfAnySet(mask, 0, 1);
        ret(refuse(error));
        ret(kAllow);
    }
    // The call is allowed only when the argument names this process.
    void allowOnlyFor(long nr, int argument, std::uint32_t value, int error) {
        jumpIfEqual(static_cast<std::uint32_t>(nr), 0, 4);
        loadArgument(argument);
        // The returns stand the other way round here: a match falls through to the allow, anything
        // else skips to the refusal.
        jumpIfEqual(value, 0, 1);
        ret(kAllow);
        ret(refuse(error));
    }
    // clone is allowed for threads of this process only.
    void allowThreadsOnly(long nr, int argument, std::uint32_t flag, int error) {
        jumpIfEqual(static_cast<std::uint32_t>(nr), 0, 4);
        loadArgument(argument);
        jumpIfAnySet(flag, 0, 1);
        ret(kAllow);
        ret(refuse(error));
    }

    // The result points into the builder's own vector, so the builder must stay alive and
    // unchanged until the kernel has taken the program.
    sock_fprog program() { return sock_fprog{static_cast<unsigned short>(code_.size()), code_.data()}; }

private:
    std::vector<sock_filter> code_;
};

}  // namespace

bool closeInheritedDescriptors(int firstKept, int lastKept) {
    closeRange(static_cast<unsigned>(lastKept) + 1, ~0u);
    closeRange(3, static_cast<unsigned>(firstKept) - 1);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::dup2(null, fd) < 0) return false;
    }
    // If one of 0, 1 or 2 was closed on entry, open may have returned that very number, which must
    // then stay open.
    if (null > 2) ::close(null);
    return true;
}

void clearEnvironment() { ::clearenv(); }

bool applyLimits(const Limits& limits, std::string& error) {
    if (limits.memoryBytes != 0 && !setLimit(RLIMIT_AS, limits.memoryBytes, "RLIMIT_AS", error)) return false;
    // The limits are set in turn up to the first failure; those already set stay. RLIMIT_NPROC
    // counts threads as well as processes, so without privileges no new thread starts after this.
    return setLimit(RLIMIT_NOFILE, limits.openFiles, "RLIMIT_NOFILE", error) &&
           setLimit(RLIMIT_CORE, 0, "RLIMIT_CORE", error) && setLimit(RLIMIT_FSIZE, 0, "RLIMIT_FSIZE", error) &&
           setLimit(RLIMIT_NPROC, 0, "RLIMIT_NPROC", error);
}

// Nothing is confined until the last call succeeds, so a false return leaves file access as it
// was. Landlock binds the calling thread and those it starts later, so call this before other
// threads exist. Descriptors already open keep their rights.
bool restrictFileAccess(const std::vector<std::string>& readableRoots, std::string& error) {
    // With this flag, a null attribute and size 0, the call creates nothing and returns the
    // Landlock version, or -1 where it is absent or switched off.
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) {
        error = systemError("Landlock is not available");
        return false;
    }
    RulesetAttr attr;
    // A handled right is refused everywhere unless a rule grants it. The rules below grant reading
    // alone, so writing, creating and executing stay refused even under the roots.
    attr.handledAccessFs = fileRightsOf(abi);
    // The size grows with the version: 8 bytes up to version 3, 16 for 4 and 5, and 24 from 6 on.
    std::size_t attrSize = sizeof(std::uint64_t);
    if (abi >= 4) {
        // No rule grants a port, so handling these two refuses every TCP bind and connect.
        attr.handledAccessNet = kNetBindTcp | kNetConnectTcp;
        attrSize = 2 * sizeof(std::uint64_t);
    }
    if (abi >= 6) {
        attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
        attrSize = sizeof(RulesetAttr);
    }
    const core::UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, attrSize, 0)));
    if (ruleset.get() < 0) {
        error = systemError("landlock_create_ruleset");
        return false;
    }
    for (const auto& root : readableRoots) {
        const core::UniqueFd parent(::open(root.c_str(), O_PATH | O_CLOEXEC));
        if (parent.get() < 0) continue;  // a library folder that does not exist grants nothing
        PathBeneathAttr rule;
        rule.allowedAccess = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
        rule.parentFd = parent.get();
        if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
            // A single file as root may carry only file rights.
            rule.allowedAccess = LANDLOCK_ACCESS_FS_READ_FILE;
            if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
                error = systemError(("landlock_add_rule " + root).c_str());
                return false;
            }
        }
    }
    // An unprivileged process may not restrict itself without this flag. It cannot be cleared
    // again.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        error = systemError("PR_SET_NO_NEW_PRIVS");
        return false;
    }
    if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
        error = systemError("landlock_restrict_self");
        return false;
    }
    return true;
}

// Rules are appended in the order the kernel will run them: architecture, call number, single
// calls, then the default. The pid is compiled into the program, so a forked process must build
// its filter with its own pid, after the fork.
bool installSyscallFilter(int selfPid, std::string& error) {
    FilterBuilder f;
    // Another architecture's calls would be read with the wrong numbers.
    f.load(offsetof(seccomp_data, arch));
    // The expected architecture skips the kill instruction; any other runs into it.
    f.jumpIfEqual(kAuditArch, 1, 0);
    f.ret(SECCOMP_RET_KILL_PROCESS);
    f.loadNumber();
#if defined(__x86_64__)
    // The x32 numbering would slip past every rule below.
    f.jumpIfAnySet(0x40000000u, 0, 1);
    // x32 calls carry bit 30 in their number, so x32 write is 0x40000001 and would not equal the
    // plain 1 a rule compares with.
    f.ret(refuse(ENOSYS));
#endif
    // Starting programs and processes.
    f.refuseCall(SYS_execve, EPERM);
    f.refuseCall(SYS_execveat, EPERM);
#ifdef SYS_fork
    f.refuseCall(SYS_fork, EPERM);
#endif
#ifdef SYS_vfork
    f.refuseCall(SYS_vfork, EPERM);
#endif
    // clone3 hides its flags in memory the filter cannot read; the C library
    // falls back to clone, whose flags it can.
#ifdef SYS_clone3
    f.refuseCall(SYS_clone3, ENOSYS);
#endif
    // Starting a thread sets CLONE_THREAD and passes; a fork made through clone lacks it and gets
    // EPERM.
    f.allowThreadsOnly(SYS_clone, 0, CLONE_THREAD, EPERM);
    // Other processes' memory, descriptors and signals.
    f.refuseCall(SYS_ptrace, EPERM);
    f.refuseCall(SYS_process_vm_readv, EPERM);
    f.refuseCall(SYS_process_vm_writev, EPERM);
#ifdef SYS_pidfd_open
    f.refuseCall(SYS_pidfd_open, EPERM);
#endif
#ifdef SYS_pidfd_getfd
    f.refuseCall(SYS_pidfd_getfd, EPERM);
#endif
#ifdef SYS_pidfd_send_signal
    f.refuseCall(SYS_pidfd_send_signal, EPERM);
#endif
    f.refuseCall(SYS_kcmp, EPERM);
    // tkill names just a thread, so there is no process id to compare; tgkill carries one as its
    // first argument and is checked below.
    f.refuseCall(SYS_tkill, EPERM);
    // Pid 0 and negative pids, which address process groups or everyone, differ from selfPid and
    // are refused too.
    f.allowOnlyFor(SYS_kill, 0, static_cast<std::uint32_t>(selfPid), EPERM);
    f.allowOnlyFor(SYS_tgkill, 0, static_cast<std::uint32_t>(selfPid), EPERM);
    // Sockets: the arvane module's guarded calls go through the gateway.
    f.refuseCall(SYS_socket, EPERM);
    // Only making and wiring up sockets is refused; reading and writing one already open still
    // works.
    f.refuseCall(SYS_socketpair, EPERM);
    f.refuseCall(SYS_connect, EPERM);
    f.refuseCall(SYS_bind, EPERM);
    f.refuseCall(SYS_listen, EPERM);
    // Writing, creating and changing files, wherever they are.
    constexpr std::uint32_t kWriting = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;
#ifdef SYS_open
    f.refuseWithFlags(SYS_open, 1, kWriting, EPERM);
#endif
#ifdef SYS_creat
    f.refuseCall(SYS_creat, EPERM);
#endif
    // The flags are argument 2 here and 1 for open, because openat takes a directory descriptor
    // first.
    f.refuseWithFlags(SYS_openat, 2, kWriting, EPERM);
#ifdef SYS_openat2
    // Its flags lie in a struct behind a pointer, out of the filter's reach; ENOSYS makes it look
    // absent, so callers can fall back to openat.
    f.refuseCall(SYS_openat2, ENOSYS);
#endif
    f.refuseCall(SYS_open_by_handle_at, EPERM);
    f.refuseCall(SYS_name_to_handle_at, EPERM);
    f.refuseCall(SYS_memfd_create, EPERM);
    f.refuseCall(SYS_truncate, EPERM);
    f.refuseCall(SYS_mknodat, EPERM);
    f.refuseCall(SYS_mkdirat, EPERM);
    f.refuseCall(SYS_unlinkat, EPERM);
    f.refuseCall(SYS_renameat2, EPERM);
    f.refuseCall(SYS_linkat, EPERM);
    f.refuseCall(SYS_symlinkat, EPERM);
    f.refuseCall(SYS_fchmodat, EPERM);
    f.refuseCall(SYS_fchownat, EPERM);
#if defined(__x86_64__)
    // AArch64 has no such older forms; on x86-64 they reach the same operations as the calls
    // above, so both need refusing.
    f.refuseCall(SYS_mknod, EPERM);
    f.refuseCall(SYS_mkdir, EPERM);
    f.refuseCall(SYS_rmdir, EPERM);
    f.refuseCall(SYS_unlink, EPERM);
    f.refuseCall(SYS_rename, EPERM);
    f.refuseCall(SYS_renameat, EPERM);
    f.refuseCall(SYS_link, EPERM);
    f.refuseCall(SYS_symlink, EPERM);
    f.refuseCall(SYS_chmod, EPERM);
    f.refuseCall(SYS_chown, EPERM);
    f.refuseCall(SYS_lchown, EPERM);
#endif
    // The kernel's wider surfaces a script never needs.
    f.refuseCall(SYS_io_uring_setup, EPERM);
    f.refuseCall(SYS_bpf, EPERM);
    f.refuseCall(SYS_perf_event_open, EPERM);
    f.refuseCall(SYS_userfaultfd, EPERM);
    f.refuseCall(SYS_keyctl, EPERM);
    f.refuseCall(SYS_add_key, EPERM);
    f.refuseCall(SYS_request_key, EPERM);
    f.refuseCall(SYS_mount, EPERM);
    f.refuseCall(SYS_umount2, EPERM);
    f.refuseCall(SYS_pivot_root, EPERM);
    f.refuseCall(SYS_chroot, EPERM);
    f.refuseCall(SYS_unshare, EPERM);
    f.refuseCall(SYS_setns, EPERM);
    f.refuseCall(SYS_init_module, EPERM);
    f.refuseCall(SYS_finit_module, EPERM);
    f.refuseCall(SYS_delete_module, EPERM);
    f.refuseCall(SYS_kexec_load, EPERM);
    f.refuseCall(SYS_reboot, EPERM);
    f.refuseCall(SYS_personality, EPERM);
    // Whatever no rule has decided is allowed, so a further call to refuse needs its own line
    // above this one.
    f.ret(kAllow);

    // Set here as well, so that the filter can be installed without the Landlock step; setting it
    // twice does no harm.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        error = systemError("PR_SET_NO_NEW_PRIVS");
        return false;
    }
    sock_fprog program = f.program();
    // With TSYNC the kernel returns a thread's id, not -1, when that thread cannot take the
    // filter, so any value but 0 is a failure.
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0) {
        error = systemError("seccomp");
        return false;
    }
    return true;
}

}  // namespace arvane::scripting::confinement
