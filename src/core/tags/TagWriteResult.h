#pragma once

#include <cstdint>

namespace arvane::core {

// What became of a value written into a provider.
enum class TagWriteResult : std::uint8_t {
    Stored = 0,     // live; the tag keeps no saved copy (not a persistent memory tag)
    Saved = 1,      // live, and its memory-tag row is committed: it survives a restart
    NotSaved = 2,   // live, but its memory-tag row could not be written: a restart brings back the old value
    NoSuchTag = 3,  // the provider holds no such tag; nothing was stored
};

// "stored", "saved", "not saved", "no such tag".
const char* tagWriteResultName(TagWriteResult outcome) noexcept;

}  // namespace arvane::core
