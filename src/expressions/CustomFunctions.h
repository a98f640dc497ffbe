#pragma once

namespace arvane::core::expression {
class SymbolTable;
}

namespace arvane::expressions {

// Adds the gateway's own functions (clampVal, roundDec, coalesce, bitAnd,
// bitOr, bitXor, bitNot, bitShift, now, toInt) and then the constants pi,
// epsilon and inf. A name the table refuses is skipped; the others are still
// added. Every function but `now` is pure, so calls with constant arguments
// are computed once at compile time.
void registerCustomFunctions(core::expression::SymbolTable& table);

}  // namespace arvane::expressions
