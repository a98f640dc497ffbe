#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace arvane::api {

// True for a request path that tries to leave the web root or carries bytes no
// file name should: a backslash, a control byte, or a ".." segment.
bool containsPathTraversal(std::string_view path);

struct HttpsRedirectDecision {
  enum class Kind { None, Redirect, Refuse };
  Kind kind = Kind::None;
  std::string location;
  std::string message;
};

struct HttpsRedirectInput {
  bool httpsOnly = false;
  bool overTls = false;
  bool peerIsLoopback = false;
  std::uint16_t httpsPort = 0;
  std::string_view host;
  std::string_view path;
  std::string_view query;
};

HttpsRedirectDecision decideHttpsRedirect(const HttpsRedirectInput& in);

struct DirectoryIndexResult {
  enum class Kind { None, Redirect, ServeFile };
  Kind kind = Kind::None;
  std::string text;
};

DirectoryIndexResult resolveDirectoryIndex(const std::filesystem::path& webRoot,
                                           std::string_view path);

bool isInsideWebRoot(const std::filesystem::path& webRoot,
                     const std::filesystem::path& candidate);

}  // namespace arvane::api
