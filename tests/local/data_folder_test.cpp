// The data folder: one service to a folder, a folder others may write to refused, one of
// this run's own gone with it, and --reset's setting aside.
#include "local/data/data_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_folder.hpp"

namespace {

using local::data::DataFolder;

using Parent = test_support::TempFolder;

TEST(DataFolder, OneServiceToAFolderAndNoneOthersMayWrite) {
  Parent parent;
  const std::string dir = parent.path + "/data";
  // The folder does not exist yet; Open makes it, with a mode that lets in its owner alone.
  auto first = DataFolder::Open(dir, "fn");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_FALSE((*first)->private_to_run());
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  // The hold counts even within one process, which is why the pid in the message is this test's
  // own.
  const auto second = DataFolder::Open(dir, "fn");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, local::core::ErrorKind::kUsage);
  EXPECT_EQ(second.error().message, "the data folder " + dir + " is in use by another local-lambda (pid " +
                                        std::to_string(getpid()) + "); give this one --data");
  // This resets the pointer inside the result and so destroys the holder. The result still has a
  // value, but a null one, and must not be dereferenced after this.
  first->reset();
  EXPECT_TRUE(DataFolder::Open(dir, "fn").has_value()) << "free once its holder has gone";
  EXPECT_TRUE(std::filesystem::exists(dir));

  const std::string open_to_all = parent.path + "/open";
  ASSERT_EQ(mkdir(open_to_all.c_str(), 0700), 0);
  // The umask can take bits from mkdir's mode, so chmod sets 0777 exactly.
  ASSERT_EQ(chmod(open_to_all.c_str(), 0777), 0);
  const auto refused = DataFolder::Open(open_to_all, "fn");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "the data folder " + open_to_all +
                                         " cannot be used: others may write to it (mode 0777); chmod go-w it, or "
                                         "give another");
}

TEST(DataFolder, OneOfThisRunsOwnGoesWithIt) {
  std::string path;
  {
    // An empty path asks for a folder that lasts as long as this object. The path is copied out
    // because it is checked after the object has gone.
    auto own = DataFolder::Open("", "fn");
    ASSERT_TRUE(own.has_value()) << own.error().message;
    EXPECT_TRUE((*own)->private_to_run());
    path = (*own)->path();
    EXPECT_TRUE(std::filesystem::is_directory(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(DataFolder, ResetSetsAsideWhatItKeeps) {
  Parent parent;
  const std::string dir = parent.path + "/data";
  auto folder = DataFolder::Open(dir, "fn");
  ASSERT_TRUE(folder.has_value());
  // Having nothing to move is a success with its own message, not an error.
  EXPECT_EQ((*folder)->SetAside(), "--reset: the data folder keeps nothing to set aside");
  // The temporary stream closes at the end of the statement, so the file is complete before
  // SetAside moves it.
  std::ofstream(dir + "/config.json") << "{}";
  std::filesystem::create_directory(dir + "/queue");
  const auto moved = (*folder)->SetAside();
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  EXPECT_TRUE(moved->starts_with("--reset: the configuration and the queue set aside in " + dir + "/reset-"))
      << *moved;
  EXPECT_FALSE(std::filesystem::exists(dir + "/config.json"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/queue"));
  // Takes the rest of the message as the path, so the wording must end with the folder's name.
  const std::string aside = moved->substr(moved->find(dir + "/reset-"));
  EXPECT_TRUE(std::filesystem::exists(aside + "/config.json"));
  EXPECT_TRUE(std::filesystem::is_directory(aside + "/queue"));
}

}  // namespace
