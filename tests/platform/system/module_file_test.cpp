// The look at a module before it is loaded: a whole shared object passes, and
// every broken one is refused with its reason instead of reaching the loader,
// which would die of SIGBUS on a file cut short.

#include "platform/system/module_file.h"

#include <gtest/gtest.h>

#include "support/broken_elf.h"
#include "support/files.h"

namespace {

// The test program itself is a whole position-independent ELF object of
// this machine.
std::string WholeObject() { return support::ReadFileBytes("/proc/self/exe"); }

TEST(ModuleFile, AWholeSharedObjectOfThisMachinePasses) {
  EXPECT_EQ(ModuleFileProblem("/proc/self/exe"), "");
}

TEST(ModuleFile, AMissingFileIsSaidAsTheSystemSaysIt) {
  const support::TempDir folder;
  EXPECT_EQ(ModuleFileProblem(folder.File("ostrel-window.so")), "No such file or directory");
}

TEST(ModuleFile, ABrokenFileIsRefusedWithItsReason) {
  const support::TempDir folder;
  for (const support::BrokenElf& broken : support::BrokenElfFiles(WholeObject())) {
    SCOPED_TRACE(broken.name);
    const std::string path = folder.File(broken.name + ".so");
    support::WriteFile(path, broken.bytes);
    EXPECT_NE(ModuleFileProblem(path).find(broken.problem), std::string::npos)
        << ModuleFileProblem(path);
  }
}

}  // namespace
