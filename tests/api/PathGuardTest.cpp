/*
 * Calls the path and redirect rules directly, with no server running. The first two tests are
 * tables of inputs and expected answers, and the last builds a real directory tree with a symlink,
 * because its rules depend on what is on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/server/PathGuard.h"
#include "support/TempDir.h"

namespace arvane::api {
namespace {

namespace fs = std::filesystem;

TEST(PathGuard, TraversalRule) {
  struct Case {
    std::string path;
    bool refused;
  };
  // Two dots count only as a whole segment: "/x/.." is refused, "/a..b/c" and "/..a/b" pass. A
  // backslash, a tab or 0x7f is refused anywhere, while a single dot segment is allowed.
  const Case cases[] = {
      {"/a/../b", true},     {"/..", true},        {"/x/..", true},     {"/a\\b", true},
      {"/a\tb", true},       {std::string("/a\x7f"), true},             {"..", true},
      {"/...", false},       {"/a..b/c", false},   {"/..a/b", false},   {"/", false},
      {"/hmi/page one", false}, {"/a/../", true},    {"/../a", true},      {"", false},
      {"/a/.", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(containsPathTraversal(c.path), c.refused) << c.path;
  }
}

TEST(PathGuard, HttpsOnlyDecision) {
  using Kind = HttpsRedirectDecision::Kind;
  // This input leads to a redirect, and each case below changes only what it names. The path is in
  // decoded form, with a real space.
  const HttpsRedirectInput base{true, false, false, 8443, "gw.example:8080", "/hmi/page one", "x=1"};

  auto d = decideHttpsRedirect(base);
  EXPECT_EQ(d.kind, Kind::Redirect);
  EXPECT_EQ(d.location, "https://gw.example:8443/hmi/page%20one?x=1");

  auto api = base;
  api.path = "/api/tags";
  d = decideHttpsRedirect(api);
  EXPECT_EQ(d.kind, Kind::Refuse);
  EXPECT_EQ(d.message, "This gateway accepts HTTPS only. Use https on port 8443.");

  struct Case {
    const char* name;
    HttpsRedirectInput in;
    Kind kind;
    std::string location;
  };
  // Works on a copy, so one case's change cannot leak into the next.
  auto with = [&](auto change) {
    auto in = base;
    change(in);
    return in;
  };
  // For IPv6 the brackets stay and only the port after them is replaced; an empty query also drops
  // the question mark. In "a=b c#d" the = is kept, but # must become %23 or the browser would read
  // the rest as a fragment.
  const Case cases[] = {
      {"flag off", with([](auto& i) { i.httpsOnly = false; }), Kind::None, ""},
      {"over TLS", with([](auto& i) { i.overTls = true; }), Kind::None, ""},
      {"loopback peer", with([](auto& i) { i.peerIsLoopback = true; }), Kind::None, ""},
      {"no HTTPS listener", with([](auto& i) { i.httpsPort = 0; }), Kind::None, ""},
      {"health", with([](auto& i) { i.path = "/health/ready"; }), Kind::None, ""},
      {"bare /ws", with([](auto& i) { i.path = "/ws"; }), Kind::Refuse, ""},
      {"host with slash", with([](auto& i) { i.host = "evil.example/x"; }), Kind::Refuse, ""},
      {"empty host", with([](auto& i) { i.host = ""; }), Kind::Refuse, ""},
      {"bracketed IPv6", with([](auto& i) { i.host = "[fe80::1]:8080"; i.query = ""; }),
       Kind::Redirect, "https://[fe80::1]:8443/hmi/page%20one"},
      {"query escapes", with([](auto& i) { i.path = "/"; i.query = "a=b c#d"; }), Kind::Redirect,
       "https://gw.example:8443/?a=b%20c%23d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d = decideHttpsRedirect(c.in);
    EXPECT_EQ(d.kind, c.kind);
    // Only redirects carry an expected location; for the other kinds the field is left unchecked.
    if (!c.location.empty()) {
      EXPECT_EQ(d.location, c.location);
    }
  }
}

TEST(PathGuard, DirectoryIndexAndWebRootContainment) {
  kordo::testsupport::TempDir dir;
  const fs::path root = dir.path() / "www";
  fs::create_directories(root / "docs");
  fs::create_directories(root / "empty");
  std::ofstream(root / "docs" / "index.html") << "docs";
  fs::create_directories(dir.path() / "outside");
  std::ofstream(dir.path() / "outside" / "index.html") << "secret";
  fs::create_directory_symlink(dir.path() / "outside", root / "link");

  using Kind = DirectoryIndexResult::Kind;
  auto r = resolveDirectoryIndex(root, "/docs");
  EXPECT_EQ(r.kind, Kind::Redirect);
  EXPECT_EQ(r.text, "/docs/");
  r = resolveDirectoryIndex(root, "/docs/");
  EXPECT_EQ(r.kind, Kind::ServeFile);
  // Canonicalised on the expected side too, since the temporary directory may itself be reached
  // through a symlink.
  EXPECT_EQ(fs::path(r.text), fs::weakly_canonical(root / "docs" / "index.html"));
  EXPECT_EQ(resolveDirectoryIndex(root, "/empty/").kind, Kind::None);
  EXPECT_EQ(resolveDirectoryIndex(root, "/").kind, Kind::None);
  EXPECT_EQ(resolveDirectoryIndex(root, "/missing").kind, Kind::None);
  // A link leading out of the root is not served as a directory index.
  EXPECT_EQ(resolveDirectoryIndex(root, "/link/").kind, Kind::None);

  EXPECT_TRUE(isInsideWebRoot(root, root / "docs" / "index.html"));
  EXPECT_FALSE(isInsideWebRoot(root, root / "link" / "index.html"));
  // "www2" begins with the same letters as "www", so comparing the paths as plain strings would
  // wrongly accept it.
  EXPECT_FALSE(isInsideWebRoot(root, dir.path() / "www2" / "x"));
  // An empty root contains nothing.
  EXPECT_FALSE(isInsideWebRoot({}, root / "docs"));
}

}  // namespace
}  // namespace arvane::api
