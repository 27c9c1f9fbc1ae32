// The files the program writes, reached through folders and links: every
// folder on the way is opened one name at a time, and a link among them is
// followed as the kernel would follow it, outside sticky folders.

#include "platform/system/fileutils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/files.h"

namespace {

namespace fs = std::filesystem;

TEST(FileUtils, FoldersOnTheWayFollowLinksAsTheKernelDoes) {
  support::TempDir top;
  const fs::path real = top.Path() / "real";
  fs::create_directories(real / "deeper");
  fs::create_directory_symlink("real", top.Path() / "relative");            // beside it
  fs::create_directory_symlink(real, top.Path() / "absolute");              // from the root
  fs::create_directory_symlink("relative/deeper", top.Path() / "chained");  // a link to a link
  fs::create_directory_symlink("..", real / "deeper" / "up");               // ".." in a link
  fs::create_directory_symlink("loop", top.Path() / "loop");
  support::WriteFile(top.Path() / "file", "");
  const struct {
    std::string path;  // below `top`
    fs::path written;  // where the text lands; empty when refused
  } cases[] = {
      {"real/a.txt", real / "a.txt"},
      {"relative/a.txt", real / "a.txt"},
      {"absolute/deeper/a.txt", real / "deeper" / "a.txt"},
      {"chained/a.txt", real / "deeper" / "a.txt"},
      {"chained/../a.txt", real / "a.txt"},  // ".." from where the link led
      {"chained/up/deeper/up/a.txt", real / "a.txt"},
      {".//real/./deeper//a.txt", real / "deeper" / "a.txt"},
      {"loop/a.txt", {}},
      {"file/a.txt", {}},
      {"missing/a.txt", {}},
  };
  for (const auto& c : cases) {
    const std::string path = (top.Path() / c.path).string();
    const TFileWrite write = RewriteFile(path, "text");
    EXPECT_EQ(write.written, !c.written.empty()) << c.path << ": " << write.reason.English;
    if (!c.written.empty()) {
      EXPECT_EQ(support::ReadFileBytes(c.written), "text") << c.path;
      EXPECT_TRUE(DeleteFile(path)) << c.path;
      EXPECT_FALSE(fs::exists(c.written)) << c.path;
    } else {
      EXPECT_FALSE(DeleteFile(path)) << c.path;
    }
  }
}

// A relative path starts from the working folder, through its links too.
TEST(FileUtils, ARelativePathStartsFromTheWorkingFolder) {
  support::TempDir top;
  fs::create_directory(top.Path() / "real");
  fs::create_directory_symlink("real", top.Path() / "link");
  const fs::path before = fs::current_path();
  fs::current_path(top.Path());
  const TFileWrite write = AppendFile("link/a.txt", "line\n");
  fs::current_path(before);
  EXPECT_TRUE(write.written) << write.reason.English;
  EXPECT_EQ(support::ReadFileBytes(top.Path() / "real" / "a.txt"), "line\n");
}

}  // namespace
