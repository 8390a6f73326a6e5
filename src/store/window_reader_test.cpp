#include "store/window_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "store/files.hpp"

namespace zof::store {
namespace {

namespace fs = std::filesystem;

struct TempFile {
  fs::path path;
  Fd fd;
  explicit TempFile(const Bytes& content) {
    std::string tmpl = (fs::temp_directory_path() / "zof-window-XXXXXX").string();
    int raw = ::mkstemp(tmpl.data());
    path = tmpl;
    fd = Fd(raw);
    EXPECT_TRUE(pwrite_all(fd.get(), content, 0, path).ok());
  }
  ~TempFile() { fs::remove(path); }
};

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xff);
  return b;
}

// Every read hands out exactly the file's bytes, whether it falls inside a
// window, crosses a window's end, is larger than the window, or comes back
// to a window read before.
TEST(WindowReader, HandsOutTheFilesBytesForEveryShapeOfRead) {
  const Bytes content = pattern(10'000);
  TempFile file(content);
  auto read = window_reader(file.fd.get(), file.path, content.size(), 1024);
  struct Case {
    std::uint64_t offset;
    std::size_t len;
  };
  const Case cases[] = {{0, 64},   {64, 64},  {1000, 24}, {1000, 48},  // inside, then across the end
                        {4096, 1024}, {5000, 3000},                   // a whole window and more
                        {9990, 10},  {0, 1},    {2048, 512}, {9999, 1}};
  for (const Case& c : cases) {
    Bytes out(c.len);
    auto s = read(c.offset, out);
    ASSERT_TRUE(s.ok()) << c.offset << "+" << c.len << ": " << s.error().to_string();
    EXPECT_EQ(out, Bytes(content.begin() + c.offset, content.begin() + c.offset + c.len)) << c.offset << "+" << c.len;
  }
}

TEST(WindowReader, AReadPastTheFilesEndFailsWithTheFilesOwnError) {
  const Bytes content = pattern(3000);
  TempFile file(content);
  auto read = window_reader(file.fd.get(), file.path, 4096, 1024);  // told the file is longer than it is
  Bytes out(200);
  EXPECT_TRUE(read(2800, out).ok());
  auto past = read(2900, out);
  ASSERT_FALSE(past.ok());
  EXPECT_NE(past.error().to_string().find("ends before offset 3100"), std::string::npos) << past.error().to_string();
}

// A partial blob's file grows while it is served: a range written past the
// window's short end after the window was filled is read as written.
TEST(WindowReader, ARangeWrittenAfterTheWindowWasFilledIsReadAsWritten) {
  TempFile file(pattern(512));
  auto read = window_reader(file.fd.get(), file.path, 4096, 1024);
  Bytes first(64);
  ASSERT_TRUE(read(0, first).ok());  // fills the window with what the file has: 512 bytes
  const Bytes later(256, 0xab);
  ASSERT_TRUE(pwrite_all(file.fd.get(), later, 600, file.path).ok());
  Bytes out(256);
  ASSERT_TRUE(read(600, out).ok());
  EXPECT_EQ(out, later);
}

}  // namespace
}  // namespace zof::store
