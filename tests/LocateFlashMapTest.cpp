// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FlashMap.h"
#include "guid/GuidText.h"
#include "image/ImageBuilder.h"
#include "startup/Startup.h"
#include "fixtures/AreaHobBytes.h"
#include "fixtures/FlashMapFiles.h"
#include "fixtures/Harness.h"

namespace {

using namespace portolan::image;
using portolan::host::FoundationConfig;
using portolan::host::Service;
using portolan::host::StatusHex;
using portolan::test::Harness;
using portolan::test::MapFile;
using portolan::test::OtherFile;

constexpr std::uint32_t k8MiB = 8u << 20;  // [0xFF800000, 4 GiB)
constexpr std::uint32_t kBootFv = 0xFFF00000;

const Bytes &kTable = portolan::test::OneEntryTable();

struct Found {
  EFI_STATUS Status = 0;
  UINT64 FileDataBase = 0;  // as PeimEntry starts them
  UINT32 FileDataSize = 0;
  UINT32 FlashMap = FLASH_MAP_NONE;
  unsigned VolumeCalls = 0;
};

Found Locate(const Bytes &Image, std::uint32_t BootFv, std::optional<EFI_STATUS> VolumeFault = {}) {
  Harness H(Image, FoundationConfig{.BootFv = BootFv});
  if (VolumeFault) H.Pei.InjectFault(Service::FfsFindNextVolume, 1, *VolumeFault);
  Found F;
  F.Status = LocateFlashMap(&F.FileDataBase, &F.FileDataSize, &F.FlashMap);
  F.VolumeCalls = H.Pei.CallCount(Service::FfsFindNextVolume);
  return F;
}

VolumeLayout AddVolume(Image &I, std::uint32_t Base, std::vector<FfsFile> Files, std::uint64_t Length = 0x10000) {
  Volume V{.Base = Base, .Length = Length};
  V.Files = std::move(Files);
  return I.AddVolume(V);
}

// The table address inside a MapFile(Lead) of that layout.
std::uint32_t TableIn(const VolumeLayout &L, std::size_t File = 0, std::size_t Lead = 0) {
  return L.Files.at(File).DataAddress + static_cast<std::uint32_t>(Lead);
}

TEST(LocateFlashMap, EachStageFindsTheTableOnAnEightMiBImage) {
  enum Stage { Fixed, BelowBoot, Raw };
  for (Stage S : {Fixed, BelowBoot, Raw}) {
    SCOPED_TRACE(S);
    Image I(k8MiB);
    AddVolume(I, kBootFv, {OtherFile()}, 0x100000);
    std::uint32_t Expected = 0;
    std::uint64_t Base = 0;
    std::uint32_t Size = 0;
    if (S == Fixed) {
      VolumeLayout L = AddVolume(I, FIXED_FLASH_MAP_VOLUME, {OtherFile(), MapFile(7)});
      Expected = TableIn(L, 1, 7);
      Base = L.Files[1].DataAddress;
      Size = L.Files[1].Size - 24;
    } else if (S == BelowBoot) {
      VolumeLayout L = AddVolume(I, 0xFFA00000, {MapFile()});
      Expected = TableIn(L);
      Base = L.Files[0].DataAddress;
      Size = L.Files[0].Size - 24;
    } else {
      Expected = kBootFv - 5 * RAW_SCAN_STEP;
      I.Place(Expected, kTable);
    }
    Found F = Locate(I.Build(), kBootFv);
    EXPECT_EQ(StatusHex(F.Status), StatusHex(EFI_SUCCESS));
    EXPECT_EQ(F.FlashMap, Expected);
    EXPECT_EQ(F.FileDataBase, Base);
    EXPECT_EQ(F.FileDataSize, Size);
    EXPECT_EQ(F.VolumeCalls, S == Fixed ? 0u : 1u) << "the boot volume is asked for only after stage 1";
  }
}

// Stages 1 and 2 hand each volume its own FvLength, in all 64 bits. The first
// volume tried holds an other file and then the flash-map file, whose header
// starts at offset 0x88: an FvLength of 0xA0 leaves it one header short of the
// limit, 0xA1 reaches it, and so does 4 GiB + 0xA0. Otherwise the search goes
// on to a lower volume.
TEST(LocateFlashMap, EachVolumeIsWalkedWithinItsOwnFvLength) {
  struct Case {
    const char *What;
    std::uint32_t Volume;
    std::uint64_t FvLength;
    bool FoundThere;
  } Cases[] = {
      {"fixed volume, file beyond FvLength", FIXED_FLASH_MAP_VOLUME, 0xA0, false},
      {"fixed volume, file within FvLength", FIXED_FLASH_MAP_VOLUME, 0xA1, true},
      {"fixed volume, FvLength above 4 GiB", FIXED_FLASH_MAP_VOLUME, 0x1000000A0ULL, true},
      {"candidate, file beyond FvLength", kBootFv - VOLUME_SEARCH_STEP, 0xA0, false},
      {"candidate, file within FvLength", kBootFv - VOLUME_SEARCH_STEP, 0xA1, true},
      {"candidate, FvLength above 4 GiB", kBootFv - VOLUME_SEARCH_STEP, 0x1000000A0ULL, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Image I(k8MiB);
    Volume First{.Base = C.Volume, .Length = 0x10000, .FvLengthOverride = C.FvLength};
    First.Files = {OtherFile(), MapFile(1)};
    VolumeLayout There = I.AddVolume(First);
    ASSERT_EQ(There.Files[1].Offset, 0x88u);
    VolumeLayout Lower = AddVolume(I, 0xFF900000, {MapFile(2)});
    Found F = Locate(I.Build(), kBootFv);
    const VolumeLayout &Expected = C.FoundThere ? There : Lower;
    const std::size_t File = C.FoundThere ? 1 : 0;
    EXPECT_EQ(StatusHex(F.Status), StatusHex(EFI_SUCCESS));
    EXPECT_EQ(F.FlashMap, TableIn(Expected, File, C.FoundThere ? 1 : 2));
    EXPECT_EQ(F.FileDataBase, Expected.Files[File].DataAddress);
  }
}

TEST(LocateFlashMap, FixedVolumeWithoutSignatureIsSkippedSilently) {
  Image I(k8MiB);
  AddVolume(I, FIXED_FLASH_MAP_VOLUME, {MapFile()});
  I.Patch(FIXED_FLASH_MAP_VOLUME + 0x28, {'_', 'F', 'V', 'X'});
  Found F = Locate(I.Build(), kBootFv);
  // 0xFF9B0000 lies whole 64 KiB steps below the boot volume, so stage 2 looks
  // at it too, and skips it for the same reason.
  EXPECT_EQ(StatusHex(F.Status), StatusHex(EFI_NOT_FOUND));
  EXPECT_EQ(F.FileDataBase, 0u) << "no walk met the flash-map file";
  EXPECT_EQ(F.FileDataSize, 0u);
}

TEST(LocateFlashMap, FixedVolumeWithoutTheTableFallsThroughToStageTwo) {
  struct Case {
    const char *What;
    std::vector<FfsFile> Fixed;
  };
  FfsFile Damaged = OtherFile();
  Damaged.BadHeaderChecksum = true;
  const Case Cases[] = {
      {"no flash-map file", {OtherFile()}},
      {"damaged volume", {Damaged, MapFile()}},
      {"flash-map file without a table", {MapFile(32, false)}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Image I(k8MiB);
    AddVolume(I, FIXED_FLASH_MAP_VOLUME, C.Fixed);
    VolumeLayout Below = AddVolume(I, 0xFF900000, {MapFile(3)});
    Found F = Locate(I.Build(), kBootFv);
    EXPECT_EQ(StatusHex(F.Status), StatusHex(EFI_SUCCESS));
    EXPECT_EQ(F.FlashMap, TableIn(Below, 0, 3));
    EXPECT_EQ(F.FileDataBase, Below.Files[0].DataAddress);
    EXPECT_EQ(F.FileDataSize, Below.Files[0].Size - 24);
  }
}

// Stage 2 does not leave out 0xFF9B0000. Here no volume holds a table, the raw
// scan finds one, and the file data are those of the last walk that met a
// flash-map file: the second walk of 0xFF9B0000, after 0xFF9C0000's.
TEST(LocateFlashMap, StageTwoWalksTheFixedVolumeAgainAndTheLastWalkLeavesTheFileData) {
  Image I(k8MiB);
  const std::uint32_t BootFv = 0xFFA00000;
  AddVolume(I, BootFv, {OtherFile()});
  VolumeLayout Higher = AddVolume(I, 0xFF9C0000, {MapFile(100, false)});
  VolumeLayout Fixed = AddVolume(I, FIXED_FLASH_MAP_VOLUME, {OtherFile(), MapFile(20, false)});
  const std::uint32_t Raw = BootFv - 3 * RAW_SCAN_STEP;
  I.Place(Raw, kTable);
  ASSERT_NE(Higher.Files[0].Size, Fixed.Files[1].Size);

  Found F = Locate(I.Build(), BootFv);
  EXPECT_EQ(StatusHex(F.Status), StatusHex(EFI_SUCCESS));
  EXPECT_EQ(F.FlashMap, Raw);
  EXPECT_EQ(F.FileDataBase, Fixed.Files[1].DataAddress);
  EXPECT_EQ(F.FileDataSize, Fixed.Files[1].Size - 24);
}

// The boot volume is walked only when it is the fixed volume: stage 2 starts
// one step below it and the raw scan looks at its first bytes and lower.
TEST(LocateFlashMap, BootVolumeIsWalkedOnlyAtTheFixedAddress) {
  for (std::uint32_t BootFv : {kBootFv, FIXED_FLASH_MAP_VOLUME}) {
    SCOPED_TRACE(BootFv);
    Image I(k8MiB);
    VolumeLayout Boot = AddVolume(I, BootFv, {MapFile()});
    Found F = Locate(I.Build(), BootFv);
    if (BootFv == FIXED_FLASH_MAP_VOLUME) {
      EXPECT_EQ(StatusHex(F.Status), StatusHex(EFI_SUCCESS));
      EXPECT_EQ(F.FlashMap, TableIn(Boot));
    } else {
      EXPECT_EQ(StatusHex(F.Status), StatusHex(EFI_NOT_FOUND));
      EXPECT_EQ(F.FileDataBase, 0u);
    }
  }
}

TEST(LocateFlashMap, RawScanStartsAtTheBootVolumeAndStepsDownByOneKiB) {
  struct Case {
    const char *What;
    std::uint32_t BootFv;
    std::uint32_t Table;
    bool Found;
  } Cases[] = {
      {"at BootFv", kBootFv, kBootFv, true},
      {"one step below", kBootFv, kBootFv - 0x400, true},
      {"last step above the floor", kBootFv, FLASH_SEARCH_FLOOR + 0x400, true},
      {"at the floor", kBootFv, FLASH_SEARCH_FLOOR, false},
      {"above BootFv", kBootFv, kBootFv + 0x400, false},
      {"between steps", kBootFv, kBootFv - 0x200, false},
      {"one byte off a step", kBootFv, kBootFv - 0x401, false},
      {"stage 2 has no candidate: the scan still starts at BootFv", FLASH_SEARCH_FLOOR + 0x10000,
       FLASH_SEARCH_FLOOR + 0x10000, true},
      {"BootFv at the floor searches nothing", FLASH_SEARCH_FLOOR, FLASH_SEARCH_FLOOR, false},
      {"at the window's top", 0xFFFFFC00, 0xFFFFFC00, true},
      {"below a BootFv too close to 4 GiB for ten bytes", 0xFFFFFFF8, 0xFFFFFFF8 - 0x400, true},
      {"at a BootFv whose ten bytes end at 4 GiB", 0xFFFFFFF6, 0xFFFFFFF6, true},
      {"BootFv off a 1 KiB boundary: the lowest step keeps its offset", 0xFFF00123, FLASH_SEARCH_FLOOR + 0x123, true},
      {"BootFv one byte above the floor", FLASH_SEARCH_FLOOR + 1, FLASH_SEARCH_FLOOR + 1, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Image I(k8MiB);
    // The signature and its count, cut at 4 GiB: the scan compares the ten signature bytes only.
    const auto Head = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(12, 0x100000000ULL - C.Table));
    I.Place(C.Table, Bytes(kTable.begin(), kTable.begin() + Head));
    Found F = Locate(I.Build(), C.BootFv);
    EXPECT_EQ(StatusHex(F.Status), StatusHex(C.Found ? EFI_SUCCESS : EFI_NOT_FOUND));
    if (C.Found) {
      EXPECT_EQ(F.FlashMap, C.Table);
    }
    EXPECT_EQ(F.FileDataBase, 0u);
    EXPECT_EQ(F.FileDataSize, 0u);
  }
}

// Eight signature bytes right below 4 GiB: the ten-byte compare there must
// not read past the top (the guard page would fault).
TEST(LocateFlashMap, RawScanAtTheTopNeverReadsPastFourGiB) {
  Image I(k8MiB);
  I.Place(0xFFFFFFF8, Bytes(kTable.begin(), kTable.begin() + 8));
  Found F = Locate(I.Build(), 0xFFFFFFF8);
  EXPECT_EQ(StatusHex(F.Status), StatusHex(EFI_NOT_FOUND));
}

TEST(LocateFlashMap, RawScanComparesBothHalves) {
  Image I(k8MiB);
  I.Place(kBootFv, Bytes{'_', 'F', 'L', 'A', 'S', 'H', '_', 'M', 'A', 'X'});
  I.Place(kBootFv - 0x400, Bytes{'_', 'F', 'L', 'A', 'X', 'H', '_', 'M', 'A', 'P'});
  I.Place(kBootFv - 0x800, kTable);
  Found F = Locate(I.Build(), kBootFv);
  EXPECT_EQ(StatusHex(F.Status), StatusHex(EFI_SUCCESS));
  EXPECT_EQ(F.FlashMap, kBootFv - 0x800);
}

TEST(LocateFlashMap, StageTwoCandidatesLieStrictlyAboveTheFloor) {
  struct Case {
    const char *What;
    std::uint32_t BootFv;
    std::uint32_t Volume;
    bool Found;
  } Cases[] = {
      {"lowest candidate", kBootFv, FLASH_SEARCH_FLOOR + 0x10000, true},
      {"at the floor", kBootFv, FLASH_SEARCH_FLOOR, false},
      {"one step below BootFv", 0xFF820000, 0xFF810000, true},
      {"not a whole step below BootFv", 0xFFF08000, 0xFFE00000, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Image I(k8MiB);
    VolumeLayout L = AddVolume(I, C.Volume, {MapFile()});
    Found F = Locate(I.Build(), C.BootFv);
    EXPECT_EQ(StatusHex(F.Status), StatusHex(C.Found ? EFI_SUCCESS : EFI_NOT_FOUND));
    if (C.Found) {
      EXPECT_EQ(F.FlashMap, TableIn(L));
    }
  }
}

TEST(LocateFlashMap, DamagedOrTablelessCandidatesAreSteppedOver) {
  Image I(k8MiB);
  FfsFile Damaged = OtherFile();
  Damaged.State = EFI_FILE_HEADER_VALID;
  AddVolume(I, kBootFv - 0x10000, {Damaged});
  AddVolume(I, kBootFv - 0x20000, {MapFile(0, false)});
  AddVolume(I, kBootFv - 0x30000, {OtherFile()});
  VolumeLayout L = AddVolume(I, kBootFv - 0x50000, {MapFile()});
  Found F = Locate(I.Build(), kBootFv);
  EXPECT_EQ(StatusHex(F.Status), StatusHex(EFI_SUCCESS));
  EXPECT_EQ(F.FlashMap, TableIn(L));
}

// Without the boot volume's address there is nothing to search below it.
TEST(LocateFlashMap, NoBootVolumeMeansNoStageTwoOrThree) {
  struct Case {
    const char *What;
    std::uint32_t BootFv;
    std::optional<EFI_STATUS> Fault;
  } Cases[] = {
      {"FfsFindNextVolume fails", kBootFv, EFI_NOT_FOUND},
      {"handle 0", 0, {}},
      {"handle below the window", 0xFF000000, {}},
      {"handle below 64 KiB", 0x8000, {}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Image I(k8MiB);
    AddVolume(I, kBootFv - 0x10000, {MapFile()});
    // Where candidates counted down from a wrapped 0 - 64 KiB or 0x8000 - 64 KiB would land.
    AddVolume(I, 0xFFF70000, {MapFile()}, 0x8000);
    AddVolume(I, 0xFFF78000, {MapFile()}, 0x8000);
    I.Place(FLASH_SEARCH_FLOOR + 0x400, kTable);
    I.Place(0xFFFF0000, kTable);
    Found F = Locate(I.Build(), C.BootFv, C.Fault);
    EXPECT_EQ(StatusHex(F.Status), StatusHex(EFI_NOT_FOUND));
    EXPECT_EQ(F.FlashMap, FLASH_MAP_NONE);
    EXPECT_EQ(F.VolumeCalls, 1u);
  }
}

// An image smaller than 8 MiB puts 0xFF9B0000 and the lower candidates outside
// the window: they hold nothing, and nothing outside is read.
TEST(LocateFlashMap, SmallImageSearchesOnlyWhatIsMapped) {
  const std::uint32_t Size = 0x100000;  // [0xFFF00000, 4 GiB)
  struct Case {
    const char *What;
    std::optional<std::uint32_t> Volume;
    std::optional<std::uint32_t> Raw;
  } Cases[] = {
      {"nothing", {}, {}},
      {"lowest volume in the window", 0xFFF00000, {}},
      {"raw table at the window's base", {}, 0xFFF00000},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Image I(Size);
    std::uint32_t Expected = FLASH_MAP_NONE;
    if (C.Volume) Expected = TableIn(AddVolume(I, *C.Volume, {MapFile()}));
    if (C.Raw) {
      I.Place(*C.Raw, kTable);
      Expected = *C.Raw;
    }
    Found F = Locate(I.Build(), 0xFFF80000);
    EXPECT_EQ(StatusHex(F.Status), StatusHex(Expected == FLASH_MAP_NONE ? EFI_NOT_FOUND : EFI_SUCCESS));
    EXPECT_EQ(F.FlashMap, Expected);
  }
}

// The entry on an 8 MiB image publishes the table that each stage finds, and
// the file-data HOB from what the walks left: none when the raw scan finds the
// table and no walk met the flash-map file. Each table names an area of its
// own, so its flash map HOB shows which one was found.
TEST(PeimEntry, PublishesTheTableThatEachStageFinds) {
  enum Stage { Fixed, BelowBoot, Raw, RawAfterATablelessFile };
  for (Stage S : {Fixed, BelowBoot, Raw, RawAfterATablelessFile}) {
    SCOPED_TRACE(S);
    const std::uint32_t AreaBase = 0xFFC00000 + 0x10000 * static_cast<std::uint32_t>(S);
    const Bytes Table = FlashMapTable({{EFI_GUID{}, FLASH_MAP_KIND_HOB, 2, AreaBase, 0x8000}});
    FfsFile WithTable;
    WithTable.Name = gFlashMapFileGuid;
    WithTable.Sections = {{EFI_SECTION_RAW, Table}};
    Image I(k8MiB);
    AddVolume(I, kBootFv, {OtherFile()}, 0x100000);
    std::optional<FileLayout> MapFileMet;
    if (S == Fixed) {
      MapFileMet = AddVolume(I, FIXED_FLASH_MAP_VOLUME, {OtherFile(), WithTable}).Files[1];
    } else if (S == BelowBoot) {
      MapFileMet = AddVolume(I, 0xFFA00000, {WithTable}).Files[0];
    } else {
      if (S == RawAfterATablelessFile) MapFileMet = AddVolume(I, 0xFFA00000, {MapFile(24, false)}).Files[0];
      I.Place(kBootFv - 9 * RAW_SCAN_STEP, Table);
    }
    Harness H(I.Build(), FoundationConfig{.HobFill = 0x5C, .BootFv = kBootFv});

    EXPECT_EQ(StatusHex(H.RunEntry()), StatusHex(EFI_SUCCESS));
    std::vector<portolan::test::HobBytes> Expected = {
        portolan::test::FlashMapHob(2, AreaBase, 0x8000, portolan::test::kZeroGuid, portolan::test::kZeroGuid)};
    if (MapFileMet) {
      Expected.push_back(portolan::test::FileDataHob(MapFileMet->DataAddress, MapFileMet->Size - 24, 36, 0x5C));
    }
    portolan::test::ExpectHobs(portolan::test::GuidHobBytes(H.Pei), Expected);
    ASSERT_EQ(H.Pei.Ppis().size(), 1u);
    EXPECT_EQ(portolan::guid::FormatGuid(H.Pei.Ppis()[0].Guid), portolan::guid::FormatGuid(gFlashMapPpiGuid));
  }
}

TEST(PeimEntry, NoTableAnywhereReturnsNotFoundAndLeavesTheFoundationAsItWas) {
  Image I(k8MiB);
  AddVolume(I, FIXED_FLASH_MAP_VOLUME, {OtherFile(), MapFile(8, false)});
  AddVolume(I, kBootFv, {OtherFile()});
  Bytes Built = I.Build();
  Harness H(Built, FoundationConfig{.BootFv = kBootFv});
  const auto HobsBefore = H.Pei.Hobs().size();
  const auto HobBytesBefore = H.Pei.HobBytes();
  const EFI_BOOT_MODE ModeBefore = H.Pei.BootMode();

  EXPECT_EQ(StatusHex(H.RunEntry()), StatusHex(EFI_NOT_FOUND));
  EXPECT_EQ(H.Pei.Hobs().size(), HobsBefore);
  EXPECT_EQ(H.Pei.HobBytes(), HobBytesBefore);
  EXPECT_TRUE(H.Pei.Ppis().empty());
  EXPECT_EQ(H.Pei.BootMode(), ModeBefore);
  EXPECT_EQ(H.Pei.PoolBytes(), 0u);
  for (Service S : {Service::CreateHob, Service::InstallPpi, Service::SetBootMode, Service::AllocatePool}) {
    EXPECT_EQ(H.Pei.CallCount(S), 0u) << portolan::host::ServiceName(S);
  }
}

}  // namespace
