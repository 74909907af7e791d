// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "bytes/LittleEndian.h"

namespace portolan {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(LittleEndian, ReadsAndWritesLowByteFirst) {
  Bytes B(8, 0);
  bytes::WriteLe32(B, 0, 0x44332211u);
  bytes::WriteLe(B, 4, 3, 0xFFCCBBAAu);  // a 24-bit field keeps the low three bytes only
  EXPECT_EQ(B, (Bytes{0x11, 0x22, 0x33, 0x44, 0xAA, 0xBB, 0xCC, 0x00}));
  EXPECT_EQ(bytes::ReadLe16(B, 1), 0x3322u);
  EXPECT_EQ(bytes::ReadLe(B, 4, 3), 0xCCBBAAu);
  EXPECT_EQ(bytes::ReadLe64(B, 0), 0x00CCBBAA44332211ull);
  Bytes Out;
  bytes::AppendLe16(Out, 0x0201);
  bytes::AppendLe64(Out, 0x0A09080706050403ull);
  EXPECT_EQ(Out, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// The last field that fits is read and written; one byte further, a width
// past 8, or an offset whose end wraps is refused without touching the buffer.
TEST(LittleEndian, EveryAccessStaysInsideTheBuffer) {
  constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max() - 1;
  struct Case {
    std::size_t At;
    unsigned Width;
    bool Fits;
  } const Cases[] = {
      {6, 2, true}, {7, 2, false}, {4, 4, true},  {5, 4, false},     {0, 8, true},
      {8, 0, true}, {9, 0, false}, {0, 9, false}, {kHuge, 4, false},
  };
  for (const Case &C : Cases) {
    Bytes B(8, 0x5A);
    if (C.Fits) {
      EXPECT_NO_THROW(bytes::ReadLe(B, C.At, C.Width)) << C.At << "+" << C.Width;
      EXPECT_NO_THROW(bytes::WriteLe(B, C.At, C.Width, 0)) << C.At << "+" << C.Width;
    } else {
      EXPECT_THROW(bytes::ReadLe(B, C.At, C.Width), std::out_of_range) << C.At << "+" << C.Width;
      EXPECT_THROW(bytes::WriteLe(B, C.At, C.Width, 0), std::out_of_range) << C.At << "+" << C.Width;
      EXPECT_EQ(B, Bytes(8, 0x5A)) << "a refused write changed the buffer";
    }
  }
  Bytes Out;
  EXPECT_THROW(bytes::AppendLe(Out, 9, 0), std::out_of_range);
  EXPECT_TRUE(Out.empty());
}

}  // namespace
}  // namespace portolan
