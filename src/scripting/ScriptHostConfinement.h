#pragma once
// The operating-system walls a script host puts up around itself before it
// runs any script: no inherited descriptors, no environment, resource limits,
// file access limited to the interpreter's own library folders, and a system
// call filter that refuses processes, sockets, signals to others and writes.
// Each step is separate so it can be tested on its own in a child process.

#include <cstdint>
#include <string>
#include <vector>

namespace arvane::scripting::confinement {

// Closes every descriptor above `lastKept` and between 2 and `firstKept`, and
// points 0, 1 and 2 at /dev/null. False when /dev/null cannot be opened.
bool closeInheritedDescriptors(int firstKept, int lastKept);

// Empties the process environment.
void clearEnvironment();

struct Limits {
    std::uint64_t memoryBytes = 0;  // address space; zero leaves it unset
    std::uint64_t openFiles = 32;
};

// Address space, open files, no child processes, no core files, no file
// growth. False (with the reason) when the kernel refuses one.
bool applyLimits(const Limits& limits, std::string& error);

// From here on, files may only be read under `readableRoots` and nothing may
// be written, created or run anywhere; TCP and signals to other processes are
// refused where the kernel can say so. False (with the reason) when the
// kernel offers no way to do it; the caller decides whether to go on.
bool restrictFileAccess(const std::vector<std::string>& readableRoots, std::string& error);

// Sets no-new-privileges and installs the system call filter for every
// thread of the process. `selfPid` is the only process signals may reach.
bool installSyscallFilter(int selfPid, std::string& error);

}  // namespace arvane::scripting::confinement
