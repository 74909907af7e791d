// SPDX-License-Identifier: Apache-2.0
// The FMAP format: what the writer makes the reader reads back, each header
// fault is named and stops the read, and nothing outside the buffer is read.
#include <gtest/gtest.h>

#include <cstring>

#include "image/BuildError.h"
#include "image/Fmap.h"

namespace portolan {
namespace {

using image::Fmap;
using image::FmapArea;

Fmap TwoAreas() {
  Fmap M;
  M.Base = 0xFF800000;
  M.Size = 0x800000;
  M.Name = "FLASH";
  M.Areas = {FmapArea{0, 0x20000, "config_store_area"}, FmapArea{0x1C0000, 0x620000, "main", 0x0004}};
  return M;
}

TEST(Fmap, WhatIsWrittenReadsBack) {
  const image::Bytes B = image::FmapBytes(TwoAreas());
  ASSERT_EQ(B.size(), 56u + 2 * 42u);
  EXPECT_EQ(std::memcmp(B.data(), "__FMAP__\x01\x01", 10), 0);
  // Behind 64 bytes of something else, as an FMAP lies in an image.
  image::Bytes Image(64, 0xFF);
  Image.insert(Image.end(), B.begin(), B.end());
  EXPECT_EQ(image::FindFmapSignature(Image, 0), 64u);
  const image::FmapRead R = image::ReadFmap(Image, 64, 100);
  ASSERT_EQ(R.Fault, "");
  EXPECT_EQ(R.Map.Base, 0xFF800000u);
  EXPECT_EQ(R.Map.Size, 0x800000u);
  EXPECT_EQ(R.Map.Name, "FLASH");
  EXPECT_EQ(R.Map.NumAreas, 2u);
  ASSERT_EQ(R.Map.Areas.size(), 2u);
  EXPECT_EQ(R.Map.Areas[1].Offset, 0x1C0000u);
  EXPECT_EQ(R.Map.Areas[1].Size, 0x620000u);
  EXPECT_EQ(R.Map.Areas[1].Name, "main");
  EXPECT_EQ(R.Map.Areas[1].Flags, 0x0004u);
  EXPECT_TRUE(R.Map.Areas[1].NameTerminated);
  // MaxAreas bounds what is read, not what the header says.
  const image::FmapRead One = image::ReadFmap(Image, 64, 1);
  EXPECT_EQ(One.Map.NumAreas, 2u);
  EXPECT_EQ(One.Map.Areas.size(), 1u);
}

TEST(Fmap, HeaderFaultsAreNamedAndStopTheRead) {
  const image::Bytes Sound = image::FmapBytes(TwoAreas());
  struct Case {
    const char *What;
    std::size_t At;
    std::vector<std::uint8_t> Bytes;
    std::size_t Keep;  // bytes of the FMAP left in the buffer
    const char *Fault;
  };
  const Case Cases[] = {
      {"signature", 2, {'f'}, Sound.size(), "no \"__FMAP__\" signature"},
      {"major version 2", 8, {2}, Sound.size(), "version 2.1 is not 1.0 or 1.1"},
      {"minor version 2", 9, {2}, Sound.size(), "version 1.2 is not 1.0 or 1.1"},
      {"name without NUL", 22, std::vector<std::uint8_t>(32, 'N'), Sound.size(), "no terminating NUL"},
      {"one area more than there is", 54, {3, 0}, Sound.size(), "3 areas run past the end"},
      {"65535 areas", 54, {0xFF, 0xFF}, Sound.size(), "65535 areas run past the end"},
      {"the last area cut short", 0, {}, Sound.size() - 1, "2 areas run past the end"},
      {"the header cut short", 0, {}, 55, "the header runs past the end"},
      {"nothing", 0, {}, 0, "the header runs past the end"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    image::Bytes B(Sound.begin(), Sound.begin() + static_cast<std::ptrdiff_t>(C.Keep));
    std::copy(C.Bytes.begin(), C.Bytes.end(), B.begin() + static_cast<std::ptrdiff_t>(C.At));
    // An exact-size copy, so a read past the end is one ASan sees.
    const std::vector<std::uint8_t> Exact(B.begin(), B.end());
    const image::FmapRead R = image::ReadFmap(Exact, 0, 100);
    EXPECT_NE(R.Fault.find(C.Fault), std::string::npos) << R.Fault;
    EXPECT_TRUE(R.Map.Areas.empty());
  }
  // Past the buffer's end, and at an offset that would wrap.
  EXPECT_NE(image::ReadFmap(Sound, Sound.size(), 100).Fault, "");
  EXPECT_NE(image::ReadFmap(Sound, SIZE_MAX - 10, 100).Fault, "");
  // Version 1.0 is read.
  image::Bytes V10 = Sound;
  V10[9] = 0;
  EXPECT_EQ(image::ReadFmap(V10, 0, 100).Fault, "");
}

TEST(Fmap, AnAreaNameWithoutNulIsReadWholeAndMarked) {
  image::Bytes B = image::FmapBytes(TwoAreas());
  std::memset(&B[56 + 8], 'x', 32);  // area [0]'s name field, all of it
  const image::FmapRead R = image::ReadFmap(B, 0, 100);
  ASSERT_EQ(R.Fault, "");
  EXPECT_FALSE(R.Map.Areas[0].NameTerminated);
  EXPECT_EQ(R.Map.Areas[0].Name, std::string(32, 'x'));
  EXPECT_TRUE(R.Map.Areas[1].NameTerminated);
}

TEST(Fmap, SignatureIsLookedForAtFourByteStepsOnly) {
  const image::Bytes B = image::FmapBytes(TwoAreas());
  for (const std::size_t At : {0u, 2u, 4u, 7u, 8u}) {
    SCOPED_TRACE(At);
    image::Bytes Image(At, 0);
    Image.insert(Image.end(), B.begin(), B.end());
    const std::optional<std::size_t> Found = image::FindFmapSignature(Image, 0);
    if (At % 4 == 0) {
      EXPECT_EQ(Found, At);
    } else {
      EXPECT_EQ(Found, std::nullopt);
    }
  }
  // A signature cut by the buffer's end is none; From past the end finds nothing.
  const image::Bytes Cut(B.begin(), B.begin() + 7);
  EXPECT_EQ(image::FindFmapSignature(Cut, 0), std::nullopt);
  EXPECT_EQ(image::FindFmapSignature(B, 1), std::nullopt);
  EXPECT_EQ(image::FindFmapSignature(B, B.size() + 5), std::nullopt);
}

TEST(Fmap, WriterRefusesWhatNoReaderCouldSelect) {
  for (const std::string &Name : {std::string(), std::string(32, 'a'), std::string("two words"), std::string("a\0b", 3),
                                  std::string("caf\xC3\xA9")}) {
    SCOPED_TRACE(image::FmapNameText(Name));
    Fmap M = TwoAreas();
    M.Areas[0].Name = Name;
    EXPECT_THROW(image::FmapBytes(M), image::BuildError);
    M = TwoAreas();
    M.Name = Name;
    EXPECT_THROW(image::FmapBytes(M), image::BuildError);
  }
  Fmap M = TwoAreas();
  M.Areas[0].Name = std::string(31, 'a');
  EXPECT_NO_THROW(image::FmapBytes(M));
  M.Areas.assign(image::kFmapMaxAreas + 1, FmapArea{0, 1, "a"});
  EXPECT_THROW(image::FmapBytes(M), image::BuildError);
}

TEST(Fmap, NamesAsTextStayOneWord) {
  EXPECT_EQ(image::FmapNameText("main"), "main");
  EXPECT_EQ(image::FmapNameText(std::string("a b\0\xFF", 5)), "a\\x20b\\x00\\xFF");
}

}  // namespace
}  // namespace portolan
