// The read-only memory stream: reads within the memory, any position, and a
// write that stores nothing.
#include "audio/wave/obx_mapped_memory_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(MappedMemoryStream, ReadsWithinTheMemoryOnly) {
  const std::string bytes = "abcdefgh";
  TMappedMemoryStream s(bytes.data(), 8);
  EXPECT_EQ(s.Size(), 8);
  char buf[16] = {};
  EXPECT_EQ(s.Read(buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(s.Read(buf, 16), 5);
  EXPECT_EQ(std::string(buf, 5), "defgh");
  EXPECT_EQ(s.Read(buf, 16), 0);
  // Positions outside the memory are taken and read nothing.
  const int64_t positions[] = {-1, 8, 9, INT64_MAX};
  for (int64_t p : positions) {
    s.SetPosition(p);
    EXPECT_EQ(s.Position(), p);
    EXPECT_EQ(s.Read(buf, 4), 0) << p;
  }
  // Seeking far does not wrap back into the data.
  s.SetPosition(4);
  EXPECT_EQ(s.Seek(INT64_MAX, soCurrent), INT64_MAX);
  EXPECT_EQ(s.Read(buf, 1), 0);
  EXPECT_EQ(s.Seek(-2, soEnd), 6);
  EXPECT_EQ(s.Read(buf, 1), 1);
  EXPECT_EQ(buf[0], 'g');
}

TEST(MappedMemoryStream, WriteStoresNothing) {
  std::string bytes = "abc";
  TMappedMemoryStream s(bytes.data(), 3);
  EXPECT_EQ(s.Write("xyz", 3), 0);
  EXPECT_EQ(bytes, "abc");
  EXPECT_EQ(s.Position(), 0);
  TMappedMemoryStream empty(nullptr, -4);
  EXPECT_EQ(empty.Size(), 0);
  char c;
  EXPECT_EQ(empty.Read(&c, 1), 0);
}

}  // namespace
