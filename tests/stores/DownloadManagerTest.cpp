/*
 * Runs DownloadManager against real folders laid out as product/os/version.txt with installer
 * files beside it. Two free functions, the file name check and the OS guess, are tested with plain
 * strings. The other tests build a leaf folder in a TempDir, call probe or resolve, then change
 * the folder and call again on the same manager, so an answer kept from an earlier call would
 * show. Expected digests come from the sha256sum tool, not from the code under test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "stores/DownloadManager.h"
#include "api/support/Process.h"
#include "support/TempDir.h"

namespace arvane::stores {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps "\r\n" as written. The stream is a temporary, so it is flushed and closed
// before the function returns and the next probe reads the whole content. An existing file is
// overwritten in place.
void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// The tool prints the digest, then the file name; the first 64 characters are the hex digest.
std::string sha256sum(const fs::path& p) {
  return test::runCommand("sha256sum " + test::shellQuote(p.string())).output.substr(0, 64);
}

TEST(DownloadManager, FileNameCarriesVersion) {
  struct Case {
    const char* name;
    const char* version;
    bool carries;
  };
  // A dot, digit or letter touching the version spoils a match, while '_', '-' and either end of
  // the name do not. "a1.4.2b_1.4.2_c" has a spoiled hit first and a good one later, so the search
  // must go on after a failed hit.
  const Case cases[] = {
      {"Setup_1.4.2_x64.exe", "1.4.2", true},  {"Setup-1.4.2.exe", "1.4.2", false},
      {"Setup_1.4.20_x64.msi", "1.4.2", false}, {"Setup_21.4.2.msi", "1.4.2", false},
      {"Setup-1.4.2-x64.msi", "1.4.2", true},  {"1.4.2_setup", "1.4.2", true},
      {"setup_1.4.2", "1.4.2", true},          {"Setup_1.4.2_x64.exe", "1.4", false},
      {"a1.4.2b_1.4.2_c", "1.4.2", true},      {"Setup_1.4.2_x64.exe", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fileNameCarriesVersion(c.name, c.version), c.carries) << c.name;
}

TEST(DownloadManager, DetectOs) {
  EXPECT_EQ(detectOs(""), "unknown");
  // Both system names occur here; Windows must win.
  EXPECT_EQ(detectOs("Mozilla/5.0 (Windows NT 10.0; Linux-ish)"), "windows");
  EXPECT_EQ(detectOs("Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)"), "mac");
  EXPECT_EQ(detectOs("Mozilla/5.0 (X11; Linux x86_64)"), "linux");
}

TEST(DownloadManager, ProbeChoosesTheFileOfVersionTxt) {
  kordo::testsupport::TempDir dir;
  const fs::path leaf = dir.path() / "brisal" / "windows";
  DownloadManager manager(dir.path());

  EXPECT_FALSE(manager.probe(leaf).available);  // missing folder

  writeFile(leaf / "version.txt", "1.4.2\r\n");
  auto p = manager.probe(leaf);
  EXPECT_FALSE(p.available);
  EXPECT_EQ(p.version, "1.4.2");  // no installer file, version still reported

  writeFile(leaf / "Brisal_1.4.1_x64.msi", "old installer");
  writeFile(leaf / "Brisal_1.4.2_x64.msi", "new installer");
  // '-' sorts before '_', so this file would be chosen below if it counted as carrying the
  // version.
  writeFile(leaf / "Brisal-1.4.2.msi", "glued to a dot");
  writeFile(leaf / ".DS_Store", "junk");
  p = manager.probe(leaf);
  ASSERT_TRUE(p.available);
  EXPECT_EQ(p.filename, "Brisal_1.4.2_x64.msi");
  EXPECT_EQ(p.sizeBytes, 13u);
  EXPECT_EQ(p.sha256, sha256sum(leaf / "Brisal_1.4.2_x64.msi"));

  // Two files carrying the version: the first by byte order wins.
  writeFile(leaf / "Brisal_1.4.2_arm64.msi", "arm");
  EXPECT_EQ(manager.probe(leaf).filename, "Brisal_1.4.2_arm64.msi");

  // A trailing blank is part of the version, so nothing carries it.
  writeFile(leaf / "version.txt", "1.4.2 \n");
  p = manager.probe(leaf);
  EXPECT_FALSE(p.available);
  EXPECT_EQ(p.version, "1.4.2 ");

  // The installers are still there, but without version.txt none can be chosen.
  fs::remove(leaf / "version.txt");
  EXPECT_FALSE(manager.probe(leaf).available);
}

TEST(DownloadManager, DigestFollowsTheFileAndResolveIsStrict) {
  kordo::testsupport::TempDir dir;
  const fs::path leaf = dir.path() / "zorv" / "linux";
  writeFile(leaf / "version.txt", "2.0\n");
  writeFile(leaf / "zorv_2.0_x86_64.AppImage", "AAAA");
  DownloadManager manager(dir.path());
  // The test does not wait for the warming, so resolve must be right whether or not it has
  // finished.
  manager.warmHashesInBackground();

  auto first = manager.resolve("zorv", "linux");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, leaf / "zorv_2.0_x86_64.AppImage");
  EXPECT_EQ(first->sha256, sha256sum(leaf / "zorv_2.0_x86_64.AppImage"));

  // Same size, same modification time, new content: the inode changes.
  const auto mtime = fs::last_write_time(leaf / "zorv_2.0_x86_64.AppImage");
  // Written under another name and renamed over the installer: writing to the old path would keep
  // its inode. Both contents are 4 bytes long.
  writeFile(leaf / "replacement", "BBBB");
  fs::last_write_time(leaf / "replacement", mtime);
  fs::rename(leaf / "replacement", leaf / "zorv_2.0_x86_64.AppImage");
  auto second = manager.resolve("zorv", "linux");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sha256, sha256sum(leaf / "zorv_2.0_x86_64.AppImage"));
  EXPECT_NE(second->sha256, first->sha256);

  // Product names are case-sensitive, the key is "mac" and not "macos", and a valid system without
  // a folder gives nothing.
  EXPECT_FALSE(manager.resolve("Zorv", "linux"));
  EXPECT_FALSE(manager.resolve("zorv", "macos"));
  EXPECT_FALSE(manager.resolve("zorv", "windows"));

  // Three systems per product are listed even though only zorv/linux exists on disk.
  const auto snap = manager.snapshot();
  EXPECT_EQ(snap.brisal.size(), 3u);
  EXPECT_EQ(snap.zorv.size(), 3u);
  EXPECT_TRUE(snap.zorv.at("linux").available);
  EXPECT_FALSE(snap.brisal.at("mac").available);
}

TEST(DownloadManager, DanglingLinkEndsTheListing) {
  kordo::testsupport::TempDir dir;
  const fs::path leaf = dir.path() / "brisal" / "mac";
  writeFile(leaf / "version.txt", "3.1\n");
  fs::create_symlink(dir.path() / "nowhere", leaf / "broken");
  writeFile(leaf / "brisal_3.1.dmg", "x");
  DownloadManager manager(dir.path());
  // Whether the installer is reached depends on listing order; the probe
  // must not fail either way.
  EXPECT_NO_THROW((void)manager.probe(leaf));
}

}  // namespace
}  // namespace arvane::stores
