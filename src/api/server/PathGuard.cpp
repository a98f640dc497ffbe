/*
 * Judges request paths before they touch the file system or a Location header. It refuses paths
 * that climb or carry odd bytes, decides whether a plain HTTP request is redirected to HTTPS or
 * refused, and maps a folder path to its index.html. Textual checks work on the raw bytes;
 * isInsideWebRoot works on resolved paths, so links on disk are followed before the comparison.
 */
#include "api/server/PathGuard.h"

#include <array>

#include <fmt/format.h>

namespace arvane::api {

namespace fs = std::filesystem;

bool containsPathTraversal(std::string_view path) {
  // One pass: a backslash or control byte anywhere, or a segment that is
  // exactly "..". Most bytes are none of these nor a slash, and one look in a
  // table tells them apart.
  static constexpr auto kKind = [] {
    // Kind 2 refuses the path at once, kind 1 ends a segment, kind 0 is passed over. Bytes from
    // 0x80 up stay 0, so UTF-8 names are accepted.
    std::array<unsigned char, 256> kind{};
    for (int c = 0; c < 0x20; ++c) kind[c] = 2;
    kind[0x7F] = 2;
    kind['\\'] = 2;
    kind['/'] = 1;
    return kind;
  }();
  const auto dotDot = [](const char* from, const char* to) { return to - from == 2 && from[0] == '.' && from[1] == '.'; };
  const char* const end = path.data() + path.size();
  const char* segment = path.data();
  for (const char* p = segment; p != end; ++p) {
    const unsigned char kind = kKind[static_cast<unsigned char>(*p)];
    if (kind == 0) continue;
    if (kind == 2 || dotDot(segment, p)) return true;
    segment = p + 1;
  }
  // The last segment has no slash after it, so "/a/.." is caught here. "/a/..b" passes, as its
  // segment is three bytes long.
  return dotDot(segment, end);
}

namespace {

bool isAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The host is copied into a Location header; this set keeps out slashes, spaces, "@" and line
// breaks.
bool validHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (unsigned char c : host) {
    if (!isAsciiAlnum(c) && c != '-' && c != '.' && c != ':' && c != '[' && c != ']' && c != '_')
      return false;
  }
  return true;
}

// Drops the port: "gw:8080" gives "gw" and "[::1]:8080" gives "[::1]", whose inner colons must not
// be taken for the port's.
std::string hostName(std::string_view host) {
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    return std::string(close == std::string_view::npos ? host : host.substr(0, close + 1));
  }
  return std::string(host.substr(0, host.find(':')));
}

void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// A percent sign is escaped too, so the path is expected in decoded form.
std::string encodePath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (isAsciiAlnum(c) || c == '-' || c == '.' || c == '/' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      appendEscaped(out, c);
  }
  return out;
}

// Unlike encodePath this keeps "%", so escapes already in the query are not escaped twice.
std::string encodeQuery(std::string_view query) {
  std::string out;
  for (unsigned char c : query) {
    if (c >= '!' && c <= '~' && c != '#')
      out += static_cast<char>(c);
    else
      appendEscaped(out, c);
  }
  return out;
}

}  // namespace

HttpsRedirectDecision decideHttpsRedirect(const HttpsRedirectInput& in) {
  HttpsRedirectDecision d;
  // Without a bound HTTPS port there is nowhere to send the client, so plain HTTP stays served.
  if (!in.httpsOnly || in.overTls || in.httpsPort == 0 || in.peerIsLoopback) return d;
  const auto& p = in.path;
  if (p == "/health" || p.starts_with("/health/")) return d;
  const auto refuse = [&] {
    d.kind = HttpsRedirectDecision::Kind::Refuse;
    d.message = fmt::format("This gateway accepts HTTPS only. Use https on port {}.", in.httpsPort);
    return d;
  };
  // Exact names or a following slash, so a page such as "/apiary" is still redirected.
  if (p == "/api" || p == "/ws" || p.starts_with("/api/") || p.starts_with("/ws/")) return refuse();
  if (!validHost(in.host)) return refuse();
  d.kind = HttpsRedirectDecision::Kind::Redirect;
  d.location = fmt::format("https://{}:{}{}", hostName(in.host), in.httpsPort, encodePath(p));
  if (!in.query.empty()) d.location += "?" + encodeQuery(in.query);
  return d;
}

bool isInsideWebRoot(const fs::path& webRoot, const fs::path& candidate) {
  if (webRoot.empty()) return false;
  std::error_code ec;
  const auto root = fs::weakly_canonical(webRoot, ec);
  if (ec) return false;
  const auto file = fs::weakly_canonical(candidate, ec);
  if (ec) return false;
  auto r = root.begin();
  auto f = file.begin();
  // Compared element by element, so /srv/web2 is not taken to be inside /srv/web as a text prefix
  // would be.
  for (; r != root.end(); ++r, ++f) {
    // A trailing separator leaves an empty last element; it constrains nothing.
    if (r->empty() && std::next(r) == root.end()) break;
    if (f == file.end() || *r != *f) return false;
  }
  return true;
}

DirectoryIndexResult resolveDirectoryIndex(const fs::path& webRoot, std::string_view path) {
  DirectoryIndexResult none;
  if (path.size() <= 1 || path.front() != '/') return none;
  std::string_view rel = path.substr(1);
  const bool trailingSlash = rel.ends_with('/');
  if (trailingSlash) rel.remove_suffix(1);
  if (rel.empty()) return none;
  const fs::path relPath(std::string{rel});
  for (const auto& part : relPath) {
    if (part == "..") return none;
  }
  std::error_code ec;
  const auto dir = webRoot / relPath;
  if (!fs::is_directory(dir, ec) || ec) return none;
  const auto index = dir / "index.html";
  if (!fs::is_regular_file(index, ec) || ec) return none;
  const auto root = fs::weakly_canonical(webRoot, ec);
  if (ec) return none;
  const auto canonicalIndex = fs::weakly_canonical(index, ec);
  if (ec) return none;
  // A link may lead out of the root, and "//etc" leaves "/etc" as the relative part, which
  // replaces the root when joined; both end here.
  if (!isInsideWebRoot(root, canonicalIndex)) return none;
  if (trailingSlash) return {DirectoryIndexResult::Kind::ServeFile, canonicalIndex.string()};
  // The added slash makes the page's relative links resolve inside the folder.
  return {DirectoryIndexResult::Kind::Redirect, std::string(path) + "/"};
}

}  // namespace arvane::api
