#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::expressions {

struct CompiledExpression;

// The tag paths an expression reads, each once: first every {path}, in order
// of first appearance, then every tag('path') / tag("path") not named before.
// Paths are taken byte for byte; nothing is trimmed or normalised.
std::vector<std::string> extractTagReferences(std::string_view text);

// A text with, for each of its bytes, the index of the byte of the original
// text it came from, so that positions in a rewritten text can be reported
// against what the user wrote.
struct TrackedText {
    std::string text;
    std::vector<std::int32_t> origin;  // one per byte of text, plus one for its end

    explicit TrackedText(std::string_view original);
    // Every occurrence, left to right; inserted text is never rescanned and
    // takes the position of the text it replaced.
    void replaceAll(std::string_view from, std::string_view to);
    // Every reference form of `path` replaced by `to`.
    void replaceReferences(const std::string& path, std::string_view to);
    std::int32_t originOf(std::int32_t position) const;
};

// The variable prefix "qmxin", lengthened by "x" while the lower-cased text
// contains it.
std::string variablePrefix(std::string_view text);

// Compiles `text` with each input replaced by a variable bound to its slot of
// the record's input storage, with the gateway's functions and constants.
std::shared_ptr<CompiledExpression> rewriteTagReferences(std::string_view text,
                                                         const std::vector<std::string>& inputs);

}  // namespace arvane::expressions
