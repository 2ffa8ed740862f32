#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/files.h"
#include "platform/native_error.h"
#include "test_util.h"

namespace korvo {
namespace {

using testing::TempDir;

TEST(Files, AtomicWriteReplacesAndLeavesNoTemporary) {
  TempDir tmp;
  const std::string path = tmp.file("nested/dir/state.json");
  ASSERT_TRUE(atomicWrite(path, "first").ok());
  ASSERT_TRUE(atomicWrite(path, std::string("second\0binary", 13)).ok());
  Result<std::string> got = readFile(path);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, std::string("second\0binary", 13));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.file("nested/dir")), {}), 1);

  // A target that cannot be replaced (a directory) fails and leaves nothing.
  ASSERT_TRUE(makeDirs(tmp.file("nested/dir/taken")).ok());
  EXPECT_FALSE(atomicWrite(tmp.file("nested/dir/taken"), "x").ok());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.file("nested/dir")), {}), 2);
}

// A reader holding the target open for a moment (which on Windows blocks
// the replace until it closes) does not make the write fail.
TEST(Files, AtomicWriteWaitsOutABriefReader) {
  TempDir tmp;
  const std::string path = tmp.file("instance.json");
  ASSERT_TRUE(atomicWrite(path, "old").ok());
  std::promise<void> opened;
  std::thread reader([&] {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    opened.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // how long it holds the file
  });
  opened.get_future().wait();
  Error err = atomicWrite(path, "new");
  reader.join();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(*readFile(path), "new");
}

TEST(Files, DurableReplaceOverwritesTheTarget) {
  TempDir tmp;
  ASSERT_TRUE(atomicWrite(tmp.file("new"), "new bytes").ok());
  ASSERT_TRUE(atomicWrite(tmp.file("old"), "old bytes").ok());
  ASSERT_TRUE(durableReplace(tmp.file("new"), tmp.file("old")).ok());
  EXPECT_EQ(*readFile(tmp.file("old")), "new bytes");
  EXPECT_FALSE(std::filesystem::exists(tmp.file("new")));
  Error err = durableReplace(tmp.file("gone"), tmp.file("old"));
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(*readFile(tmp.file("old")), "new bytes");
}

TEST(Files, MissingFilesAreRecognisable) {
  TempDir tmp;
  Result<std::string> r = readFile(tmp.file("absent"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(isNotFound(r.error()));
  EXPECT_NE(r.error().message().find("absent"), std::string::npos);
  EXPECT_FALSE(isNotFound(Error::make("absent")));
  ASSERT_TRUE(atomicWrite(tmp.file("plain"), "x").ok());
  EXPECT_FALSE(makeDirs(tmp.file("plain/sub")).ok());  // a file in the way
}

TEST(NativeError, CarriesCodeAndSystemText) {
  Error e = nativeError("open x", 2);  // ERROR_FILE_NOT_FOUND / ENOENT
#ifdef _WIN32
  EXPECT_EQ(e.domain(), Error::Domain::kWindows);
#else
  EXPECT_EQ(e.domain(), Error::Domain::kPosix);
#endif
  EXPECT_EQ(e.code(), 2);
  // The system's own text follows; its wording varies between systems.
  EXPECT_EQ(e.message().rfind("open x: ", 0), 0u);
  EXPECT_GT(e.message().size(), 10u);
  EXPECT_EQ(e.message().find_first_of("\r\n"), std::string::npos);
  EXPECT_TRUE(isNotFound(e));
}

}  // namespace
}  // namespace korvo
