// The flag bits of the host's records: every bit of the mask set, set them,
// clear them.
#include "text/flags.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace text {
namespace {

TEST(Flags, TestSetAndClear) {
  EXPECT_TRUE(HasFlag(0x1234, 0));
  EXPECT_TRUE(HasFlag(0x0081, 0x0080));
  EXPECT_FALSE(HasFlag(0x0001, 0x0081));
  EXPECT_TRUE(HasByteFlag(0x81, 0x81));
  EXPECT_FALSE(HasByteFlag(0x01, 0x80));
  uint16_t f = 0x0001;
  SetFlag(f, 0x8080);
  EXPECT_EQ(f, 0x8081);
  ClearFlag(f, 0x0081);
  EXPECT_EQ(f, 0x8000);
}

}  // namespace
}  // namespace text
