// Client texts in the log, and the private files of the shop's data.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fakes/binary.h"
#include "platform/files.h"
#include "platform/log.h"

TEST(PlatformLog, ClientTextsAreEscapedAndCut) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"/api/products", 256, "/api/products"},
      {"/x\n2026/01/01 00:00:00 [ВХОД] owner", 256, "/x\\n2026/01/01 00:00:00 [ВХОД] owner"},
      {"a\rb\tc\x1b[2J\x7f", 256, "a\\rb\\tc\\x1b[2J\\x7f"},
      {"back\\slash", 256, "back\\\\slash"},
      {std::string("nul\0byte", 8), 256, "nul\\x00byte"},
      {"bad\xff\xfe utf8", 256, "bad\\xff\\xfe utf8"},
      {"кириллица", 256, "кириллица"},
      {std::string(300, 'z'), 256, std::string(256, 'z') + "…(300 байт)"},
      // A cut never splits a letter.
      {"ab" + std::string("я") + "cd", 3, "ab…(6 байт)"},
      {"", 256, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::clientText(c.in, c.max), c.out) << c.in.substr(0, 40);
}

TEST(PlatformFiles, NewFoldersAndFilesAreThisAccountsOnly) {
  std::string base = fakes::tempDir("private");
  ::chmod(base.c_str(), 0755);
  std::string deep = base + "/a/b/c";
  ASSERT_FALSE(platform::makePrivateDirs(deep));
  for (const std::string& d : {base + "/a", base + "/a/b", deep}) EXPECT_EQ(fakes::fileMode(d), 0700u) << d;
  EXPECT_EQ(fakes::fileMode(base), 0755u);  // a folder that was there keeps its mode
  EXPECT_FALSE(platform::makePrivateDirs(deep));

  std::string f = deep + "/store.db";
  ASSERT_FALSE(platform::createPrivateFile(f));
  EXPECT_EQ(fakes::fileMode(f), 0600u);
  EXPECT_EQ(std::filesystem::file_size(f), 0u);
  // An existing file is left as it is.
  { std::ofstream(f) << "data"; }
  ::chmod(f.c_str(), 0640);
  ASSERT_FALSE(platform::createPrivateFile(f));
  EXPECT_EQ(fakes::fileMode(f), 0640u);
  EXPECT_EQ(std::filesystem::file_size(f), 4u);
  // A file in the way of a folder is an error.
  EXPECT_TRUE(platform::makePrivateDirs(f));
}
