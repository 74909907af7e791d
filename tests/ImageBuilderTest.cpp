// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>

#include "FlashMap.h"
#include "fv/FvWalk.h"
#include "guid/GuidText.h"
#include "image/ImageBuilder.h"
#include "fixtures/FlashMapFiles.h"
#include "fixtures/Harness.h"

namespace {

using namespace portolan::image;

// The name RawFile gives to its files, reused as FvName and as a flash map GUID. Apart from two
// bytes that differ by 0x11 steps only, its fields hold distinct values, so a field stored at the
// wrong offset or in the wrong byte order fails the comparison.
constexpr EFI_GUID kName = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01}};
constexpr std::uint32_t kImageSize = 0x100000;  // 1 MiB: [0xFFF00000, 4 GiB)
// Equal to the base of an image of kImageSize bytes (4 GiB - 0x100000), so a volume placed here
// starts at byte 0 of the built image.
constexpr std::uint32_t kVolume = 0xFFF00000;

// Reads of a built image by physical address.
struct View {
  // Held by reference: the Bytes a View is made from must outlive it, which is why the tests keep
  // the result of Build() in a local first.
  const Bytes &B;
  std::uint32_t Base;
  // Turns a physical address into an index into B. An address below Base wraps to a huge 32-bit
  // value, which B.at() then rejects with an exception instead of reading outside the image.
  std::size_t At(std::uint32_t Address) const { return Address - Base; }
  std::uint8_t U8(std::uint32_t A) const { return B.at(At(A)); }
  // The wider reads are put together from single bytes, lowest address first, so they check the
  // little-endian layout whatever the alignment of A. U24 serves the 3-byte Size fields of files
  // and sections.
  std::uint16_t U16(std::uint32_t A) const { return static_cast<std::uint16_t>(U8(A) | U8(A + 1) << 8); }
  std::uint32_t U24(std::uint32_t A) const { return U16(A) | std::uint32_t{U8(A + 2)} << 16; }
  std::uint32_t U32(std::uint32_t A) const { return U16(A) | std::uint32_t{U16(A + 2)} << 16; }
  std::uint64_t U64(std::uint32_t A) const { return U32(A) | std::uint64_t{U32(A + 4)} << 32; }
  // Copied out with memcpy because the address need not be aligned for an EFI_GUID.
  EFI_GUID Guid(std::uint32_t A) const {
    EFI_GUID G;
    std::memcpy(&G, &B.at(At(A)), sizeof(G));
    return G;
  }
  EFI_FFS_FILE_HEADER FileHeader(std::uint32_t A) const {
    EFI_FFS_FILE_HEADER H;
    std::memcpy(&H, &B.at(At(A)), sizeof(H));
    return H;
  }
  // Sum modulo 256 of the bytes in [From, To). To is exclusive and 32 bits wide, so a range ending
  // at 4 GiB cannot be expressed: its end would wrap to 0 and the loop would add nothing.
  std::uint8_t Sum8(std::uint32_t From, std::uint32_t To) const {
    std::uint8_t S = 0;
    for (std::uint32_t A = From; A < To; ++A) S = static_cast<std::uint8_t>(S + U8(A));
    return S;
  }
};

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(A)) == 0; }

// Counts up from First and wraps after 255. With the default start, byte N of a body holds N + 1,
// so reading 1 at an address shows that the body starts exactly there, and Ramp(100) ends in 100.
Bytes Ramp(std::size_t Length, std::uint8_t First = 1) {
  Bytes Data(Length);
  std::iota(Data.begin(), Data.end(), First);
  return Data;
}

// The file takes 24 header bytes plus BodyLength, and the next file starts at the following 8-byte
// step: RawFile(5) is 29 bytes long and occupies 32. The tests work out their expected addresses
// from this.
FfsFile RawFile(std::size_t BodyLength) {
  FfsFile F;
  F.Name = kName;
  F.Body = Ramp(BodyLength);
  return F;
}

TEST(ImageBuilder, VolumeHeaderIsWrittenForEitherPolarity) {
  for (bool Polarity : {true, false}) {
    SCOPED_TRACE(Polarity);
    Image I(kImageSize);
    Volume V{.Base = kVolume, .Length = 0x20000, .ErasePolarity = Polarity, .ExtraAttributes = 0x4FEFF};
    V.Files.push_back(RawFile(5));
    VolumeLayout L = I.AddVolume(V);
    Bytes B = I.Build();
    View R{B, I.Base()};

    // The 16 bytes before the file system GUID are the zero vector, which must be written as zeros
    // even where erased flash reads 0xFF.
    for (std::uint32_t A = kVolume; A < kVolume + 16; ++A) EXPECT_EQ(R.U8(A), 0);
    EXPECT_TRUE(SameGuid(R.Guid(kVolume + 0x10), gEfiFirmwareFileSystem2Guid));
    EXPECT_EQ(R.U64(kVolume + 0x20), 0x20000u);
    EXPECT_EQ(R.U32(kVolume + 0x28), EFI_FVH_SIGNATURE);
    EXPECT_EQ(R.U32(kVolume + 0x2C), 0x4FEFFu | (Polarity ? EFI_FVB2_ERASE_POLARITY : 0));
    EXPECT_EQ(R.U16(kVolume + 0x30), 0x48);
    EXPECT_EQ(R.U16(kVolume + 0x34), 0);
    EXPECT_EQ(R.U8(kVolume + 0x37), 2);
    // Together the two words of the block map must give the volume's length: 0x20 blocks of 0x1000
    // bytes are 0x20000.
    EXPECT_EQ(R.U32(kVolume + 0x38), 0x20u);    // blocks
    EXPECT_EQ(R.U32(kVolume + 0x3C), 0x1000u);  // block size
    EXPECT_EQ(R.U64(kVolume + 0x40), 0u);       // terminator
    std::uint16_t Sum = 0;
    // The checksum field is chosen so that the 16-bit words of the whole header, 0x48 bytes with
    // the block map and its terminator, add up to 0 modulo 0x10000. Hence the step of 2.
    for (std::uint32_t A = kVolume; A < kVolume + 0x48; A += 2) Sum = static_cast<std::uint16_t>(Sum + R.U16(A));
    EXPECT_EQ(Sum, 0) << "header checksum";

    EXPECT_EQ(L.FirstFile, kVolume + 0x48);
    ASSERT_EQ(L.Files.size(), 1u);
    // The 29-byte file is rounded up to 0x20, so free space starts on an 8-byte step and not at
    // the file's last byte.
    EXPECT_EQ(L.FreeSpace, kVolume + 0x48 + 0x20);
    const std::uint8_t Erased = Polarity ? 0xFF : 0x00;
    EXPECT_EQ(R.U8(kVolume + 0x48 + 29), Erased) << "padding after the file";
    EXPECT_EQ(R.U8(kVolume + 0x1FFFF), Erased) << "free space";
    // The image has its own erase byte, 0xFF by default. The volume's polarity governs only the
    // bytes inside the volume, which shows when Polarity is false.
    EXPECT_EQ(R.U8(kVolume + 0x20000), 0xFF) << "image outside the volume";
    // The state byte carries the logical bits for the volume's polarity.
    EXPECT_EQ(R.U8(L.Files[0].Address + 23), Polarity ? 0xFB : 0x04);
  }
}

TEST(ImageBuilder, FileHeaderAndChecksumsReadBack) {
  struct Case {
    const char *What;
    std::uint8_t Attributes;
  } Cases[] = {{"fixed file checksum", 0}, {"summed file checksum", FFS_ATTRIB_CHECKSUM}};
  // Both cases build the same 124-byte file. Only the attribute differs, and with it the rule for
  // the file checksum: a fixed value, or one computed over the body.
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Image I(kImageSize);
    Volume V{.Base = kVolume, .Length = 0x10000};
    FfsFile F = RawFile(100);
    F.Type = EFI_FV_FILETYPE_RAW;
    F.Attributes = C.Attributes;
    V.Files.push_back(F);
    FileLayout L = I.AddVolume(V).Files.at(0);
    Bytes B = I.Build();
    View R{B, I.Base()};

    EFI_FFS_FILE_HEADER H = R.FileHeader(L.Address);
    EXPECT_TRUE(SameGuid(H.Name, kName));
    EXPECT_EQ(H.Type, EFI_FV_FILETYPE_RAW);
    EXPECT_EQ(H.Attributes, C.Attributes);
    // 24 header bytes plus 100 of body. The Size field counts the header but not the padding,
    // which shows up in OccupiedSize: 124 rounded up to 128.
    EXPECT_EQ(R.U24(L.Address + 20), 124u);
    EXPECT_EQ(FfsHeaderChecksum(&H), 0) << "the module's own header test";
    if (C.Attributes & FFS_ATTRIB_CHECKSUM) {
      // The checksum brings the body's byte sum to 0 modulo 256. Here 1 + 2 + ... + 100 = 5050 =
      // 0x13BA, so the field must hold 0x100 - 0xBA = 0x46. The header is not part of this sum.
      EXPECT_EQ(static_cast<std::uint8_t>(R.Sum8(L.Address + 24, L.Address + 124) + H.FileChecksum), 0);
    } else {
      EXPECT_EQ(H.FileChecksum, FFS_FIXED_CHECKSUM);
    }
    EXPECT_EQ(L.HeaderSize, 24u);
    EXPECT_EQ(L.FirstSection, L.Address + 24);
    EXPECT_EQ(L.DataAddress, L.Address + 24) << "raw body: data where the body starts";
    EXPECT_EQ(L.Size, 124u);
    EXPECT_EQ(L.OccupiedSize, 128u);
    EXPECT_EQ(R.U8(L.Address + 24), 1);
    // The last body byte, at offset 24 + 99. With the check before it, this shows the body is
    // neither shifted nor cut.
    EXPECT_EQ(R.U8(L.Address + 123), 100);
  }
}

TEST(ImageBuilder, LargeFileHasExtendedSizeAndZeroSize) {
  Image I(kImageSize);
  Volume V{.Base = kVolume, .Length = 0x10000};
  FfsFile F = RawFile(40);
  F.LargeFile = true;
  // Leaves FFS_ATTRIB_LARGE_FILE out on purpose: the builder has to add that bit itself because
  // LargeFile is set, and must keep the bits given here.
  F.Attributes = FFS_ATTRIB_CHECKSUM;
  V.Files.push_back(F);
  FileLayout L = I.AddVolume(V).Files.at(0);
  Bytes B = I.Build();
  View R{B, I.Base()};
  EFI_FFS_FILE_HEADER H = R.FileHeader(L.Address);
  EXPECT_EQ(H.Attributes, FFS_ATTRIB_LARGE_FILE | FFS_ATTRIB_CHECKSUM);
  EXPECT_EQ(R.U24(L.Address + 20), 0u);
  // The true size moves to a 32-bit field behind the normal header, which makes the header 28
  // bytes: 28 + 40 = 68. The 24-bit Size stays 0.
  EXPECT_EQ(R.U32(L.Address + 24), 68u);
  EXPECT_EQ(FfsHeaderChecksum(&H), 0);
  // The summed range starts after the longer header, at 28. Starting at 24 would count the
  // extended size as body.
  EXPECT_EQ(static_cast<std::uint8_t>(R.Sum8(L.Address + 28, L.Address + 68) + H.FileChecksum), 0);
  EXPECT_EQ(L.HeaderSize, 28u);
  EXPECT_EQ(L.FirstSection, L.Address + 28);
  EXPECT_EQ(L.Size, 68u);
  EXPECT_EQ(L.OccupiedSize, 72u);
}

TEST(ImageBuilder, SectionsAreFourByteAlignedWithShortOrExtendedHeaders) {
  Image I(kImageSize);
  Volume V{.Base = kVolume, .Length = 0x10000};
  FfsFile F;
  F.Name = kName;
  // Three sections whose lengths are not multiples of 4, with an extended header forced on the
  // middle one, so that both header forms are followed by another section.
  F.Sections = {{EFI_SECTION_RAW, Ramp(5), false}, {EFI_SECTION_PE32, Ramp(3), true}, {EFI_SECTION_RAW, Ramp(2)}};
  V.Files.push_back(F);
  FileLayout L = I.AddVolume(V).Files.at(0);
  Bytes B = I.Build();
  View R{B, I.Base()};
  ASSERT_EQ(L.Sections.size(), 3u);

  const SectionLayout &S0 = L.Sections[0];
  EXPECT_EQ(S0.Address, L.Address + 24);
  EXPECT_EQ(S0.HeaderSize, 4u);
  // 4 header bytes plus 5 of data. As with files, the section's Size leaves out the padding up to
  // the next one.
  EXPECT_EQ(R.U24(S0.Address), 9u);
  EXPECT_EQ(R.U8(S0.Address + 3), EFI_SECTION_RAW);
  // For a file made of sections, DataAddress points past the first section's header, while
  // FirstSection is where that header starts.
  EXPECT_EQ(L.DataAddress, S0.Address + 4);

  const SectionLayout &S1 = L.Sections[1];
  EXPECT_EQ(S1.Address, S0.Address + 12) << "9 bytes padded to 12";
  EXPECT_EQ(R.U8(S0.Address + 9), 0) << "zero padding";
  EXPECT_EQ(S1.HeaderSize, 8u);
  EXPECT_EQ(R.U24(S1.Address), SECTION_SIZE_EXTENDED);
  EXPECT_EQ(R.U8(S1.Address + 3), EFI_SECTION_PE32);
  // 8 header bytes plus 3 of data. The 24-bit field holds the marker, so a reader has to take the
  // length from these four bytes.
  EXPECT_EQ(R.U32(S1.Address + 4), 11u);
  EXPECT_EQ(S1.DataAddress, S1.Address + 8);
  EXPECT_EQ(R.U8(S1.DataAddress), 1);

  const SectionLayout &S2 = L.Sections[2];
  EXPECT_EQ(S2.Address, S1.Address + 12);
  EXPECT_EQ(R.U24(S2.Address), 6u);
  // 24 for the file header, 12 for each of the first two sections with their padding, and 6 for
  // the last give 54.
  EXPECT_EQ(L.Size, S2.Address + 6 - L.Address) << "the file ends with its last section, unpadded";
  EXPECT_EQ(R.U24(L.Address + 20), L.Size);
}

TEST(ImageBuilder, SectionTooBigForTwentyFourBitsTakesTheExtendedHeader) {
  Section S{EFI_SECTION_RAW, Bytes(0xFFFFFB, 0x5A)};  // 4 + data would be 0xFFFFFF, the marker
  Bytes B = SectionBytes(S);
  // No flag asks for the extended header here; SectionBytes must choose it from the length. The
  // total is then 0x1000003, as the header grows from 4 bytes to 8.
  ASSERT_EQ(B.size(), 8u + 0xFFFFFB);
  EXPECT_EQ(B[0] | B[1] << 8 | B[2] << 16, 0xFFFFFF);
  EXPECT_EQ(static_cast<std::uint32_t>(B[4] | B[5] << 8 | B[6] << 16 | B[7] << 24), 8u + 0xFFFFFB);

  // One byte less of data gives 0xFFFFFE, the largest size the short header can carry without
  // being read as the marker.
  Bytes Short = SectionBytes({EFI_SECTION_RAW, Bytes(0xFFFFFA, 0x5A)});
  EXPECT_EQ(Short.size(), 4u + 0xFFFFFA);
  EXPECT_EQ(Short[0] | Short[1] << 8 | Short[2] << 16, 0xFFFFFE);
}

// By default the extension header is the body of a pad file at HeaderLength,
// as common producers write it: a reader that starts at HeaderLength steps
// over the pad file to the same first file the PI walk reaches from the
// extension header. Given an offset, it lies there by itself.
TEST(ImageBuilder, ExtensionHeaderGoesInAPadFileOrAtItsOffset) {
  for (bool Polarity : {true, false}) {
    // 20 is the bare extension header, 28 and 36 leave room for one and two 8-byte entries, and 21
    // and 29 add one byte that no entry can fill.
    for (std::uint32_t ExtSize : {20u, 21u, 28u, 29u, 36u}) {
      SCOPED_TRACE(std::to_string(ExtSize) + (Polarity ? ", erased 0xFF" : ", erased 0x00"));
      Image I(kImageSize, Polarity ? 0xFF : 0x00);
      Volume V{.Base = kVolume,
               .Length = 0x10000,
               .ErasePolarity = Polarity,
               .ExtHeader = true,
               .FvName = kName,
               .ExtHeaderSize = ExtSize};
      V.Files.push_back(RawFile(1));
      const VolumeLayout L = I.AddVolume(V);
      const Bytes B = I.Build();
      const View R{B, I.Base()};
      const EFI_FFS_FILE_HEADER Pad = R.FileHeader(kVolume + 0x48);
      EXPECT_EQ(Pad.Type, EFI_FV_FILETYPE_FFS_PAD);
      EXPECT_TRUE(
          SameGuid(Pad.Name, EFI_GUID{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}));
      EXPECT_EQ(Pad.Attributes, 0);
      // The pad file's Size ends exactly with the extension header, unrounded. With ExtSize 20 it
      // is 44, which occupies 48, so the next file starts at 0x48 + 48 = 0x78. The walk from the
      // extension header gets there too: 0x60 + 20 = 0x74, rounded up to 0x78.
      EXPECT_EQ(R.U24(kVolume + 0x48 + 20), 24 + ExtSize);
      EXPECT_EQ(Pad.State, Polarity ? 0xF8 : 0x07) << "data valid, as the builder writes every file";
      EXPECT_EQ(FfsHeaderChecksum(&Pad), 0);
      EXPECT_EQ(Pad.FileChecksum, FFS_FIXED_CHECKSUM);
      // Must stop the test when the pad file is absent, since the lines after it dereference the
      // optional.
      ASSERT_TRUE(L.ExtHeaderPadFile);
      EXPECT_EQ(L.ExtHeaderPadFile->Address, kVolume + 0x48);
      EXPECT_EQ(R.U16(kVolume + 0x34), 0x48 + 24) << "ExtHeaderOffset: the pad file's body";
      EXPECT_EQ(L.ExtHeader, kVolume + 0x48 + 24);
      EXPECT_TRUE(SameGuid(R.Guid(L.ExtHeader), kName));
      EXPECT_EQ(R.U32(L.ExtHeader + 0x10), ExtSize);
      // Past the first 20 bytes, whole entries a reader can walk: OEM-type ones
      // that name no file type; what no whole entry fills stays zero.
      std::uint32_t At = L.ExtHeader + 20;
      for (; At + 8 <= L.ExtHeader + ExtSize; At += 8) {
        EXPECT_EQ(R.U16(At), 8) << "ExtEntrySize at " << At;
        EXPECT_EQ(R.U16(At + 2), 0x0001) << "EFI_FV_EXT_TYPE_OEM_TYPE";
        EXPECT_EQ(R.U32(At + 4), 0u) << "TypeMask: no types, so no GUIDs";
      }
      // At carries on from the entry loop. For ExtSize 29 the loop took offsets 20 to 27, and this
      // checks the one byte left at 28.
      for (; At < L.ExtHeader + ExtSize; ++At) EXPECT_EQ(R.U8(At), 0);
      const std::uint32_t FromPad = kVolume + 0x48 + L.ExtHeaderPadFile->OccupiedSize;
      EXPECT_EQ(L.FirstFile, (L.ExtHeader + ExtSize + 7) & ~7u) << "where the PI walk starts";
      EXPECT_EQ(L.FirstFile, FromPad) << "where a reader from HeaderLength arrives";
      EXPECT_EQ(L.Files.at(0).Address, L.FirstFile);

      Image Raw(kImageSize, Polarity ? 0xFF : 0x00);
      // Same volume, now with the place of the extension header fixed. It directly follows the
      // volume header, so the first file moves down by the 24 bytes of the pad header that is no
      // longer there.
      V.ExtHeaderOffset = 0x48;
      const VolumeLayout RL = Raw.AddVolume(V);
      const Bytes RB = Raw.Build();
      const View RR{RB, Raw.Base()};
      EXPECT_FALSE(RL.ExtHeaderPadFile);
      EXPECT_EQ(RR.U16(kVolume + 0x34), 0x48);
      EXPECT_EQ(RL.ExtHeader, kVolume + 0x48);
      EXPECT_TRUE(SameGuid(RR.Guid(kVolume + 0x48), kName));
      EXPECT_EQ(RR.U32(kVolume + 0x58), ExtSize);
      EXPECT_EQ(RL.FirstFile, (kVolume + 0x48 + ExtSize + 7) & ~7u);
      EXPECT_EQ(RL.Files.at(0).Address, RL.FirstFile);
    }
  }
  // No pad file can bring the two readers together off an 8-byte address.
  Image I(kImageSize);
  // Steps of 8 from HeaderLength 0x4C never land on a multiple of 8, while the walk from the
  // extension header rounds up to one, so the two could not meet at the same first file.
  EXPECT_THROW(I.AddVolume(Volume{.Base = kVolume, .Length = 0x10000, .ExtHeader = true, .HeaderLength = 0x4C}),
               BuildError);
}

TEST(ImageBuilder, FilesFollowEachOtherAtEightByteSteps) {
  Image I(kImageSize);
  // Longer than the usual 0x48, to show that the first file is placed by HeaderLength and not by a
  // constant.
  Volume V{.Base = kVolume, .Length = 0x10000, .HeaderLength = 0x50};
  // Sizes 25, 32 and 24: one rounded up to 32, one that fills its step exactly, and one with an
  // empty body that is nothing but a header.
  V.Files = {RawFile(1), RawFile(8), RawFile(0)};
  V.Files.push_back(RawFile(3));
  V.Files.back().Offset = 0x200;
  VolumeLayout L = I.AddVolume(V);
  ASSERT_EQ(L.Files.size(), 4u);
  EXPECT_EQ(L.Files[0].Offset, 0x50u);
  EXPECT_EQ(L.Files[1].Offset, 0x50u + 32);
  EXPECT_EQ(L.Files[2].Offset, 0x50u + 32 + 32);
  EXPECT_EQ(L.Files[3].Offset, 0x200u);
  EXPECT_EQ(L.Files[3].Address, kVolume + 0x200);
  // Free space is counted from the end of the last file, 24 + 3 = 27 rounded up to 32, and not
  // from the gap left open before 0x200.
  EXPECT_EQ(L.FreeSpace, kVolume + 0x200 + 32);
}

TEST(ImageBuilder, KnobsBreakExactlyOneThing) {
  Image I(kImageSize);
  // The length override does not fit 32 bits, so reading it back checks both halves of the 64-bit
  // field. The real Length still decides where the files may go.
  Volume V{.Base = kVolume, .Length = 0x10000, .BadHeaderChecksum = true, .FvLengthOverride = 0x123456789ULL};
  FfsFile BadHeader = RawFile(4);
  BadHeader.BadHeaderChecksum = true;
  FfsFile BadFile = RawFile(4);
  BadFile.BadFileChecksum = true;
  FfsFile Sized = RawFile(4);
  Sized.SizeOverride = 0;
  // RawState goes into the header byte for byte, while State holds logical bits that are inverted
  // for a volume of erase polarity 1.
  Sized.RawState = 0x5A;
  FfsFile Large = RawFile(4);
  Large.LargeFile = true;
  Large.SizeOverride = 0x64;
  Large.ExtendedSizeOverride = 0x10;
  FfsFile Deleted = RawFile(4);
  Deleted.State = EFI_FILE_DELETED | EFI_FILE_DATA_VALID | EFI_FILE_HEADER_VALID;
  V.Files = {BadHeader, BadFile, Sized, Large, Deleted};
  // The faulty files share one volume, so this also shows that no fault disturbs the placing of
  // the files after it.
  VolumeLayout L = I.AddVolume(V);
  Bytes B = I.Build();
  View R{B, I.Base()};

  EXPECT_EQ(R.U64(kVolume + 0x20), 0x123456789ULL);
  std::uint16_t Sum = 0;
  for (std::uint32_t A = kVolume; A < kVolume + 0x48; A += 2) Sum = static_cast<std::uint16_t>(Sum + R.U16(A));
  // Off by exactly one. The checksum was therefore computed over the overridden FvLength and then
  // spoilt; a checksum made before the override would leave some other sum.
  EXPECT_EQ(Sum, 1);

  EFI_FFS_FILE_HEADER H0 = R.FileHeader(L.Files[0].Address);
  EXPECT_EQ(FfsHeaderChecksum(&H0), 1);
  EXPECT_EQ(H0.FileChecksum, FFS_FIXED_CHECKSUM);
  EFI_FFS_FILE_HEADER H1 = R.FileHeader(L.Files[1].Address);
  // The header test still passes although FileChecksum is wrong, so a reader can tell the two
  // faults apart.
  EXPECT_EQ(FfsHeaderChecksum(&H1), 0);
  EXPECT_EQ(H1.FileChecksum, FFS_FIXED_CHECKSUM + 1);
  // Overridden sizes are covered by a sound header checksum.
  EFI_FFS_FILE_HEADER H2 = R.FileHeader(L.Files[2].Address);
  EXPECT_EQ(R.U24(L.Files[2].Address + 20), 0u);
  EXPECT_EQ(H2.State, 0x5A);
  EXPECT_EQ(FfsHeaderChecksum(&H2), 0);
  EXPECT_EQ(L.Files[2].Size, 28u) << "the layout keeps the true size";
  EFI_FFS_FILE_HEADER H3 = R.FileHeader(L.Files[3].Address);
  // With LargeFile the field would normally be 0. Both size fields can be overridden
  // independently, and the header checksum still has to match the result.
  EXPECT_EQ(R.U24(L.Files[3].Address + 20), 0x64u);
  EXPECT_EQ(R.U32(L.Files[3].Address + 24), 0x10u);
  EXPECT_EQ(FfsHeaderChecksum(&H3), 0);
  // Deleted, data valid and header valid are 0x10 + 0x04 + 0x02 = 0x16, stored inverted as 0xE9.
  EXPECT_EQ(R.U8(L.Files[4].Address + 23), static_cast<std::uint8_t>(~0x16));
}

TEST(ImageBuilder, BadLayoutsAreRefusedWithWhatAndWhere) {
  // Message is a fragment that the error text must contain. The number in "volume 0" counts
  // AddVolume calls on that image, starting from 0.
  struct Case {
    const char *What;
    std::function<void(Image &)> Build;
    const char *Message;
  };
  auto Vol = [](std::uint32_t Base, std::uint64_t Length) { return Volume{.Base = Base, .Length = Length}; };
  const Case Cases[] = {
      {"files overlapping",
       [&](Image &I) {
         Volume V = Vol(0xFFF10000, 0x10000);
         V.Files = {RawFile(0x100), RawFile(4)};
         // File 0 starts at 0x48 and is 0x118 bytes long, so it reaches 0x160, past the offset
         // given to file 1.
         V.Files[1].Offset = 0x100;
         I.AddVolume(V);
       },
       "volume 0 (0xFFF10000): file 1 overlaps file 0 at 0xFFF10100"},
      {"file over the header",
       [&](Image &I) {
         Volume V = Vol(0xFFF10000, 0x10000);
         V.Files = {RawFile(4)};
         V.Files[0].Offset = 0x40;
         I.AddVolume(V);
       },
       "volume 0 (0xFFF10000): file 0 at 0xFFF10040 overlaps the volume header"},
      {"file past the volume's end",
       [&](Image &I) {
         Volume V = Vol(0xFFF10000, 0x1000);
         // The body alone would fill the 0x1000-byte volume. With both headers in front, the file
         // would end at 0x1060.
         V.Files = {RawFile(0x1000)};
         I.AddVolume(V);
       },
       "volume 0 (0xFFF10000): file 0 at 0xFFF10048 runs past the volume's end at 0xFFF11000"},
      {"volume below the image", [&](Image &I) { I.AddVolume(Vol(0xFFE00000, 0x10000)); },
       "volume 0 (0xFFE00000): starts below the image, which begins at 0xFFF00000"},
      {"volume past 4 GiB", [&](Image &I) { I.AddVolume(Vol(0xFFFF0000, 0x20000)); },
       "volume 0 (0xFFFF0000): Length 0x20000 runs past 4 GiB; set AllowPastWindow"},
      {"volumes overlapping",
       [&](Image &I) {
         I.AddVolume(Vol(0xFFF00000, 0x20000));
         I.AddVolume(Vol(0xFFF10000, 0x10000));
       },
       "volume 1 (0xFFF10000): overlaps volume 0 (0xFFF00000) at 0xFFF10000"},
      {"placement over a volume",
       [&](Image &I) {
         I.AddVolume(Vol(0xFFF10000, 0x10000));
         // Starts 4 bytes below the volume and ends 4 bytes inside it. The message names the first
         // shared address, 0xFFF10000, not the start of the placement.
         I.Place(0xFFF0FFFC, Bytes(8, 0));
       },
       "placement at 0xFFF0FFFC (8 bytes): overlaps volume 0 (0xFFF10000) at 0xFFF10000"},
      {"placement past 4 GiB", [&](Image &I) { I.Place(0xFFFFFFF8, Bytes(9, 0)); },
       "placement at 0xFFFFFFF8 (9 bytes): runs past 4 GiB"},
      {"patch below the image", [&](Image &I) { I.Patch(0xFFEFFFFF, Bytes(2, 0)); },
       "patch at 0xFFEFFFFF (2 bytes): starts below the image"},
      {"length not in blocks", [&](Image &I) { I.AddVolume(Vol(0xFFF10000, 0x1800)); },
       "volume 0 (0xFFF10000): Length 0x1800 must be a non-zero multiple of BlockSize 0x1000"},
      {"short header",
       [&](Image &I) {
         Volume V = Vol(0xFFF10000, 0x1000);
         // The smallest header is 0x38 fixed bytes, one 8-byte block map entry and the 8-byte
         // terminator: 0x48.
         V.HeaderLength = 0x40;
         I.AddVolume(V);
       },
       "HeaderLength 0x40 is below"},
      {"body and sections",
       [&](Image &I) {
         Volume V = Vol(0xFFF10000, 0x1000);
         V.Files = {RawFile(4)};
         // Even an empty section counts. A file has either a raw body or sections, since the
         // builder could not tell which of the two to write.
         V.Files[0].Sections.push_back({});
         I.AddVolume(V);
       },
       "volume 0 (0xFFF10000): file 0: has both a raw Body and Sections"},
      {"24-bit size override too big",
       [&](Image &I) {
         Volume V = Vol(0xFFF10000, 0x1000);
         V.Files = {RawFile(4)};
         // One more than 0xFFFFFF, the largest value that three bytes hold.
         V.Files[0].SizeOverride = 0x1000000;
         I.AddVolume(V);
       },
       "SizeOverride 0x1000000 does not fit 24 bits"},
      {"extended size on a normal file",
       [&](Image &I) {
         Volume V = Vol(0xFFF10000, 0x1000);
         V.Files = {RawFile(4)};
         V.Files[0].ExtendedSizeOverride = 4;
         I.AddVolume(V);
       },
       "ExtendedSizeOverride needs LargeFile"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    // A new image for each case, so that volume numbers start again at 0 and nothing left by one
    // case can overlap the next.
    Image I(kImageSize);
    try {
      // Calls only the case's own steps, never Image::Build(), so the error must come from the
      // AddVolume, Place or Patch call that is at fault.
      C.Build(I);
      ADD_FAILURE() << "no error";
    } catch (const BuildError &E) {
      EXPECT_NE(std::string(E.what()).find(C.Message), std::string::npos) << E.what();
    }
  }
}

TEST(ImageBuilder, ImageSizeMustBeWholePagesUpToSixteenMiB) {
  // An empty image, one that ends in half a 4 KiB page, and one that is a single page above the
  // limit.
  for (std::uint32_t Size : {0u, 0x1800u, (16u << 20) + 0x1000}) {
    EXPECT_THROW(Image{Size}, BuildError) << Size;
  }
  Image Largest(16u << 20);
  // The image always ends at 4 GiB, so its base follows from its size: 4 GiB - 16 MiB.
  EXPECT_EQ(Largest.Base(), 0xFF000000u);
  EXPECT_EQ(Largest.Build().size(), 16u << 20);
}

TEST(ImageBuilder, FileTooBigForTwentyFourBitsNeedsLargeFile) {
  // Makes a file of exactly 0x1000000 bytes with its header, one more than the 24-bit Size can
  // state.
  FfsFile F = RawFile(0x1000000 - 24);
  try {
    FileBytes(F);
    ADD_FAILURE() << "no error";
  } catch (const BuildError &E) {
    EXPECT_NE(std::string(E.what()).find("0x1000000 bytes do not fit the 24-bit Size; set LargeFile"),
              std::string::npos)
        << E.what();
  }
  F.LargeFile = true;
  Bytes B = FileBytes(F);
  // The same body behind a 28-byte header: 0x1000000 - 24 + 28.
  ASSERT_EQ(B.size(), 0x1000004u);
  EXPECT_EQ(B[20] | B[21] << 8 | B[22] << 16, 0);
  EXPECT_EQ(static_cast<std::uint32_t>(B[24] | B[25] << 8 | B[26] << 16 | B[27] << 24), 0x1000004u);
}

TEST(ImageBuilder, PlacementsAndPatchesLandWhereAsked) {
  // The erase byte 0x00 differs from the 0xFF of the volume added next, so the check at 0xFFF00002
  // sees the image's own fill.
  Image I(kImageSize, 0x00);
  I.AddVolume({.Base = 0xFFF10000, .Length = 0x10000});
  // An odd address, to show that placements need no alignment. Unlike patches, they may not
  // overlap a volume.
  I.Place(0xFFF00003, {1, 2, 3});
  I.Patch(0xFFF10000, {0xEE});        // over the volume's zero vector
  I.Patch(0xFFF00004, {0x77});        // over a placement
  I.Place(0xFFFFFFFE, {0xAB, 0xCD});  // the last two bytes below 4 GiB
  Bytes B = I.Build();
  View R{B, I.Base()};
  EXPECT_EQ(R.U8(0xFFF00002), 0x00) << "the image's erase byte";
  EXPECT_EQ(R.U8(0xFFF00003), 1);
  EXPECT_EQ(R.U8(0xFFF00004), 0x77);
  EXPECT_EQ(R.U8(0xFFF10000), 0xEE);
  // The patch replaced a single byte, and the rest of the volume header is still in place.
  EXPECT_EQ(R.U32(0xFFF10028), EFI_FVH_SIGNATURE);
  EXPECT_EQ(R.U16(0xFFFFFFFE), 0xCDAB);
}

TEST(ImageBuilder, VolumePastFourGiBIsCutAtTheTopWhenAllowed) {
  Image I(kImageSize);
  // Only the first 0x10000 bytes of the volume lie below 4 GiB. The header and the layout must
  // still state the whole 0x40000.
  Volume V{.Base = 0xFFFF0000, .Length = 0x40000, .AllowPastWindow = true};
  V.Files = {RawFile(16)};
  VolumeLayout L = I.AddVolume(V);
  Bytes B = I.Build();
  View R{B, I.Base()};
  EXPECT_EQ(R.U64(0xFFFF0020), 0x40000u);
  EXPECT_EQ(L.Length, 0x40000u);
  EXPECT_EQ(R.U8(L.Files.at(0).Address + 24), 1);

  V.Files[0].Offset = 0x10000 - 16;  // would need bytes above 4 GiB
  // The offset 0xFFF0 is well inside the volume's Length, so the refusal comes from the top of the
  // image: the 24-byte header alone would reach 0x10008.
  EXPECT_THROW(Image(kImageSize).AddVolume(V), BuildError);
}

TEST(ImageBuilder, FlashMapTableLayout) {
  std::vector<FlashMapEntry> Entries = {
      {kName, FLASH_MAP_KIND_HOB, FLASH_AREA_TYPE_MAIN, 0xFFF00000, 0x80000},
      {gConfigStoreAreaGuid, FLASH_MAP_KIND_AREA, 7, 0xFFE00000, 0x1000},
  };
  // Once without an override and once with 9, which puts a false count in the table while it still
  // holds two entries. The size check is therefore the same for both rounds.
  for (std::optional<std::uint16_t> Override : {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{9}}) {
    Bytes T = FlashMapTable(Entries, Override);
    ASSERT_EQ(T.size(), 12u + 2 * 36);
    // With a base of 0, the View's addresses are plain offsets into the table.
    View R{T, 0};
    EXPECT_EQ(std::memcmp(T.data(), "_FLASH_MAP", 10), 0);
    EXPECT_EQ(R.U16(10), Override.value_or(2));
    for (std::uint32_t E = 0; E < 2; ++E) {
      // The table starts with 12 bytes, the 10-byte signature and a 16-bit entry count, followed
      // by 36-byte entries. The second entry is at 12 + 36 = 48.
      const std::uint32_t At = 12 + 36 * E;
      EXPECT_EQ(R.U32(At), 0u);
      EXPECT_TRUE(SameGuid(R.Guid(At + 4), Entries[E].AreaGuid));
      EXPECT_EQ(R.U16(At + 20), Entries[E].Kind);
      EXPECT_EQ(R.U8(At + 22), Entries[E].AreaType);
      EXPECT_EQ(R.U8(At + 23), 0);
      EXPECT_EQ(R.U32(At + 24), Entries[E].Base);
      EXPECT_EQ(R.U32(At + 28), 0u);
      EXPECT_EQ(R.U32(At + 32), Entries[E].Length);
    }
  }
  // With no entries, the signature and the count are still written.
  EXPECT_EQ(FlashMapTable({}).size(), 12u);
}

TEST(GuidText, RoundTripsTheModulesGuids) {
  for (const EFI_GUID &G : {gFlashMapFileGuid, gFlashMapHobGuid, gConfigStoreAreaGuid, gEfiFirmwareFileSystem2Guid}) {
    EXPECT_TRUE(SameGuid(portolan::guid::ParseGuid(portolan::guid::FormatGuid(G)), G)) << portolan::guid::FormatGuid(G);
  }
  // The round trip alone would also pass if both directions swapped the same bytes. The fixed text
  // pins the byte order, the lower case and the absence of braces.
  EXPECT_EQ(portolan::guid::FormatGuid(gFlashMapFileGuid), "dab78572-e8d1-4c3f-9a1e-f27e9caf686d");
  // The parser takes more than the formatter writes: upper case and surrounding braces.
  EXPECT_TRUE(SameGuid(portolan::guid::ParseGuid("{DAB78572-E8D1-4C3F-9A1E-F27E9CAF686D}"), gFlashMapFileGuid));
}

TEST(GuidText, BadTextIsNamed) {
  const std::pair<const char *, const char *> Cases[] = {
      {"dab78572-e8d1-4c3f-9a1e-f27e9caf686", "expected 36 characters"},
      {"dab78572-e8d1-4c3f-9a1e_f27e9caf686d", "expected '-' at position 23"},
      {"dab78572-e8d1-4c3f-9a1e-f27e9caf686g", "not a hex digit at position 35"},
      {"", "expected 36 characters"},
  };
  for (const auto &[Text, Message] : Cases) {
    try {
      portolan::guid::ParseGuid(Text);
      ADD_FAILURE() << Text;
    } catch (const portolan::guid::GuidTextError &E) {
      EXPECT_NE(std::string(E.what()).find(Message), std::string::npos) << E.what();
      // The error must also quote the text as given, so that a user can find it in the input.
      // Positions in the messages count from 0, which makes 35 the last character.
      EXPECT_NE(std::string(E.what()).find(std::string("\"") + Text + "\""), std::string::npos) << E.what();
    }
  }
}

}  // namespace

namespace {

// A file whose attributes ask for a data alignment goes behind a pad file
// that fills the gap exactly, for either erase polarity; the module's own walk
// steps over the pad to the file, and the volume says how it is aligned.
TEST(ImageBuilder, AlignedFileGoesBehindAPadFileTheWalkStepsOver) {
  const struct {
    std::uint8_t Attributes;
    std::uint32_t Alignment;
  } Alignments[] = {{0x08, 16}, {0x10, 128}, {0x28, 4096}};
  for (bool Polarity : {true, false}) {
    for (const auto &A : Alignments) {
      // Varies where the walk stands before the aligned file. Lead 0 means no file in front. Lead
      // 8 occupies 32 bytes and moves the walk from 0x48 to 0x68.
      for (std::size_t Lead : {0u, 8u, 40u, 100u}) {
        SCOPED_TRACE(testing::Message() << "polarity " << Polarity << ", alignment " << A.Alignment << ", lead "
                                        << Lead);
        Image I(kImageSize);
        Volume V{.Base = kVolume, .Length = 0x10000, .ErasePolarity = Polarity};
        if (Lead != 0) V.Files.push_back(RawFile(Lead));
        FfsFile Map = portolan::test::MapFile();
        Map.Attributes = A.Attributes;
        V.Files.push_back(Map);
        const VolumeLayout L = I.AddVolume(V);
        const FileLayout &F = L.Files.back();
        // The alignment applies to the first byte after the file header, counted from the volume's
        // base, and not to the header itself.
        EXPECT_EQ((F.Address + F.HeaderSize - kVolume) % A.Alignment, 0u);
        const std::uint32_t Walk = Lead == 0 ? L.FirstFile : L.Files[0].Address + L.Files[0].OccupiedSize;
        // Nothing to fill when the data is aligned already. With a 24-byte header, a walk at 0x68
        // puts the data at 0x80, which suits 16 and 128. For 4096 the file must move to 0xFE8,
        // behind a pad file of 0xF80 bytes.
        if (Walk == F.Address) {
          EXPECT_TRUE(L.PadFiles.empty());
        } else {
          ASSERT_EQ(L.PadFiles.size(), 1u);
          EXPECT_EQ(L.PadFiles[0].Address, Walk);
          EXPECT_EQ(L.PadFiles[0].Address + L.PadFiles[0].Size, F.Address);
          // A pad file is at least a bare header. Where the gap would be smaller, the aligned file
          // has to move on to a later boundary.
          EXPECT_GE(L.PadFiles[0].Size, 24u);
        }
        const Bytes B = I.Build();
        View R{B, I.Base()};
        std::uint32_t Log = 0;
        while ((1u << Log) < A.Alignment) ++Log;
        // The attribute field stores the alignment as a power of two in bits 16 to 20: 4 for 16, 7
        // for 128, 12 for 4096. It must match the file that asks for the strictest alignment.
        EXPECT_EQ(R.U32(kVolume + 0x2C) >> 16 & 0x1F, Log) << "EFI_FVB2_ALIGNMENT";

        // Built from the image and kept in scope for the calls below, which are given flash
        // addresses and not the bytes.
        portolan::test::Harness H(B);
        UINT64 Base = 0;
        UINT32 Size = 0;
        UINT32 Table = FLASH_MAP_NONE;
        EXPECT_EQ(FindFlashMapInFv(kVolume, V.Length, &Base, &Size, &Table), EFI_SUCCESS);
        EXPECT_EQ(Base, F.DataAddress);
        EXPECT_EQ(VerifyFvFileHeaders(kVolume, V.Length), EFI_SUCCESS);
      }
    }
  }
  // An offset that is given is kept: no pad, no move.
  Image I(kImageSize);
  Volume V{.Base = kVolume, .Length = 0x10000};
  FfsFile Map = portolan::test::MapFile();
  Map.Attributes = 0x28;
  // Directly after the volume header, where the data cannot fall on a 4096-byte boundary. The
  // explicit offset wins over the alignment attribute.
  Map.Offset = 0x48;
  V.Files.push_back(Map);
  const VolumeLayout L = I.AddVolume(V);
  EXPECT_EQ(L.Files[0].Offset, 0x48u);
  EXPECT_TRUE(L.PadFiles.empty());
}

TEST(ImageBuilder, PadFileIsThePiPadFileOfExactlyItsSize) {
  // The argument is the size of the whole file: 24 header bytes and 16 of body.
  const FfsFile Pad = PadFile(40);
  const Bytes B = FileBytes(Pad);
  ASSERT_EQ(B.size(), 40u);
  EXPECT_EQ(B[18], EFI_FV_FILETYPE_FFS_PAD);
  EXPECT_EQ(std::count(B.begin(), B.begin() + 16, 0xFF), 16);
  EXPECT_EQ(std::count(B.begin() + 24, B.end(), 0xFF), 16) << "body erased";
  // The polarity is passed twice, once for the body that PadFile fills and once for the way
  // FileBytes writes the file.
  const Bytes Zero = FileBytes(PadFile(32, false), false);
  EXPECT_EQ(std::count(Zero.begin() + 24, Zero.end(), 0), 8) << "body erased for polarity 0";
  // One byte short of a file header, so no such pad file can exist.
  EXPECT_THROW(PadFile(23), BuildError);
}

// A file pinned to an offset with PadBefore (the boot stub at the volume's
// end) follows a pad file that fills the gap exactly, so the walk goes from
// file to file without meeting free space; a gap no pad file fits is refused.
TEST(ImageBuilder, PinnedFileWithPadBeforeLeavesNoGap) {
  const struct {
    std::uint32_t Gap;
    // 24 is the smallest gap that works, a pad file with no body. 8 and 16 cannot hold a header,
    // and 28 would put the pinned file at 0x88 + 28 = 0xA4, off the 8-byte steps.
    bool Builds;
  } Cases[] = {{0, true}, {24, true}, {32, true}, {0x1000, true}, {8, false}, {16, false}, {28, false}};
  for (bool Polarity : {true, false}) {
    for (const auto &C : Cases) {
      SCOPED_TRACE(testing::Message() << "polarity " << Polarity << ", gap " << C.Gap);
      Image I(kImageSize);
      Volume V{.Base = kVolume, .Length = 0x10000, .ErasePolarity = Polarity};
      V.Files.push_back(RawFile(40));
      FfsFile Pinned = RawFile(100);
      const std::uint32_t After = 0x48 + 24 + 40;  // where the walk looks after the first file
      // Both polarities use the same offsets. After is 0x88, so a gap of 24 pins the file at 0xA0.
      Pinned.Offset = After + C.Gap;
      Pinned.PadBefore = true;
      V.Files.push_back(Pinned);
      if (!C.Builds) {
        EXPECT_THROW(I.AddVolume(V), BuildError);
        continue;
      }
      const VolumeLayout L = I.AddVolume(V);
      // A gap of 0 must not produce an empty pad file; the pinned file then follows the first one
      // directly.
      ASSERT_EQ(L.PadFiles.size(), C.Gap == 0 ? 0u : 1u);
      if (C.Gap != 0) {
        EXPECT_EQ(L.PadFiles[0].Address, kVolume + After);
        EXPECT_EQ(L.PadFiles[0].Size, C.Gap);
      }
      EXPECT_EQ(L.Files[1].Address, kVolume + After + C.Gap);
      const Bytes B = I.Build();
      View R{B, I.Base()};
      if (C.Gap != 0) {
        EXPECT_EQ(R.U8(kVolume + After + 18), EFI_FV_FILETYPE_FFS_PAD);
      }
      portolan::test::Harness H(B);
      // Runs the module's own check over the volume, so the chain of headers is judged by a reader
      // and not just by the layout the builder reports.
      EXPECT_EQ(VerifyFvFileHeaders(kVolume, V.Length), EFI_SUCCESS);
    }
  }
}

}  // namespace
