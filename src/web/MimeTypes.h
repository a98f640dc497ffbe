#pragma once
// File extension to MIME type, as static files and file replies use it.

#include <string>
#include <string_view>

namespace arvane::web {

/// MIME type for a path by its extension (case-insensitive), e.g.
/// "text/html; charset=utf-8"; "application/octet-stream" when unknown.
/// Extensions registered with registerMimeType win over the built-in table.
std::string mimeTypeForPath(std::string_view path);

/// Adds or replaces the type of one extension (without the dot),
/// process-wide. Registration happens at start, before serving.
void registerMimeType(std::string extension, std::string mimeType);

/// Forgets registered types (tests).
void resetRegisteredMimeTypes();

/// Whether a body of this content type is worth compressing (text, JSON,
/// JavaScript, XML, SVG, ...).
bool isCompressibleContentType(std::string_view contentType);

}  // namespace arvane::web
