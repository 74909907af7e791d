// SPDX-License-Identifier: Apache-2.0
// portolan remove: one firmware file taken out of a volume, in flash or
// inside an LZMA section. Its room (with the pad files beside it) becomes one
// pad file, or free space when no file follows; every other file keeps its
// place and bytes; an apriori file that lists it lists it no more, and goes
// when it lists nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "Guid.h"
#include "PiFirmwareVolume.h"
#include "edit/EditError.h"
#include "edit/Insert.h"
#include "edit/Remove.h"
#include "edit/VolumeFiles.h"
#include "edit/VolumeTree.h"
#include "guid/GuidText.h"
#include "image/ImageBuilder.h"
#include "review/Review.h"
#include "fixtures/Command.h"
#include "fixtures/ScratchFiles.h"
#include "fixtures/UefiExtract.h"

namespace portolan {
namespace {

namespace fs = std::filesystem;
using image::Bytes;
using image::FfsFile;

constexpr std::uint32_t kVolume = 0xFFFF0000;
const char *const kOvmf = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd";
const char *const kPeiFv = "6938079b-b503-4e3d-9d24-b28337a25806";

EFI_GUID Name(std::uint8_t Index) {
  return {0x3c1e0a52, 0x64b8, 0x4c3e, {0x9d, 0x1a, 0x51, 0x0f, 0x7e, 0x22, 0x90, Index}};
}

FfsFile File(std::uint8_t Index, std::size_t Size, std::uint8_t Type = EFI_FV_FILETYPE_PEIM) {
  FfsFile F;
  F.Name = Name(Index);
  F.Type = Type;
  F.Sections = {image::Section{EFI_SECTION_RAW, Bytes(Size, static_cast<std::uint8_t>(0x40 + Index))}};
  return F;
}

FfsFile Apriori(const std::vector<std::uint8_t> &Listed) {
  FfsFile F;
  F.Name = gPeiAprioriFileGuid;
  Bytes List;
  for (std::uint8_t I : Listed) {
    const EFI_GUID G = Name(I);
    List.insert(List.end(), reinterpret_cast<const std::uint8_t *>(&G),
                reinterpret_cast<const std::uint8_t *>(&G) + sizeof(G));
  }
  F.Sections = {image::Section{EFI_SECTION_RAW, List}};
  return F;
}

struct Built {
  Bytes Image;
  image::VolumeLayout Layout;
};

Built Build(const std::vector<FfsFile> &Files, std::uint64_t Length = 0x10000) {
  image::Image I(0x10000);
  image::Volume V{.Base = kVolume, .Length = Length};
  V.Files = Files;
  const image::VolumeLayout L = I.AddVolume(V);
  return {I.Build(), L};
}

edit::VolumeFiles FilesOf(const Bytes &Image) {
  return edit::ReadVolumeFiles(std::span(Image).subspan(kVolume - (0x100000000ull - Image.size())), "volume");
}

std::span<const std::uint8_t> At(const Bytes &Image, std::uint32_t Address, std::uint32_t Size) {
  return std::span(Image).subspan(Address - static_cast<std::uint32_t>(0x100000000ull - Image.size()), Size);
}

bool Same(std::span<const std::uint8_t> A, std::span<const std::uint8_t> B) {
  return std::equal(A.begin(), A.end(), B.begin(), B.end());
}

edit::RemoveReport Remove(Bytes &Image, std::uint8_t Index) {
  return edit::RemoveFile(Image, edit::RemoveOptions{guid::FormatGuid(Name(Index)), std::nullopt});
}

// A file between others: its room, the alignment pad file before it
// included, is one pad file; the files before and after keep place and bytes.
TEST(Remove, AFileBetweenOthersLeavesOnePadFile) {
  FfsFile Aligned = File(2, 0x30);
  Aligned.Attributes = image::FfsDataAlignmentAttributes(0x100);
  const Built B = Build({File(1, 0x20), Aligned, File(3, 0x40)});
  ASSERT_EQ(B.Layout.PadFiles.size(), 1u) << "the fixture needs the pad file the aligned file sits behind";
  Bytes Image = B.Image;
  const edit::RemoveReport R = Remove(Image, 2);
  EXPECT_FALSE(R.ToFreeSpace);
  EXPECT_EQ(R.Freed.Offset, B.Layout.PadFiles[0].Offset);
  EXPECT_EQ(R.Freed.End, B.Layout.Files[2].Offset);
  const edit::VolumeFiles After = FilesOf(Image);
  ASSERT_EQ(After.Files.size(), 3u);
  EXPECT_EQ(After.Files[1].Type, EFI_FV_FILETYPE_FFS_PAD);
  EXPECT_EQ(After.Files[1].Offset, R.Freed.Offset);
  EXPECT_EQ(After.Files[1].Size, R.Freed.End - R.Freed.Offset);
  for (std::size_t I : {0u, 2u}) {
    const image::FileLayout &F = B.Layout.Files[I];
    EXPECT_TRUE(Same(At(Image, F.Address, F.Size), At(B.Image, F.Address, F.Size))) << "file " << I;
  }
  const inspect::Report Review = inspect::InspectImage(Image);
  ASSERT_EQ(Review.Volumes.size(), 1u);
  EXPECT_EQ(Review.Volumes[0].SoundByModule, true);
}

// The last file: its room, the alignment pad file before it included, joins
// the free space; nothing else changes.
TEST(Remove, TheLastFileJoinsTheFreeSpace) {
  FfsFile Aligned = File(2, 0x30);
  Aligned.Attributes = image::FfsDataAlignmentAttributes(0x100);
  const Built B = Build({File(1, 0x20), Aligned});
  ASSERT_EQ(B.Layout.PadFiles.size(), 1u);
  Bytes Image = B.Image;
  const edit::RemoveReport R = Remove(Image, 2);
  EXPECT_TRUE(R.ToFreeSpace);
  EXPECT_EQ(R.FreeAfter - R.FreeBefore, B.Layout.PadFiles[0].OccupiedSize + B.Layout.Files[1].OccupiedSize);
  Bytes Expected = B.Image;
  std::fill(Expected.begin() + B.Layout.PadFiles[0].Offset, Expected.begin() + 0x10000, 0xFF);
  EXPECT_EQ(Image, Expected);
}

// Inserted into the free space, then removed: the image as it was.
TEST(Remove, UndoesAnInsert) {
  const Bytes Original = Build({File(1, 0x20)}).Image;
  Bytes Image = Original;
  FfsFile Aligned = File(2, 0x30);
  Aligned.Attributes = image::FfsDataAlignmentAttributes(0x200);
  edit::InsertOptions O;
  O.Volume = "0xFFFF0000";
  edit::InsertFiles(Image, {edit::InsertInput{"new.ffs", Aligned}}, O);
  ASSERT_NE(Image, Original);
  Remove(Image, 2);
  EXPECT_EQ(Image, Original);
}

// The apriori file loses the name: rewritten where it is when the room
// allows, else (16 bytes shorter, before another file, leaving too few for a
// pad file) marked deleted and written anew in the free space; gone with its
// last entry.
TEST(Remove, TheAprioriFileListsItNoMore) {
  struct Case {
    const char *What;
    std::uint8_t Removed;
    std::vector<std::uint8_t> Left;  // what the apriori file lists after, empty: no apriori file
    const char *Said;
  };
  const Case Cases[] = {
      {"the file right after the apriori file", 1, {2}, "rewritten in place at offset 0x48 (2 entries, 1 left)"},
      {"a file further on", 2, {1}, "moved from offset 0x48 to the free space at offset 0x"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Bytes Image = Build({Apriori({1, 2}), File(1, 0x20), File(2, 0x20), File(3, 0x20)}).Image;
    const edit::RemoveReport R = Remove(Image, C.Removed);
    EXPECT_EQ(R.Apriori.rfind(C.Said, 0), 0u) << R.Apriori;
    std::vector<std::vector<EFI_GUID>> Lists;
    for (const edit::FileEntry &F : FilesOf(Image).Files) {
      if (F.Valid() && F.AprioriList) Lists.push_back(*F.AprioriList);
    }
    ASSERT_EQ(Lists.size(), 1u) << "one valid apriori file";
    ASSERT_EQ(Lists[0].size(), C.Left.size());
    EXPECT_TRUE(guid::SameGuid(Lists[0][0], Name(C.Left[0])));
  }
  // Its last entry gone, the apriori file goes too: here, with the file after it, into the free space.
  Bytes Image = Build({File(3, 0x20), Apriori({1}), File(1, 0x20)}).Image;
  const edit::RemoveReport R = Remove(Image, 1);
  EXPECT_EQ(R.Apriori, "removed from offset 0x88 with its last entry");
  EXPECT_EQ(Image, Build({File(3, 0x20)}).Image);
}

TEST(Remove, RefusesWhatItCannotDoSoundly) {
  const Bytes Original = Build({File(1, 0x20), File(1, 0x28)}).Image;
  struct Case {
    const char *What;
    edit::RemoveOptions O;
    const char *Said;
  };
  const Case Cases[] = {
      {"no such file", {guid::FormatGuid(Name(9)), std::nullopt}, "no file named 3c1e0a52-64b8-4c3e-9d1a-510f7e229009"},
      {"two of that name", {guid::FormatGuid(Name(1)), std::nullopt}, "2 files are named"},
      {"not a GUID", {"PcdPeim", std::nullopt}, "--file: "},
      {"a volume that is not there", {guid::FormatGuid(Name(1)), "0xFFFE0000"}, "volume 0xFFFE0000 not found"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Bytes Image = Original;
    try {
      edit::RemoveFile(Image, C.O);
      ADD_FAILURE() << "removed";
    } catch (const edit::EditError &E) {
      EXPECT_NE(std::string(E.what()).find(C.Said), std::string::npos) << E.what();
    }
    EXPECT_EQ(Image, Original) << "nothing written";
  }
}

// OVMF's PEI volume, inside an LZMA section: its one apriori entry's file
// goes, and the apriori file with it; DXE's apriori file keeps its other
// entry. The image reads soundly, here and to UEFIExtract, and the command
// says what it freed.
TEST(Remove, FromOvmfsCompressedVolumes) {
  if (!fs::exists(kOvmf)) GTEST_SKIP() << kOvmf << " is absent (Debian package ovmf-ia32)";
  test::Scratch S("remove");
  const fs::path Portolan = fs::path(PORTOLAN_BINARY_DIR) / "portolan";
  struct Case {
    const char *File;
    const char *Said;  // on stdout
    const char *Apriori;
  };
  const Case Cases[] = {
      {"9b3ada4f-ae56-4c24-8dea-f03b7558ae50",
       "\"PcdPeim\" (PEIM, 0x1C7A bytes) removed from offset 0x5F68 of volume "
       "6938079b-b503-4e3d-9d24-b28337a25806 in the LZMA section",
       "apriori file: removed from offset 0x78 with its last entry"},
      {"9b680fce-ad6b-4f3a-b60b-f59899003443", "\"DevicePathDxe\" (driver, 0x8112 bytes) removed",
       "apriori file: moved from offset 0x78 to the free space"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.File);
    const fs::path Out = S / "removed.fd";
    const test::CommandResult R =
        test::RunCommand({Portolan.string(), "remove", kOvmf, "--file", C.File, "-o", Out.string()}, S / "err");
    ASSERT_EQ(R.Exit, 0) << R.Err;
    EXPECT_NE(R.Out.find(C.Said), std::string::npos) << R.Out;
    EXPECT_NE(R.Out.find(C.Apriori), std::string::npos) << R.Out;
    const Bytes Image = test::ReadBytes(Out);
    const edit::ImageVolumes Found = edit::FindVolumes(Image);
    EXPECT_TRUE(Found.Unopened.empty());
    for (const edit::VolumeRef &V : Found.Volumes) {
      EXPECT_FALSE(V.Unreadable) << *V.Unreadable;
      for (const edit::FileEntry &F : V.Files) EXPECT_FALSE(F.Valid() && guid::FormatGuid(F.Name) == C.File);
    }
    const inspect::Report Review = inspect::InspectImage(Image);
    for (const inspect::VolumeInfo &V : Review.Volumes) EXPECT_EQ(V.SoundByModule, true) << V.Base;
    if (test::HaveUefiExtract()) {
      const test::UefiExtractReport U = test::RunUefiExtract(Out);
      EXPECT_EQ(U.Exit, 0);
      EXPECT_EQ(U.Messages, "");
    }
  }
  // Trouble is one line and exit 2, the output not written.
  const fs::path Out = S / "refused.fd";
  const test::CommandResult R =
      test::RunCommand({Portolan.string(), "remove", kOvmf, "--file", "3c1e0a52-64b8-4c3e-9d1a-510f7e229009",
                        "--volume", kPeiFv, "-o", Out.string()},
                       S / "err");
  EXPECT_EQ(R.Exit, 2);
  EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 1) << R.Err;
  EXPECT_FALSE(fs::exists(Out));
}

}  // namespace
}  // namespace portolan
