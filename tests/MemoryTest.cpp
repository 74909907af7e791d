// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <numeric>

#include <sys/mman.h>

#include "support/Memory.h"

namespace {

std::array<UINT8, 16> Ramp() {
  std::array<UINT8, 16> Bytes{};
  std::iota(Bytes.begin(), Bytes.end(), UINT8{1});
  return Bytes;
}

struct OverlapCase {
  const char *Name;
  int DestOffset;
  int SrcOffset;
  int Len;
};

void PrintTo(const OverlapCase &C, std::ostream *Os) { *Os << C.Name; }

class MemCopyOverlap : public ::testing::TestWithParam<OverlapCase> {};

// Whatever the overlap, the destination must end up holding the source's
// original bytes, as a copy through a temporary would leave it.
TEST_P(MemCopyOverlap, CopiesAsIfThroughATemporary) {
  const OverlapCase &C = GetParam();
  auto Buffer = Ramp();
  auto Expected = Buffer;
  std::array<UINT8, 16> Temp{};
  std::copy_n(Buffer.begin() + C.SrcOffset, C.Len, Temp.begin());
  std::copy_n(Temp.begin(), C.Len, Expected.begin() + C.DestOffset);

  VOID *Result = MemCopy(Buffer.data() + C.DestOffset, Buffer.data() + C.SrcOffset, C.Len);
  EXPECT_EQ(Result, Buffer.data() + C.DestOffset);
  EXPECT_EQ(Buffer, Expected);
}

INSTANTIATE_TEST_SUITE_P(Directions, MemCopyOverlap,
                         ::testing::Values(OverlapCase{"DestAboveSrcOverlapping", 4, 0, 8},
                                           OverlapCase{"DestAtSrcLastByte", 7, 0, 8},
                                           OverlapCase{"DestBelowSrcOverlapping", 0, 4, 8},
                                           OverlapCase{"Disjoint", 8, 0, 8}, OverlapCase{"Same", 3, 3, 8},
                                           OverlapCase{"Empty", 5, 0, 0}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Copies go a word at a time and end with a last word that may overlap the
// ones before it: every pairing of offsets (so every alignment and every
// overlap, by less or more than a word) and every length up to five words must
// leave the buffer as memmove does, with no byte outside the destination
// touched.
TEST(MemCopy, MatchesMemmoveAtEveryOffsetAndLength) {
  constexpr int kSpan = 24;
  constexpr int kMaxLen = 5 * static_cast<int>(sizeof(UINTN));
  std::array<UINT8, kSpan + kMaxLen> Start{};
  std::iota(Start.begin(), Start.end(), UINT8{1});
  for (int Dest = 0; Dest < kSpan; ++Dest) {
    for (int Src = 0; Src < kSpan; ++Src) {
      for (int Len = 0; Len <= kMaxLen; ++Len) {
        auto Buffer = Start;
        auto Expected = Start;
        std::memmove(Expected.data() + Dest, Expected.data() + Src, static_cast<std::size_t>(Len));
        ASSERT_EQ(MemCopy(Buffer.data() + Dest, Buffer.data() + Src, static_cast<UINTN>(Len)), Buffer.data() + Dest);
        ASSERT_EQ(Buffer, Expected) << "Dest " << Dest << ", Src " << Src << ", Len " << Len;
      }
    }
  }
}

// A copy onto itself writes nothing: on a read-only page (flash, to the module)
// a single write would fault.
TEST(MemCopy, OntoItselfWritesNothing) {
  const long Page = 4096;
  void *Map = mmap(nullptr, Page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(Map, MAP_FAILED);
  std::memset(Map, 0x5A, Page);
  ASSERT_EQ(mprotect(Map, Page, PROT_READ), 0);
  EXPECT_EQ(MemCopy(Map, Map, Page), Map);
  EXPECT_EQ(MemCopy(static_cast<UINT8 *>(Map) + 3, static_cast<UINT8 *>(Map) + 3, 8), static_cast<UINT8 *>(Map) + 3);
  munmap(Map, Page);
}

TEST(MemCompare, ReturnsUnsignedDifferenceAtFirstMismatch) {
  const UINT8 A[] = {1, 2, 0xF0, 4};
  const UINT8 B[] = {1, 2, 0x10, 0xFF};
  EXPECT_EQ(MemCompare(A, B, 4), 0xF0 - 0x10);  // positive: bytes are unsigned
  EXPECT_EQ(MemCompare(B, A, 4), 0x10 - 0xF0);
  EXPECT_EQ(MemCompare(A, B, 2), 0);
  EXPECT_EQ(MemCompare(A, A, 4), 0);
  EXPECT_EQ(MemCompare(A, B, 0), 0);
}

// The search looks at exactly Len bytes: a match just past them is none.
TEST(MemFindByte, FirstMatchWithinLenOrLen) {
  const UINT8 Bytes[] = {'_', 'A', '_', 'B', 'C', '_'};
  EXPECT_EQ(MemFindByte(Bytes, 6, '_'), 0u);
  EXPECT_EQ(MemFindByte(Bytes + 1, 5, '_'), 1u) << "the first of two";
  EXPECT_EQ(MemFindByte(Bytes + 3, 3, '_'), 2u) << "the last byte";
  EXPECT_EQ(MemFindByte(Bytes + 3, 2, '_'), 2u) << "one byte short of the match";
  EXPECT_EQ(MemFindByte(Bytes, 0, '_'), 0u);
  EXPECT_EQ(MemFindByte(Bytes, 6, 0xFF), 6u);
}

TEST(MemFill, SetsExactlyLenBytes) {
  std::array<UINT8, 8> Buffer{};
  Buffer.fill(0x11);
  EXPECT_EQ(MemFill(Buffer.data() + 1, 5, 0xA5), Buffer.data() + 1);
  EXPECT_EQ(Buffer, (std::array<UINT8, 8>{0x11, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0x11, 0x11}));
  EXPECT_EQ(MemZero(Buffer.data(), 2), Buffer.data());
  EXPECT_EQ(Buffer[0], 0);
  EXPECT_EQ(Buffer[1], 0);
  EXPECT_EQ(Buffer[2], 0xA5);
}

// GuidEquals compares a word at a time: a difference in any one byte, whichever
// word it falls in, makes two GUIDs unequal.
TEST(Guid, EveryByteCounts) {
  const EFI_GUID A = gFlashMapHobGuid;
  for (std::size_t At = 0; At < sizeof(EFI_GUID); ++At) {
    EFI_GUID B = A;
    reinterpret_cast<UINT8 *>(&B)[At] ^= 0x01;
    EXPECT_FALSE(GuidEquals(&A, &B)) << "byte " << At;
    EXPECT_FALSE(GuidEquals(&B, &A)) << "byte " << At;
  }
}

TEST(Guid, EqualityIsAllSixteenBytes) {
  EFI_GUID A = gFlashMapHobGuid;
  EFI_GUID B{};
  EXPECT_EQ(GuidCopy(&B, &A), &B);
  EXPECT_TRUE(GuidEquals(&A, &B));
  B.Data4[7] ^= 1;
  EXPECT_FALSE(GuidEquals(&A, &B));
  B = A;
  B.Data1 ^= 0x80000000;
  EXPECT_FALSE(GuidEquals(&A, &B));
}

}  // namespace
