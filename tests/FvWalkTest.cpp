// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "FlashMap.h"
#include "fv/FvWalk.h"
#include "image/ImageBuilder.h"
#include "fixtures/FlashMapFiles.h"
#include "fixtures/Harness.h"

namespace {

using namespace portolan::image;
using portolan::host::StatusHex;
using portolan::test::Harness;
using portolan::test::MapFile;
using portolan::test::OtherFile;

constexpr std::uint32_t kImageSize = 0x100000;  // [0xFFF00000, 4 GiB)
constexpr std::uint32_t kVolume = 0xFFF00000;
constexpr UINT64 k4GiB = 0x100000000ULL;

// Out-values start at these so that a write, and its width, shows.
constexpr UINT64 kUntouchedBase = 0x5EED5EED0BADBEEFULL;
constexpr std::uint32_t kUntouchedSize = 0xA5A5A5A5;
constexpr std::uint32_t kUntouchedMap = 0x5A5A5A5A;

const Bytes &kTable = portolan::test::OneEntryTable();

struct Outcome {
  EFI_STATUS Find = 0;
  UINT64 FileDataBase = kUntouchedBase;
  UINT32 FileDataSize = kUntouchedSize;
  UINT32 FlashMap = kUntouchedMap;
  EFI_STATUS Verify = 0;
};

// Both operations on the same volume, under a guard-paged window.
Outcome Walk(const Bytes &Image, std::uint32_t Volume, std::uint64_t Length) {
  Harness H(Image);
  Outcome O;
  O.Find = FindFlashMapInFv(Volume, Length, &O.FileDataBase, &O.FileDataSize, &O.FlashMap);
  O.Verify = VerifyFvFileHeaders(Volume, Length);
  return O;
}

std::uint64_t WrittenBase(std::uint32_t Low) { return (kUntouchedBase & 0xFFFFFFFF00000000ULL) | Low; }

FfsFile With(FfsFile F, void (*Change)(FfsFile &)) {
  Change(F);
  return F;
}

TEST(FvWalk, WalkOutcomes) {
  enum MapExpect { Untouched, None, Table };
  struct Case {
    const char *What;
    bool Polarity;
    std::vector<FfsFile> Files;
    EFI_STATUS Find;
    MapExpect Map;
    int DataFrom;  // the file whose data the out-values describe; -1: not written
    EFI_STATUS Verify;
  };
  const Case Cases[] = {
      {"empty volume, polarity 1", true, {}, EFI_NOT_FOUND, None, -1, EFI_SUCCESS},
      {"empty volume, polarity 0", false, {}, EFI_NOT_FOUND, None, -1, EFI_SUCCESS},
      {"other files only, then free space", true, {OtherFile(), OtherFile(3)}, EFI_NOT_FOUND, None, -1, EFI_SUCCESS},
      {"flash-map file after others",
       true,
       {OtherFile(), OtherFile(1), MapFile(3)},
       EFI_SUCCESS,
       Table,
       2,
       EFI_SUCCESS},
      {"flash-map file, polarity 0", false, {OtherFile(), MapFile(5)}, EFI_SUCCESS, Table, 1, EFI_SUCCESS},
      {"state 0xFB is data-valid",
       true,
       {With(MapFile(), [](FfsFile &F) { F.RawState = 0xFB; })},
       EFI_SUCCESS,
       Table,
       0,
       EFI_SUCCESS},
      {"state 0xF8 is data-valid: the highest bit decides",
       true,
       {With(MapFile(), [](FfsFile &F) { F.RawState = 0xF8; })},
       EFI_SUCCESS,
       Table,
       0,
       EFI_SUCCESS},
      {"marked for update is searched",
       true,
       {With(MapFile(), [](FfsFile &F) { F.State = 0x0F; })},
       EFI_SUCCESS,
       Table,
       0,
       EFI_SUCCESS},
      {"deleted file with a bad header checksum is skipped",
       true,
       {With(OtherFile(), [](FfsFile &F) { F.State = 0x17, F.BadHeaderChecksum = true; }), MapFile()},
       EFI_SUCCESS,
       Table,
       1,
       EFI_SUCCESS},
      {"deleted flash-map file is stepped over",
       true,
       {With(MapFile(), [](FfsFile &F) { F.State = EFI_FILE_DELETED | EFI_FILE_DATA_VALID; }), MapFile(9)},
       EFI_SUCCESS,
       Table,
       1,
       EFI_SUCCESS},
      {"header-invalid file is stepped over by 24",
       true,
       {With(OtherFile(0), [](FfsFile &F) { F.RawState = 0xDF; }), MapFile()},
       EFI_SUCCESS,
       Table,
       1,
       EFI_SUCCESS},
      {"bad file checksum is not tested",
       true,
       {With(OtherFile(), [](FfsFile &F) { F.Attributes = FFS_ATTRIB_CHECKSUM, F.BadFileChecksum = true; }), MapFile()},
       EFI_SUCCESS,
       Table,
       1,
       EFI_SUCCESS},
      {"state 0x02 before the flash-map file",
       true,
       {With(OtherFile(), [](FfsFile &F) { F.State = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID; }),
        MapFile()},
       EFI_VOLUME_CORRUPTED,
       Untouched,
       -1,
       EFI_VOLUME_CORRUPTED},
      {"state 0x02 on the flash-map file, polarity 0",
       false,
       {With(MapFile(), [](FfsFile &F) { F.State = EFI_FILE_HEADER_VALID; })},
       EFI_VOLUME_CORRUPTED,
       Untouched,
       -1,
       EFI_VOLUME_CORRUPTED},
      {"bad header checksum, data-valid",
       true,
       {With(OtherFile(), [](FfsFile &F) { F.BadHeaderChecksum = true; }), MapFile()},
       EFI_VOLUME_CORRUPTED,
       Untouched,
       -1,
       EFI_VOLUME_CORRUPTED},
      {"bad header checksum on the flash-map file, marked for update",
       true,
       {With(MapFile(), [](FfsFile &F) { F.State = 0x0C, F.BadHeaderChecksum = true; })},
       EFI_VOLUME_CORRUPTED,
       Untouched,
       -1,
       EFI_VOLUME_CORRUPTED},
      {"flash-map file without a table ends the search in this volume",
       true,
       {MapFile(16, false), MapFile()},
       EFI_NOT_FOUND,
       None,
       0,
       EFI_SUCCESS},
      {"damage after the flash-map file: only the check walks on",
       true,
       {MapFile(), With(OtherFile(), [](FfsFile &F) { F.BadHeaderChecksum = true; })},
       EFI_SUCCESS,
       Table,
       0,
       EFI_VOLUME_CORRUPTED},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Image I(kImageSize);
    Volume V{.Base = kVolume, .Length = 0x10000, .ErasePolarity = C.Polarity};
    V.Files = C.Files;
    VolumeLayout L = I.AddVolume(V);
    Outcome O = Walk(I.Build(), kVolume, L.Length);

    EXPECT_EQ(StatusHex(O.Find), StatusHex(C.Find));
    EXPECT_EQ(StatusHex(O.Verify), StatusHex(C.Verify));
    switch (C.Map) {
      case Untouched:
        EXPECT_EQ(O.FlashMap, kUntouchedMap);
        break;
      case None:
        EXPECT_EQ(O.FlashMap, FLASH_MAP_NONE);
        break;
      case Table:
        EXPECT_EQ(O.FlashMap,
                  L.Files.at(C.DataFrom).DataAddress + C.Files.at(C.DataFrom).Sections[0].Data.size() - kTable.size());
        break;
    }
    if (C.DataFrom < 0) {
      EXPECT_EQ(O.FileDataBase, kUntouchedBase);
      EXPECT_EQ(O.FileDataSize, kUntouchedSize);
    } else {
      const FileLayout &F = L.Files.at(C.DataFrom);
      EXPECT_EQ(O.FileDataBase, WrittenBase(F.DataAddress)) << "only the low half is written";
      EXPECT_EQ(O.FileDataSize, F.Size - 24);
    }
  }
}

TEST(FvWalk, OtherStatesAreCorruptionInBothOperations) {
  for (std::uint8_t State : {0x00, 0x01, 0x02, 0x03, 0x40, 0x80, 0x47}) {
    for (bool Polarity : {true, false}) {
      SCOPED_TRACE(testing::Message() << "state " << int(State) << " polarity " << Polarity);
      Image I(kImageSize);
      Volume V{.Base = kVolume, .Length = 0x10000, .ErasePolarity = Polarity};
      V.Files = {With(MapFile(), [](FfsFile &) {})};
      V.Files[0].State = State;
      I.AddVolume(V);
      Outcome O = Walk(I.Build(), kVolume, 0x10000);
      EXPECT_EQ(StatusHex(O.Find), StatusHex(EFI_VOLUME_CORRUPTED));
      EXPECT_EQ(StatusHex(O.Verify), StatusHex(EFI_VOLUME_CORRUPTED));
      EXPECT_EQ(O.FlashMap, kUntouchedMap);
      EXPECT_EQ(O.FileDataBase, kUntouchedBase);
      EXPECT_EQ(O.FileDataSize, kUntouchedSize);
    }
  }
}

// A header-invalid file is passed by 24 bytes, not by its size: the walk then
// reads its body as the next header. Here that body is a flash-map file, and
// the outer file, named like one, is not searched.
TEST(FvWalk, HeaderInvalidFileIsPassedByTwentyFourBytes) {
  FfsFile Inner = MapFile(6);
  FfsFile Outer;
  Outer.Name = gFlashMapFileGuid;
  Outer.RawState = 0xDF;
  Outer.Body = FileBytes(Inner);
  Image I(kImageSize);
  Volume V{.Base = kVolume, .Length = 0x10000};
  V.Files = {Outer};
  VolumeLayout L = I.AddVolume(V);
  const std::uint32_t InnerFile = L.Files[0].Address + 24;

  Outcome O = Walk(I.Build(), kVolume, L.Length);
  EXPECT_EQ(StatusHex(O.Find), StatusHex(EFI_SUCCESS));
  EXPECT_EQ(O.FlashMap, InnerFile + 24 + 4 + 6);
  EXPECT_EQ(O.FileDataBase, WrittenBase(InnerFile + 28));
  EXPECT_EQ(O.FileDataSize, Outer.Body->size() - 24);
}

TEST(FvWalk, FlashMapFileData) {
  struct Case {
    const char *What;
    bool LargeFile;
    bool ExtendedSection;
    std::uint32_t Base;  // from the file's start
  } Cases[] = {
      {"normal file, 4-byte section header", false, false, 28},
      {"normal file, 8-byte section header", false, true, 32},
      {"large file, 4-byte section header", true, false, 32},
      {"large file, 8-byte section header", true, true, 36},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    FfsFile F;
    F.Name = gFlashMapFileGuid;
    F.LargeFile = C.LargeFile;
    Bytes Data = kTable;
    Data.resize(C.LargeFile ? 100 - 28 - 8 : 100 - 24 - 4 - (C.ExtendedSection ? 4 : 0), 0);
    F.Sections = {{EFI_SECTION_RAW, Data, C.ExtendedSection}};
    if (C.LargeFile) F.SizeOverride = 100;  // the 24-bit Size bounds the walk and the scan
    Image I(kImageSize);
    Volume V{.Base = kVolume, .Length = 0x10000};
    V.Files = {F};
    VolumeLayout L = I.AddVolume(V);
    const FileLayout &FL = L.Files[0];
    Outcome O = Walk(I.Build(), kVolume, L.Length);

    EXPECT_EQ(StatusHex(O.Find), StatusHex(EFI_SUCCESS));
    EXPECT_EQ(O.FileDataBase, WrittenBase(FL.Address + C.Base));
    EXPECT_EQ(FL.DataAddress, FL.Address + C.Base) << "the builder agrees";
    EXPECT_EQ(O.FileDataSize, C.LargeFile ? FL.Size - 28 : 76u);
    EXPECT_EQ(O.FlashMap, FL.DataAddress);
  }
}

TEST(FvWalk, LargeFileDataSizeComesFromExtendedSizeButTheScanFromSize) {
  for (std::uint32_t TableAt : {32u, 40u, 57u, 400u}) {  // from the file's start
    SCOPED_TRACE(TableAt);
    FfsFile F;
    F.Name = gFlashMapFileGuid;
    F.LargeFile = true;
    F.SizeOverride = 0x40;  // scan extent 64 bytes; the file really holds 0x400
    Bytes Data(0x400 - 28 - 4, 0);
    std::copy(kTable.begin(), kTable.end(), Data.begin() + (TableAt - 32));
    F.Sections = {{EFI_SECTION_RAW, Data}};
    Image I(kImageSize);
    Volume V{.Base = kVolume, .Length = 0x10000};
    V.Files = {F};
    const FileLayout FL = I.AddVolume(V).Files[0];
    Outcome O = Walk(I.Build(), kVolume, 0x10000);

    EXPECT_EQ(O.FileDataSize, 0x400u - 28);
    EXPECT_EQ(O.FileDataBase, WrittenBase(FL.Address + 32));
    if (TableAt < 0x40) {
      EXPECT_EQ(StatusHex(O.Find), StatusHex(EFI_SUCCESS));
      EXPECT_EQ(O.FlashMap, FL.Address + TableAt);
    } else {
      EXPECT_EQ(StatusHex(O.Find), StatusHex(EFI_NOT_FOUND));
      EXPECT_EQ(O.FlashMap, FLASH_MAP_NONE);
    }
  }
}

// Size 100 occupies 104 bytes: the scan starts a table at any of them, even
// where its bytes run past the file, and at none after.
TEST(FvWalk, TableScanCoversTheOccupiedExtentWithOverhang) {
  struct Case {
    std::uint32_t At;  // from the file's start
    bool Found;
  } Cases[] = {{31, true}, {90, true}, {95, true}, {103, true}, {104, false}, {111, false}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.At);
    FfsFile F;
    F.Name = gFlashMapFileGuid;
    F.Sections = {{EFI_SECTION_RAW, Bytes(72, 0)}};
    Image I(kImageSize);
    Volume V{.Base = kVolume, .Length = 0x10000};
    V.Files = {F};
    const FileLayout FL = I.AddVolume(V).Files[0];
    ASSERT_EQ(FL.Size, 100u);
    I.Patch(FL.Address + C.At, kTable);
    Outcome O = Walk(I.Build(), kVolume, 0x10000);
    EXPECT_EQ(StatusHex(O.Find), StatusHex(C.Found ? EFI_SUCCESS : EFI_NOT_FOUND));
    EXPECT_EQ(O.FlashMap, C.Found ? FL.Address + C.At : FLASH_MAP_NONE);
    EXPECT_EQ(O.FileDataSize, 76u);
  }
}

// A table may start inside the file header: here at the odd offset 25, in a
// large file's ExtendedSize.
TEST(FvWalk, TableStartingInsideTheHeaderIsFound) {
  FfsFile F;
  F.Name = gFlashMapFileGuid;
  F.LargeFile = true;
  F.SizeOverride = 0x30;
  std::uint32_t Extended;
  const std::uint8_t Head[4] = {0x00, '_', 'F', 'L'};
  std::memcpy(&Extended, Head, 4);
  F.ExtendedSizeOverride = Extended;
  Bytes Body(kTable.begin() + 3, kTable.end());
  F.Body = Body;
  Image I(kImageSize);
  Volume V{.Base = kVolume, .Length = 0x10000};
  V.Files = {F};
  const FileLayout FL = I.AddVolume(V).Files[0];
  Outcome O = Walk(I.Build(), kVolume, 0x10000);
  EXPECT_EQ(StatusHex(O.Find), StatusHex(EFI_SUCCESS));
  EXPECT_EQ(O.FlashMap, FL.Address + 25);
  EXPECT_EQ(O.FileDataSize, Extended - 28);
}

TEST(FvWalk, FirstFileWithAndWithoutExtensionHeader) {
  struct Case {
    const char *What;
    bool Ext;
    std::uint32_t ExtSize;
    std::uint16_t HeaderLength;
    std::uint32_t FirstFile;  // from the volume's start
    std::uint32_t Base = kVolume;
    bool InPadFile = false;  // the extension header in a pad file at HeaderLength, else right there
  } Cases[] = {
      {"no extension header, 0x48", false, 20, 0x48, 0x48},
      {"no extension header, unaligned 0x4C", false, 20, 0x4C, 0x4C},
      {"no extension header, unaligned 0x5A", false, 20, 0x5A, 0x5A},
      {"extension header of 20", true, 20, 0x48, 0x60},
      {"extension header of 21", true, 21, 0x48, 0x60},
      {"extension header of 24", true, 24, 0x48, 0x60},
      {"extension header of 25", true, 25, 0x48, 0x68},
      {"extension header after an unaligned header", true, 20, 0x4A, 0x60},
      // The address is aligned, not the offset: 0xFFF00004 + 0x48 + 20 is
      // 0xFFF00060 already, 0x5C bytes into the volume.
      {"extension header in a volume at an unaligned base", true, 20, 0x48, 0x5C, kVolume + 4},
      {"extension header of 21 in a volume at an unaligned base", true, 21, 0x48, 0x64, kVolume + 4},
      // After the pad file's header: 0x48 + 24 + 20 is 0x74, aligned to 0x78,
      // where the pad file's occupied size ends too.
      {"extension header of 20 in a pad file", true, 20, 0x48, 0x78, kVolume, true},
      {"extension header of 25 in a pad file", true, 25, 0x48, 0x80, kVolume, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Image I(kImageSize);
    Volume V{.Base = C.Base,
             .Length = 0x10000,
             .ExtHeader = C.Ext,
             .ExtHeaderSize = C.ExtSize,
             .HeaderLength = C.HeaderLength};
    if (C.Ext && !C.InPadFile) V.ExtHeaderOffset = C.HeaderLength;
    V.Files = {MapFile()};
    V.Files[0].Offset = C.FirstFile;
    VolumeLayout L = I.AddVolume(V);
    EXPECT_EQ(L.FirstFile, C.Base + C.FirstFile) << "the builder agrees";
    Outcome O = Walk(I.Build(), C.Base, L.Length);
    EXPECT_EQ(StatusHex(O.Find), StatusHex(EFI_SUCCESS));
    EXPECT_EQ(O.FileDataBase, WrittenBase(C.Base + C.FirstFile + 28));
  }
}

// From an unaligned first file (a HeaderLength that is no multiple of 8, or an
// extension header in a volume at an unaligned base) each next file lies the
// previous one's occupied size further on, where the builder puts it too.
TEST(FvWalk, FilesAfterAnUnalignedFirstFileAreFound) {
  struct Case {
    const char *What;
    std::uint32_t Base;
    std::uint16_t HeaderLength;
    bool Ext;
  } Cases[] = {
      {"HeaderLength 0x4C", kVolume, 0x4C, false},
      {"HeaderLength 0x5A", kVolume, 0x5A, false},
      {"extension header at an unaligned base", kVolume + 4, 0x48, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Image I(kImageSize);
    Volume V{.Base = C.Base, .Length = 0x10000, .ExtHeader = C.Ext, .HeaderLength = C.HeaderLength};
    if (C.Ext) V.ExtHeaderOffset = C.HeaderLength;  // right after the header: no pad file fits an unaligned base
    V.Files = {OtherFile(), OtherFile(3), MapFile(5)};
    VolumeLayout L = I.AddVolume(V);
    ASSERT_NE(L.Files[0].Offset % 8, 0u);
    EXPECT_EQ(L.Files[1].Offset, L.Files[0].Offset + L.Files[0].OccupiedSize);
    EXPECT_EQ(L.Files[2].Offset, L.Files[1].Offset + L.Files[1].OccupiedSize);
    Outcome O = Walk(I.Build(), C.Base, L.Length);
    EXPECT_EQ(StatusHex(O.Find), StatusHex(EFI_SUCCESS));
    EXPECT_EQ(O.FlashMap, L.Files[2].DataAddress + 5);
    EXPECT_EQ(O.FileDataBase, WrittenBase(L.Files[2].DataAddress));
    EXPECT_EQ(StatusHex(O.Verify), StatusHex(EFI_SUCCESS));
  }
}

// The free-space test covers all 24 header bytes: a header whose first 23
// bytes are erased and whose State marks it header-invalid is a file, passed
// by 24 bytes to the flash-map file behind it.
TEST(FvWalk, FreeSpaceTestCoversTheWholeHeader) {
  for (bool Polarity : {true, false}) {
    SCOPED_TRACE(Polarity);
    Image I(kImageSize);
    Volume V{.Base = kVolume, .Length = 0x10000, .ErasePolarity = Polarity};
    V.Files = {OtherFile(0), MapFile()};
    VolumeLayout L = I.AddVolume(V);
    ASSERT_EQ(L.Files[1].Address, L.Files[0].Address + 24);
    Bytes Header(23, Polarity ? 0xFF : 0x00);
    Header.push_back(Polarity ? 0xDF : EFI_FILE_HEADER_INVALID);
    I.Patch(L.Files[0].Address, Header);
    Outcome O = Walk(I.Build(), kVolume, L.Length);
    EXPECT_EQ(StatusHex(O.Find), StatusHex(EFI_SUCCESS));
    EXPECT_EQ(O.FlashMap, L.Files[1].DataAddress);
    EXPECT_EQ(StatusHex(O.Verify), StatusHex(EFI_SUCCESS));
  }
}

// The walk stops one header short of the end: a header that would end exactly
// at VolumeLength is not visited.
TEST(FvWalk, HeaderEndingAtTheVolumesEndIsNotVisited) {
  struct Case {
    std::uint64_t Length;
    EFI_STATUS Find;
    EFI_STATUS Verify;
  } Cases[] = {
      {0x48 + 24, EFI_NOT_FOUND, EFI_SUCCESS},
      {0x48 + 25, EFI_VOLUME_CORRUPTED, EFI_VOLUME_CORRUPTED},
      {0x48, EFI_NOT_FOUND, EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Length);
    Image I(kImageSize);
    Volume V{.Base = kVolume, .Length = 0x10000};
    V.Files = {With(MapFile(), [](FfsFile &F) { F.State = EFI_FILE_HEADER_VALID; })};
    I.AddVolume(V);
    Outcome O = Walk(I.Build(), kVolume, C.Length);
    EXPECT_EQ(StatusHex(O.Find), StatusHex(C.Find));
    EXPECT_EQ(StatusHex(O.Verify), StatusHex(C.Verify));
    EXPECT_EQ(O.FlashMap, kUntouchedMap) << "not written at the limit, nor on corruption";
  }
}

// The free-space test takes min(low 32 bits of VolumeLength - offset, 24)
// bytes: with a length just above 4 GiB, only the first few bytes count.
TEST(FvWalk, FreeSpaceTestUsesTheLowHalfOfTheLength) {
  FfsFile Erasedish = OtherFile();
  Erasedish.Name = {0xFFFFFFFF, 0xFFFF, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};  // starts with six 0xFF bytes
  struct Case {
    std::uint64_t Length;
    EFI_STATUS Find;
    std::uint32_t Map;
  };
  Image I(kImageSize);
  Volume V{.Base = kVolume, .Length = 0x10000};
  V.Files = {Erasedish, MapFile()};
  VolumeLayout L = I.AddVolume(V);
  const std::uint32_t TableAddress = L.Files[1].DataAddress;
  const Bytes Built = I.Build();
  const Case Cases[] = {
      {0x10000, EFI_SUCCESS, TableAddress},
      {k4GiB + 0x48 + 6, EFI_NOT_FOUND, FLASH_MAP_NONE},  // six bytes tested, all erased
      {k4GiB + 0x48 + 7, EFI_SUCCESS, TableAddress},      // the seventh is not
      {k4GiB + 0x48, EFI_NOT_FOUND, FLASH_MAP_NONE},      // no byte tested: free space
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Length);
    Outcome O = Walk(Built, kVolume, C.Length);
    EXPECT_EQ(StatusHex(O.Find), StatusHex(C.Find));
    EXPECT_EQ(O.FlashMap, C.Map);
    EXPECT_EQ(StatusHex(O.Verify), StatusHex(EFI_SUCCESS));
  }
}

// A 24-bit Size of 0 would never advance the walk. The flash-map file meets its
// name test first: its data are recorded (a large file's from its extended
// size), its table scan covers nothing, and the search ends in this volume as
// for a flash-map file without a table. Any other file of Size 0 ends the walk
// as corrupted; the check walks without a name test, so for it every such file
// is corruption.
TEST(FvWalk, ZeroSizeEndsTheWalk) {
  struct Case {
    const char *What;
    FfsFile File;
    EFI_STATUS Find;
    EFI_STATUS Verify;
    std::optional<std::uint32_t> DataSize;  // of the first file, when its data are recorded
  };
  auto ZeroSized = [](FfsFile F, std::uint8_t State) {
    F.SizeOverride = 0;
    F.State = State;
    return F;
  };
  const Case Cases[] = {
      {"data-valid file", ZeroSized(OtherFile(0), EFI_FILE_DATA_VALID), EFI_VOLUME_CORRUPTED, EFI_VOLUME_CORRUPTED, {}},
      {"deleted file", ZeroSized(OtherFile(0), EFI_FILE_DELETED), EFI_VOLUME_CORRUPTED, EFI_VOLUME_CORRUPTED, {}},
      {"flash-map file: data of size 0, no table", ZeroSized(MapFile(), EFI_FILE_DATA_VALID), EFI_NOT_FOUND,
       EFI_VOLUME_CORRUPTED, 0},
      {"large flash-map file with PI's zero Size: data from the extended size, no table",
       With(MapFile(), [](FfsFile &F) { F.LargeFile = true; }), EFI_NOT_FOUND, EFI_VOLUME_CORRUPTED, ~0u},
      // A header-invalid file advances by 24 whatever its Size.
      {"header-invalid file", ZeroSized(OtherFile(0), EFI_FILE_HEADER_INVALID), EFI_SUCCESS, EFI_SUCCESS, {}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Image I(kImageSize);
    Volume V{.Base = kVolume, .Length = 0x10000};
    V.Files = {C.File, MapFile()};
    VolumeLayout L = I.AddVolume(V);
    Outcome O = Walk(I.Build(), kVolume, L.Length);
    EXPECT_EQ(StatusHex(O.Find), StatusHex(C.Find));
    EXPECT_EQ(StatusHex(O.Verify), StatusHex(C.Verify));
    if (C.Find == EFI_VOLUME_CORRUPTED) {
      EXPECT_EQ(O.FlashMap, kUntouchedMap);
      EXPECT_EQ(O.FileDataBase, kUntouchedBase);
      EXPECT_EQ(O.FileDataSize, kUntouchedSize);
    } else if (C.DataSize) {
      // The first file's data, though the second holds a table.
      const FileLayout &F = L.Files[0];
      EXPECT_EQ(O.FlashMap, FLASH_MAP_NONE);
      EXPECT_EQ(O.FileDataBase, WrittenBase(F.DataAddress));
      EXPECT_EQ(O.FileDataSize, *C.DataSize == ~0u ? F.Size - F.HeaderSize : *C.DataSize);
    } else {
      EXPECT_EQ(O.FlashMap, L.Files[1].DataAddress);
    }
  }
}

// The data size of a file whose size is below its own header is 0, not a
// wrapped 4 GiB less a few bytes.
TEST(FvWalk, FlashMapFileSmallerThanItsHeaderHasNoData) {
  struct Case {
    const char *What;
    bool Large;
    std::uint32_t Size;
    std::optional<std::uint32_t> Extended;
  } Cases[] = {
      {"Size 20", false, 20, {}},
      {"Size 1", false, 1, {}},
      {"Size 24", false, 24, {}},
      {"large, ExtendedSize 10", true, 0x20, 10},
      {"large, ExtendedSize 28", true, 0x20, 28},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    FfsFile F;
    F.Name = gFlashMapFileGuid;
    F.LargeFile = C.Large;
    F.SizeOverride = C.Size;
    F.ExtendedSizeOverride = C.Extended;
    F.Body = Bytes(8, 0);
    Image I(kImageSize);
    Volume V{.Base = kVolume, .Length = 0x10000};
    V.Files = {F};
    I.AddVolume(V);
    Outcome O = Walk(I.Build(), kVolume, 0x10000);
    EXPECT_EQ(StatusHex(O.Find), StatusHex(EFI_NOT_FOUND));
    EXPECT_EQ(O.FileDataSize, 0u);
    EXPECT_NE(O.FileDataBase, kUntouchedBase);
    EXPECT_EQ(O.FlashMap, FLASH_MAP_NONE);
  }
}

// A length that runs past 4 GiB is cut at the window's top, where the same
// rule holds: a header that would end exactly at 4 GiB is not visited.
TEST(FvWalk, VolumeRunningPastFourGiBIsWalkedToTheWindowsTop) {
  struct Case {
    std::uint32_t NextHeader;  // offset of the last header, from the volume's start
    EFI_STATUS Verify;
  } Cases[] = {{0x10000 - 32, EFI_VOLUME_CORRUPTED},
               {0x10000 - 24, EFI_SUCCESS},
               {0x10000 - 16, EFI_SUCCESS},
               {0x10000 - 8, EFI_SUCCESS}};
  for (const Case &C : Cases) {
    for (UINT64 Length : {k4GiB, ~0ULL, 0x20000ULL}) {
      SCOPED_TRACE(testing::Message() << C.NextHeader << " length " << Length);
      Image I(kImageSize);
      Volume V{.Base = 0xFFFF0000, .Length = 0x20000, .AllowPastWindow = true};
      // A deleted file fills the volume up to NextHeader, where a damaged
      // header (all zero: state 0 under polarity 1) begins.
      V.Files = {With(OtherFile(C.NextHeader - 0x48 - 24), [](FfsFile &F) { F.State = EFI_FILE_DELETED; })};
      VolumeLayout L = I.AddVolume(V);
      ASSERT_EQ(L.Files[0].Address + L.Files[0].OccupiedSize, 0xFFFF0000u + C.NextHeader);
      I.Patch(0xFFFF0000 + C.NextHeader, Bytes(0x10000 - C.NextHeader, 0x00));
      Outcome O = Walk(I.Build(), 0xFFFF0000, Length);
      EXPECT_EQ(StatusHex(O.Verify), StatusHex(C.Verify));
      EXPECT_EQ(StatusHex(O.Find), StatusHex(C.Verify == EFI_SUCCESS ? EFI_NOT_FOUND : EFI_VOLUME_CORRUPTED));
      EXPECT_EQ(O.FlashMap, kUntouchedMap);
    }
  }
}

// A flash-map file that ends at 4 GiB: the last ten bytes are still compared,
// and the scan never reads past the top for the bytes that would overhang.
TEST(FvWalk, TableScanStopsAtTheWindowsTop) {
  struct Case {
    std::uint32_t FromTop;  // where the signature bytes begin, below 4 GiB
    std::uint32_t Length;   // signature bytes written
    bool Found;
  } Cases[] = {{10, 10, true}, {22, 22, true}, {9, 9, false}, {1, 1, false}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.FromTop);
    FfsFile F;
    F.Name = gFlashMapFileGuid;
    F.Sections = {{EFI_SECTION_RAW, Bytes(0x1000 - 0x48 - 24 - 4, 0)}};
    Image I(kImageSize);
    Volume V{.Base = 0xFFFFF000, .Length = 0x1000};
    V.Files = {F};
    const FileLayout FL = I.AddVolume(V).Files[0];
    ASSERT_EQ(UINT64{FL.Address} + FL.OccupiedSize, k4GiB);
    const std::uint32_t At = static_cast<std::uint32_t>(k4GiB - C.FromTop);
    Bytes Signature(kTable.begin(), kTable.begin() + C.Length);
    I.Patch(At, Signature);
    Outcome O = Walk(I.Build(), 0xFFFFF000, 0x1000);
    EXPECT_EQ(StatusHex(O.Find), StatusHex(C.Found ? EFI_SUCCESS : EFI_NOT_FOUND));
    EXPECT_EQ(O.FlashMap, C.Found ? At : FLASH_MAP_NONE);
  }
}

// The scan follows the file's own Size, not the volume: a table past the
// volume's end is still found, and a Size that runs past 4 GiB is scanned up
// to the window's top only.
TEST(FvWalk, FlashMapFileRunningPastTheVolumeOrTheWindow) {
  struct Case {
    const char *What;
    std::uint32_t Volume;
    std::uint32_t Size;     // 24-bit Size as written
    std::uint32_t TableAt;  // from the file's start; 0: no table
  } Cases[] = {
      {"table past the volume's end", 0xFFF00000, 0x2000, 0x1800},
      {"Size past 4 GiB, table inside", 0xFFFFF000, 0xFFFFF0, 0x400},
      {"Size past 4 GiB, table in the last bytes", 0xFFFFF000, 0xFFFFF0, 0x1000 - 0x48 - 10},
      {"Size past 4 GiB, no table", 0xFFFFF000, 0xFFFFF0, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    FfsFile F;
    F.Name = gFlashMapFileGuid;
    F.Sections = {{EFI_SECTION_RAW, Bytes(0x100, 0)}};
    F.SizeOverride = C.Size;
    Image I(kImageSize);
    Volume V{.Base = C.Volume, .Length = 0x1000};
    V.Files = {F};
    const FileLayout FL = I.AddVolume(V).Files[0];
    if (C.TableAt != 0) I.Patch(FL.Address + C.TableAt, Bytes(kTable.begin(), kTable.begin() + 10));
    Outcome O = Walk(I.Build(), C.Volume, 0x1000);
    EXPECT_EQ(StatusHex(O.Find), StatusHex(C.TableAt != 0 ? EFI_SUCCESS : EFI_NOT_FOUND));
    EXPECT_EQ(O.FlashMap, C.TableAt != 0 ? FL.Address + C.TableAt : FLASH_MAP_NONE);
    EXPECT_EQ(O.FileDataSize, C.Size - 24);
    EXPECT_EQ(StatusHex(O.Verify), StatusHex(EFI_SUCCESS)) << "the next file would lie past the volume's end";
  }
}

// A flash-map file whose header is the last thing in the window: its section
// header (or its ExtendedSize) lies past 4 GiB, so the file is damaged.
TEST(FvWalk, FlashMapFileWhoseDataLiesPastFourGiBIsCorrupted) {
  for (bool Large : {false, true}) {
    SCOPED_TRACE(Large);
    FfsFile F = MapFile();
    F.LargeFile = Large;
    if (Large) F.SizeOverride = 0x100;
    Bytes File = FileBytes(F);
    Image I(kImageSize);
    // The first file begins at HeaderLength: 25 bytes below 4 GiB.
    I.AddVolume({.Base = 0xFFFFF000, .Length = 0x1000, .HeaderLength = 0x1000 - 25});
    I.Patch(static_cast<std::uint32_t>(k4GiB - 25), Bytes(File.begin(), File.begin() + 25));
    Outcome O = Walk(I.Build(), 0xFFFFF000, 0x1000);
    EXPECT_EQ(StatusHex(O.Find), StatusHex(EFI_VOLUME_CORRUPTED));
    EXPECT_EQ(O.FileDataBase, kUntouchedBase);
    EXPECT_EQ(O.FileDataSize, kUntouchedSize);
    EXPECT_EQ(O.FlashMap, kUntouchedMap);
    EXPECT_EQ(StatusHex(O.Verify), StatusHex(EFI_SUCCESS)) << "its header itself is sound";
  }
}

TEST(FvWalk, VolumeHeaderOutsideTheWindowIsCorrupted) {
  struct Case {
    const char *What;
    std::uint32_t Volume;
    std::optional<std::uint16_t> ExtHeaderOffset;  // patched into a volume at 0xFFFFF000
  } Cases[] = {
      {"below the window", 0xFFEF0000, {}},
      {"Attributes straddling the window's base", 0xFFEFFFD2, {}},
      {"header past 4 GiB", 0xFFFFFFF0, {}},
      {"header ending past 4 GiB", 0xFFFFFFCC, {}},
      {"extension header past 4 GiB", 0xFFFFF000, 0xFFF0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Image I(kImageSize);
    I.AddVolume({.Base = 0xFFFFF000, .Length = 0x1000});
    if (C.ExtHeaderOffset) {
      I.Patch(0xFFFFF034,
              {static_cast<std::uint8_t>(*C.ExtHeaderOffset), static_cast<std::uint8_t>(*C.ExtHeaderOffset >> 8)});
    }
    Outcome O = Walk(I.Build(), C.Volume, 0x1000);
    EXPECT_EQ(StatusHex(O.Find), StatusHex(EFI_VOLUME_CORRUPTED));
    EXPECT_EQ(StatusHex(O.Verify), StatusHex(EFI_VOLUME_CORRUPTED));
    EXPECT_EQ(O.FlashMap, kUntouchedMap);
  }
}

// The first file must lie below 4 GiB and inside the length handed over: one
// past either is a damaged volume header, not an empty volume, so a main
// volume whose files are all damaged cannot pass by it. Inside the last 24
// bytes, or exactly at the end, it still visits no file.
TEST(FvWalk, FirstFilePastFourGiBOrTheLengthIsCorrupted) {
  struct Case {
    const char *What;
    std::uint32_t Base;
    std::optional<std::uint32_t> ExtHeaderSize;  // patched into an extension header at 0x48
    std::uint16_t HeaderLength;
    UINT64 Length;
    EFI_STATUS Verify;
  } Cases[] = {
      {"ExtHeaderSize 0xFFFFFFFF carries the first file past 4 GiB", kVolume, 0xFFFFFFFF, 0x48, 0x100000,
       EFI_VOLUME_CORRUPTED},
      {"ExtHeaderSize 0xFFFFFFF0 near the top", 0xFFFF0000, 0xFFFFFFF0, 0x48, 0x10000, EFI_VOLUME_CORRUPTED},
      {"the same volume with ExtHeaderSize 20 is walked", kVolume, 20, 0x48, 0x100000, EFI_VOLUME_CORRUPTED},
      {"ExtHeaderSize past the length, below 4 GiB", kVolume, 0x20000, 0x48, 0x10000, EFI_VOLUME_CORRUPTED},
      {"length 0 below the header", 0xFFFFF000, {}, 0x48, 0, EFI_VOLUME_CORRUPTED},
      {"length 23 below the header", 0xFFFFF000, {}, 0x48, 23, EFI_VOLUME_CORRUPTED},
      {"length one short of the header", 0xFFFFF000, {}, 0x48, 0x47, EFI_VOLUME_CORRUPTED},
      {"first file exactly at the length", 0xFFFFF000, {}, 0x48, 0x48, EFI_SUCCESS},
      {"first file in the last 24 bytes", 0xFFFFF000, {}, 0x48, 0x48 + 23, EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Image I(kImageSize);
    Volume V{
        .Base = C.Base, .Length = 0x1000, .ExtHeader = C.ExtHeaderSize.has_value(), .HeaderLength = C.HeaderLength};
    // Every file header the walk could meet is damaged.
    V.Files = {With(OtherFile(), [](FfsFile &F) { F.State = EFI_FILE_HEADER_VALID; })};
    I.AddVolume(V);
    if (C.ExtHeaderSize) {
      const std::uint32_t S = *C.ExtHeaderSize;
      I.Patch(C.Base + 0x48 + 0x10, {static_cast<std::uint8_t>(S), static_cast<std::uint8_t>(S >> 8),
                                     static_cast<std::uint8_t>(S >> 16), static_cast<std::uint8_t>(S >> 24)});
    }
    Outcome O = Walk(I.Build(), C.Base, C.Length);
    EXPECT_EQ(StatusHex(O.Verify), StatusHex(C.Verify));
    EXPECT_EQ(StatusHex(O.Find), StatusHex(C.Verify == EFI_SUCCESS ? EFI_NOT_FOUND : EFI_VOLUME_CORRUPTED));
    EXPECT_EQ(O.FlashMap, kUntouchedMap) << "not written at the limit, nor on corruption";
    EXPECT_EQ(O.FileDataBase, kUntouchedBase);
  }
}

TEST(FvWalkHelpers, IsErasedBuffer) {
  const std::uint8_t Ones[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const std::uint8_t OnesButLast[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
  const std::uint8_t Zeros[5] = {};
  const std::uint8_t ZerosButFirst[5] = {0x01};
  struct Case {
    std::uint8_t Polarity;
    const std::uint8_t *Buffer;
    std::uint32_t Count;
    bool Erased;
  } Cases[] = {
      {1, Ones, 5, true},    {1, OnesButLast, 5, false},   {1, OnesButLast, 4, true}, {1, Zeros, 5, false},
      {0, Zeros, 5, true},   {0, ZerosButFirst, 5, false}, {0, Ones, 5, false},       {2, Zeros, 5, true},
      {1, nullptr, 0, true}, {0, nullptr, 0, true},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(IsErasedBuffer(C.Polarity, C.Buffer, C.Count), C.Erased ? TRUE : FALSE)
        << int(C.Polarity) << " count " << C.Count;
  }
}

TEST(FvWalkHelpers, HeaderChecksumLeavesOutStateAndFileChecksum) {
  FfsFile F = OtherFile();
  F.LargeFile = true;
  Bytes B = FileBytes(F);
  EFI_FFS_FILE_HEADER H;
  std::memcpy(&H, B.data(), sizeof(H));
  ASSERT_EQ(FfsHeaderChecksum(&H), 0);
  H.State = 0x12;
  H.FileChecksum = 0x34;
  EXPECT_EQ(FfsHeaderChecksum(&H), 0);
  H.Type = static_cast<std::uint8_t>(H.Type + 3);
  EXPECT_EQ(FfsHeaderChecksum(&H), 3);
  H.HeaderChecksum = static_cast<std::uint8_t>(H.HeaderChecksum - 3);
  EXPECT_EQ(FfsHeaderChecksum(&H), 0);
}

}  // namespace
