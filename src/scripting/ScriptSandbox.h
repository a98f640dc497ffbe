#pragma once
// Compiling and running script code at a sandbox level. Internal to the
// script engine's own sources: it exposes interpreter types.

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "scripting/JsonLoads.h"
#include "scripting/ScriptTypes.h"

namespace arvane::scripting {

// Every method except the switches and effectiveLevel needs the calling
// thread attached to the interpreter. Hidden like the interpreter types it
// holds, in whatever program includes it.
class __attribute__((visibility("hidden"))) ScriptSandbox final {
public:
    ScriptSandbox() = default;
    ~ScriptSandbox();
    ScriptSandbox(const ScriptSandbox&) = delete;
    ScriptSandbox& operator=(const ScriptSandbox&) = delete;

    void setEnabled(bool enabled) noexcept { enabled_.store(enabled); }
    // True when the switch changed (the generation was raised).
    bool setLegacyImports(bool legacy) noexcept;
    std::int32_t generation() const noexcept { return generation_.load(); }
    SandboxLevel effectiveLevel(SandboxLevel requested) const noexcept;

    // Throws pybind11::error_already_set with SyntaxError, SandboxViolation
    // or RuntimeError("script sandbox unavailable").
    pybind11::object compileForLevel(const std::string& source, const std::string& fileName, SandboxLevel level);
    // Puts the builtins of the effective level into `globals`. Refuses
    // (RuntimeError) rather than hand out full builtins to sandboxed code.
    void installBuiltins(pybind11::dict& globals, SandboxLevel requested);
    // Takes back the builtins installBuiltins put in a run's globals, once
    // the globals are cleared. Kept for a later run only when nothing else
    // holds them and nothing in them changed, so a later run cannot tell
    // them from a fresh copy; otherwise they are simply let go.
    void recycleBuiltins(pybind11::object builtins);
    // The code of a strict text, compiled (parsed, checked, rewritten) once
    // and kept while the text is among the last few this sandbox ran: the
    // compile costs far more than a run, and running code never changes it.
    // Throws as compileForLevel does; a text that fails is not kept.
    pybind11::object strictCode(const std::string& source);

    // What a strict run of a text borrows: the Strict builtins with their
    // ownership guards and module proxies, the globals each run starts from
    // as a copy, and the call that readies them for a run. Built once and
    // lent to one run at a time; what a run could change in them is read-only
    // (module proxies refuse stores, their containers are read-only views,
    // the builtins are reachable by no name) or its own (the classes it made,
    // its random generator, begun afresh for each run).
    struct StrictFurniture {
        pybind11::object builtins;
        pybind11::object begin;
        // A one-item list, true once a run left something for `begin`.
        pybind11::object touched;
        pybind11::object globals;
        // The references the builtins have while nobody runs with them, and
        // their dict's version then.
        Py_ssize_t restingRefs = 0;
        std::uint64_t version = 0;
    };
    // A spare that an earlier run of the same text gave back, else a new one.
    // Throws as compileForLevel does when the runtime is unavailable.
    StrictFurniture lendStrictFurniture(const std::string& source);
    // True when nothing the run made holds the builtins any longer: every
    // function, frame and generator of a run holds its builtins, so no code
    // of the run can run again.
    static bool released(const StrictFurniture& furniture);
    // Released, and nothing in the builtins changed: a later run cannot tell
    // the furniture from a fresh one.
    static bool atRest(const StrictFurniture& furniture);
    // Takes the furniture back for the text's next run when it is at rest
    // and the text is still kept; otherwise lets it go.
    void giveBackStrictFurniture(const std::string& source, StrictFurniture furniture);
    // Compiles and evaluates `source` in `globals` at the effective level.
    pybind11::object runCode(const std::string& source, const std::string& fileName, pybind11::dict& globals,
                             SandboxLevel requested);
    // The compile-time checker for function bodies at Standard (or Strict),
    // else None. The same object every time for a level, so compiled bodies
    // can be kept per checker.
    pybind11::object checker(SandboxLevel effective);
    // The trusted runtime's namespace (wrap_module, make_facade, ...); a dict
    // without those names when the runtime could not be built.
    pybind11::dict runtimeNamespace() { return runtime(); }
    // Collects the youngest generation, at any level: the collector was
    // taken when the runtime was built, as no script may import it.
    void collectYoungest();
    // What a strict run takes from the runtime, looked up once when it is
    // built; all empty when it could not be.
    struct StrictParts {
        pybind11::object json;
        pybind11::object wrapModule;
        pybind11::object makeFacade;
        // The json module's own encoder (the runtime's STRICT_JSON), and the
        // values its decoder gives NaN, Infinity and -Infinity.
        JsonConstants constants;
        pybind11::object makeEncoder;
        pybind11::object encoderArguments;
        pybind11::object collect;
        // The names a run's globals are read and written by, made once.
        pybind11::object paramsName;
        pybind11::object resultName;
        pybind11::object handleName;
    };
    const StrictParts& strictParts();
    // Whether the runtime has been built; any thread may ask. A run that
    // arms its time limit before it is attached builds the runtime first
    // when this is false, so the build is never under the limit.
    bool built() const noexcept { return built_.load(std::memory_order_acquire); }
    // Drops the interpreter objects; called attached, before the engine goes.
    void release();

private:
    pybind11::dict runtime();
    pybind11::dict builtinsFor(const char* mode, pybind11::object& cache);
    pybind11::object takeSpare(const pybind11::dict& shared);

    std::atomic<bool> enabled_{true};
    std::atomic<bool> legacy_{false};
    std::atomic<std::int32_t> generation_{0};
    std::atomic<bool> built_{false};
    pybind11::object namespace_;
    pybind11::object standard_;
    pybind11::object legacyBuiltins_;
    pybind11::object standardChecker_;
    pybind11::object strictChecker_;
    StrictParts strictParts_;

    // The strict texts' code, most recently run last. Touched attached only,
    // and never across a call into Python.
    struct KeptCode {
        std::string source;
        pybind11::object code;
        // At rest, ready for the text's next runs; more than one only while
        // runs of the text overlap.
        std::vector<StrictFurniture> spares;
    };
    static constexpr std::size_t kKeptCodeLimit = 8;
    static constexpr std::size_t kSpareFurnitureLimit = 4;
    std::vector<KeptCode> keptCode_;

    // Unchanged copies of the Standard or Legacy builtins, each with the
    // shared dict it was copied from and that dict's version at the time.
    struct SpareBuiltins {
        pybind11::object copy;
        PyObject* source = nullptr;
        std::uint64_t sourceVersion = 0;
    };
    static constexpr std::size_t kSpareLimit = 16;
    std::mutex sparesMutex_;
    std::vector<SpareBuiltins> spares_;
};

}  // namespace arvane::scripting
