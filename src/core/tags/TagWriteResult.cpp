/*
 * Turns a write outcome into fixed text; a number outside the enumeration, such as 9 cast to it,
 * gives "unknown".
 */
#include "core/tags/TagWriteResult.h"

namespace arvane::core {

const char* tagWriteResultName(TagWriteResult outcome) noexcept {
    switch (outcome) {
        case TagWriteResult::Stored: return "stored";
        case TagWriteResult::Saved: return "saved";
        case TagWriteResult::NotSaved: return "not saved";
        case TagWriteResult::NoSuchTag: return "no such tag";
    }
    return "unknown";
}

}  // namespace arvane::core
