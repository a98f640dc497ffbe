#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/expression/SymbolTable.h"

namespace arvane::core::expression {

// The expression language of derived tags: numbers are doubles, truth is
// "not zero", and a text may appear only as an operand of a comparison.
//
// Precedence, lowest first (every binary level is left-associative unless noted):
//   ?:                      (right-associative)
//   or  |  xor
//   and  &
//   not  !                  (prefix)
//   <  <=  >  >=  ==  =  !=  <>  like  ilike  in
//   +  -
//   *  /  %
//   unary +  -              (prefix)
//   ^                       (right-associative, binds tighter than a sign: -2^2 is -4)
// Keywords, function and variable names are matched without regard to case.

struct CompileError {
    std::string message;
    std::int32_t position = -1;  // byte offset in the compiled text, from 0; -1 when none
};

// A compiled expression: a flat instruction list evaluated on a small stack.
// Variables are read through the pointers the symbol table bound, so the
// caller's storage and any function contexts must outlive the program.
// Evaluation writes no shared state: one program may run on several threads.
class Program final {
public:
    struct Instruction;

    Program();
    ~Program();
    Program(Program&&) noexcept;
    Program& operator=(Program&&) noexcept;

    double evaluate() const;
    // The whole expression folded to one number at compile time.
    bool isConstant() const noexcept;
    std::size_t instructionCount() const noexcept;

private:
    friend class Emitter;
    std::vector<Instruction> code_;
    std::size_t stackDepth_ = 0;
};

struct CompileResult {
    std::unique_ptr<Program> program;  // null when the text does not compile
    CompileError error;
    bool ok() const noexcept { return program != nullptr; }
};

// Longest text and deepest nesting accepted; longer or deeper texts are
// refused with an error before any work proportional to them is done.
inline constexpr std::size_t kMaxExpressionLength = 64 * 1024;
inline constexpr int kMaxNestingDepth = 200;

CompileResult compile(std::string_view text, const SymbolTable& symbols);

}  // namespace arvane::core::expression
