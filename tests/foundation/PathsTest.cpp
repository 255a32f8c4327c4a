/*
 * Tests that DownloadsFolder follows the user-dirs.dirs file, using a private HOME and config
 * folder. It also tests that ResourceFolder falls back to a share/ulmo-hub layout when no
 * resources folder sits beside the program.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "foundation/paths/Paths.h"
#include "tests/foundation/TempFolder.h"

namespace ulmo {
namespace {

// HOME and XDG_CONFIG_HOME point into a private folder for the test and are put back after.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Save the old values first; Restore unsets any variable that was not set before, so the
    // environment ends as it began.
    Save("HOME", m_home);
    Save("XDG_CONFIG_HOME", m_config);
    ::setenv("HOME", m_folder.Path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (m_folder.Path() / "config").c_str(), 1);
    // The config folder must exist before WriteUserDirs can create a file in it.
    std::filesystem::create_directories(m_folder.Path() / "config");
  }
  void TearDown() override {
    Restore("HOME", m_home);
    Restore("XDG_CONFIG_HOME", m_config);
  }
  // The temporary stream closes at the end of the statement, so the file is complete before
  // DownloadsFolder reads it.
  void WriteUserDirs(const std::string& text) { std::ofstream(m_folder.Path() / "config" / "user-dirs.dirs") << text; }
  std::filesystem::path Home() const { return m_folder.Path(); }

 private:
  static void Save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void Restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) ::setenv(name, slot->c_str(), 1);
    else ::unsetenv(name);
  }
  test::TempFolder m_folder;
  std::optional<std::string> m_home, m_config;
};

TEST_F(PathsTest, DownloadsFolderFollowsTheUserDirsFile) {
  struct Case {
    const char* file;  // nullptr: no file
    std::string expectedBelowHome;
    bool absolute = false;
  };
  const Case cases[] = {
      {nullptr, "Downloads"},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n", "Telechargements"},
      {"XDG_DOWNLOAD_DIR=\"/srv/dl\"\n", "/srv/dl", true},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "Downloads"},         // "not configured"
      {"XDG_DOWNLOAD_DIR=\"relative/dir\"\n", "Downloads"},  // never below the working folder
  };
  for (const auto& c : cases) {
    // Remove the file each time so that one case's file never carries over into the next case.
    std::filesystem::remove(Home() / "config" / "user-dirs.dirs");
    if (c.file) WriteUserDirs(c.file);
    // An absolute configured path is expected unchanged; every other case is a folder below the
    // private home.
    auto expected = c.absolute ? std::filesystem::path(c.expectedBelowHome) : Home() / c.expectedBelowHome;
    EXPECT_EQ(DownloadsFolder(), expected) << (c.file ? c.file : "(no file)");
  }
}

TEST(ResourceFolderTest, InstalledLayoutWithoutAFolderBesideTheProgram) {
  // The test program has no "resources" folder beside it.
  auto folder = ResourceFolder();
  // The path is expected to end in share/ulmo-hub.
  EXPECT_EQ(folder.filename(), "ulmo-hub");
  EXPECT_EQ(folder.parent_path().filename(), "share");
}

}  // namespace
}  // namespace ulmo
