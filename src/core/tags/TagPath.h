#pragma once

#include "core/base/Ascii.h"

#include <optional>
#include <string>
#include <string_view>

namespace arvane::core {

// "[Provider]inner/path" split at the first ']'. Nothing is trimmed or
// upper-cased; either part may be empty.
struct ParsedTagPath {
    std::string provider;
    std::string path;
};

// The same split as views into `tagPath`, for a caller that keeps the parts
// in its own form.
struct TagPathParts {
    std::string_view provider;
    std::string_view path;
};
std::optional<TagPathParts> splitTagPath(std::string_view tagPath) noexcept;

std::optional<ParsedTagPath> parseTagPath(std::string_view tagPath);
std::string composeTagPath(std::string_view provider, std::string_view path);
// Provider upper-cased, inner path unchanged; text that does not parse is
// returned unchanged.
std::string normaliseTagPath(std::string_view tagPath);
bool isSystemProvider(std::string_view provider);
bool isSystemTagPath(std::string_view tagPath);
// Non-empty and only A-Z, a-z, 0-9, '_' and '-': the name ends up in a file name.
bool isValidProviderName(std::string_view provider);

bool hasLowerAscii(std::string_view text) noexcept;

}  // namespace arvane::core
