// SPDX-License-Identifier: Apache-2.0
// portolan insert: firmware files added to a volume of an existing image.
// Into Debian's OVMF IA32 image, whose PEI volume lies inside an LZMA section
// and runs from RAM at 0x820000; into a builder-made volume executed in place;
// and the table of what it refuses, each with a message naming what and where.
#include <gtest/gtest.h>

#include <lzma.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <nlohmann/json.hpp>

#include "Guid.h"
#include "boot/BootImage.h"
#include "bytes/LittleEndian.h"
#include "edit/EditCheck.h"
#include "edit/EditError.h"
#include "edit/FfsLayouts.h"
#include "edit/Insert.h"
#include "edit/Lzma.h"
#include "edit/Replace.h"
#include "edit/VolumeFiles.h"
#include "edit/VolumeTree.h"
#include "fv/FvWalk.h"
#include "guid/GuidText.h"
#include "guid/KnownGuids.h"
#include "image/ImageBuilder.h"
#include "image/Pe32Image.h"
#include "image/PeimPlacement.h"
#include "layout/Layout.h"
#include "fixtures/Command.h"
#include "fixtures/Harness.h"
#include "fixtures/Pe32Writer.h"
#include "fixtures/ScratchFiles.h"
#include "fixtures/UefiExtract.h"
#include "text/HexText.h"

namespace portolan {
namespace {

namespace fs = std::filesystem;
using edit::EditError;
using edit::InsertInput;
using edit::InsertOptions;
using image::Bytes;
using image::FfsFile;

const char *const kOvmf = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd";
const char *const kPeiFv = "6938079b-b503-4e3d-9d24-b28337a25806";
constexpr std::uint32_t kPeiFvRunBase = 0x820000;
const fs::path kPortolan = fs::path(PORTOLAN_BINARY_DIR) / "portolan";

const EFI_GUID kFirstName = {0x3c1e0a52, 0x64b8, 0x4c3e, {0x9d, 0x1a, 0x51, 0x0f, 0x7e, 0x22, 0x90, 0x11}};
const EFI_GUID kSecondName = {0x3c1e0a52, 0x64b8, 0x4c3e, {0x9d, 0x1a, 0x51, 0x0f, 0x7e, 0x22, 0x90, 0x12}};
const EFI_GUID kInnerName = {0x5a0c7d13, 0x2b44, 0x4e90, {0x8f, 0x31, 0x6d, 0x02, 0xab, 0x9c, 0x10, 0x01}};
const EFI_GUID kImageFileName = {0x5a0c7d13, 0x2b44, 0x4e90, {0x8f, 0x31, 0x6d, 0x02, 0xab, 0x9c, 0x10, 0x02}};

InsertInput PeimInput(const Bytes &Pe32, const EFI_GUID &Name, const std::string &Source) {
  return InsertInput{Source, image::PeimFile(Pe32, Name)};
}

// The PE32 section's data inside the file at Offset of Volume.
struct FoundPe32 {
  std::uint32_t Offset = 0;  // from the volume's start
  Bytes Image;
};
FoundPe32 Pe32InFile(const Bytes &Volume, const edit::FileEntry &F) {
  const std::span<const std::uint8_t> File(Volume.data() + F.Offset, F.Size);
  for (const edit::SectionEntry &S : edit::ReadSections(File, F.HeaderSize, "file")) {
    if (S.Type == EFI_SECTION_PE32) {
      return {F.Offset + S.Offset + S.HeaderSize,
              Bytes(File.begin() + S.Offset + S.HeaderSize, File.begin() + S.Offset + S.Size)};
    }
  }
  return {};
}

const edit::FileEntry *FileNamed(const std::vector<edit::FileEntry> &Files, const EFI_GUID &Name) {
  for (const edit::FileEntry &F : Files) {
    if (F.Valid() && guid::SameGuid(F.Name, Name)) return &F;
  }
  return nullptr;
}

// Every volume readable, every valid file's checksum sound (the header
// checksums are tested by ReadVolumeFiles itself).
void ExpectSound(const Bytes &Image) {
  const edit::ImageVolumes Found = edit::FindVolumes(Image);
  EXPECT_TRUE(Found.Unopened.empty()) << Found.Unopened.front();
  for (const edit::VolumeRef &Ref : Found.Volumes) {
    SCOPED_TRACE(Ref.Where);
    ASSERT_FALSE(Ref.Unreadable) << *Ref.Unreadable;
    const Bytes Volume = edit::ReadVolume(Image, Ref);
    for (const edit::FileEntry &F : edit::ReadVolumeFiles(Volume, Ref.Where).Files) {
      if (!F.Valid()) continue;
      std::uint8_t Sum = 0;
      for (std::uint32_t I = F.HeaderSize; I < F.Size; ++I) Sum = static_cast<std::uint8_t>(Sum + Volume[F.Offset + I]);
      const std::uint8_t Stored = Volume[F.Offset + 17];
      if (Volume[F.Offset + 19] & FFS_ATTRIB_CHECKSUM) {
        EXPECT_EQ(static_cast<std::uint8_t>(Sum + Stored), 0) << "file at " << F.Offset;
      } else {
        EXPECT_EQ(Stored, FFS_FIXED_CHECKSUM) << "file at " << F.Offset;
      }
    }
  }
}

// The LZMA data as a firmware decompressor takes it: the header's size is the
// true size, and the stream decodes to exactly that without an end marker.
void ExpectFirmwareDecodable(std::span<const std::uint8_t> Stream) {
  ASSERT_GE(Stream.size(), edit::kLzmaHeaderSize);
  const edit::LzmaHeader H = edit::ReadLzmaHeader(Stream, "stream");
  lzma_options_lzma O{};
  O.lc = H.Properties % 9;
  O.lp = H.Properties / 9 % 5;
  O.pb = H.Properties / 45;
  O.dict_size = H.DictionarySize;
  O.ext_flags = 0;  // an end marker would be an error
  O.ext_size_low = static_cast<std::uint32_t>(H.UncompressedSize);
  O.ext_size_high = static_cast<std::uint32_t>(H.UncompressedSize >> 32);
  const lzma_filter Filters[] = {{LZMA_FILTER_LZMA1EXT, &O}, {LZMA_VLI_UNKNOWN, nullptr}};
  Bytes Out(H.UncompressedSize + 1);
  std::size_t In = 0, Written = 0;
  const lzma_ret R = lzma_raw_buffer_decode(Filters, nullptr, Stream.data() + edit::kLzmaHeaderSize, &In,
                                            Stream.size() - edit::kLzmaHeaderSize, Out.data(), &Written, Out.size());
  EXPECT_EQ(R, LZMA_OK);
  EXPECT_EQ(Written, H.UncompressedSize);
}

// The LZMA data of the one LZMA section on Ref's path.
std::span<const std::uint8_t> LzmaData(const Bytes &Image, const edit::VolumeRef &Ref) {
  const edit::LzmaHop &Hop = Ref.Path.at(0);
  const std::size_t At = Hop.VolumeOffset + Hop.FileOffset + Hop.SectionOffset;
  const std::uint32_t Size = static_cast<std::uint32_t>(bytes::ReadLe(Image, At, 3));
  const std::uint32_t DataOffset = static_cast<std::uint32_t>(bytes::ReadLe(Image, At + 4 + 16, 2));
  return std::span<const std::uint8_t>(Image).subspan(At + DataOffset, Size - DataOffset);
}

// UEFIExtract reads Image without a word of complaint, on stdout or stderr,
// and lists each of Names (GUIDs in its upper case).
void ExpectUefiExtractLists(const Bytes &Image, const std::vector<std::string> &Names) {
  test::Scratch S("insert-uefiextract");
  test::WriteBytes(S / "inserted.img", Image);
  const test::UefiExtractReport R = test::RunUefiExtract(S / "inserted.img");
  EXPECT_EQ(R.Exit, 0) << R.Messages;
  EXPECT_EQ(R.Messages.find_first_not_of(" \r\n\t"), std::string::npos) << R.Messages;
  for (const std::string &Name : Names) {
    EXPECT_NE(R.Listing.find(Name), std::string::npos) << Name << "\n" << R.Listing.substr(0, 2000);
  }
}

// ---------------------------------------------------------------------------
// Debian's OVMF IA32 image: two PEIMs into PEIFV, listed in its apriori file.

class OvmfInsert : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(kOvmf)) return;
    Original = new Bytes(test::ReadBytes(kOvmf));
    Result = new Bytes(*Original);
    Inputs = new std::vector<InsertInput>{PeimInput(testing::RelocatedPe32(0x40), kFirstName, "first.efi"),
                                          PeimInput(testing::RelocatedPe32(0x1000, 0x3000), kSecondName, "second.efi")};
    InsertOptions O;
    O.Volume = kPeiFv;
    O.RunBase = kPeiFvRunBase;
    O.Apriori = true;
    Report = new edit::InsertReport(edit::InsertFiles(*Result, *Inputs, O));
  }
  static void TearDownTestSuite() {
    delete Original;
    delete Result;
    delete Inputs;
    delete Report;
  }
  void SetUp() override {
    if (Original == nullptr)
      GTEST_SKIP() << kOvmf << " is absent (Debian package ovmf-ia32; scripts/test.sh installs it)";
  }
  static edit::VolumeRef Volume(const Bytes &Image, const char *Name) {
    return edit::SelectVolume(edit::FindVolumes(Image), Name);
  }

  static Bytes *Original, *Result;
  static std::vector<InsertInput> *Inputs;
  static edit::InsertReport *Report;
};
Bytes *OvmfInsert::Original = nullptr;
Bytes *OvmfInsert::Result = nullptr;
std::vector<InsertInput> *OvmfInsert::Inputs = nullptr;
edit::InsertReport *OvmfInsert::Report = nullptr;

TEST_F(OvmfInsert, PeiVolumeListsTheFilesRebasedToRunBasePlusOffsetAndAligned) {
  const edit::VolumeRef Pei = Volume(*Result, kPeiFv);
  EXPECT_EQ(Pei.Path.size(), 1u) << "PEIFV lies inside the LZMA section";
  const Bytes PeiBytes = edit::ReadVolume(*Result, Pei);
  ASSERT_EQ(Report->Files.size(), 2u);
  for (std::size_t I = 0; I < Inputs->size(); ++I) {
    const EFI_GUID &Name = (*Inputs)[I].File.Name;
    SCOPED_TRACE(guid::FormatGuid(Name));
    const edit::FileEntry *F = FileNamed(Pei.Files, Name);
    ASSERT_NE(F, nullptr);
    EXPECT_EQ(F->Offset, Report->Files[I].Offset);
    EXPECT_EQ(F->Type, EFI_FV_FILETYPE_PEIM);
    const FoundPe32 Pe32 = Pe32InFile(PeiBytes, *F);
    const std::uint32_t Address = kPeiFvRunBase + Pe32.Offset;
    const image::Pe32Headers H = image::ParsePe32(Pe32.Image);
    EXPECT_EQ(H.ImageBase, Address);
    EXPECT_EQ(Address % H.SectionAlignment, 0u) << std::hex << Address;
    EXPECT_EQ(Report->Files[I].Pe32Address, Address);
    // Rebased as a whole, relocations included, to exactly that address.
    const Bytes &Given = (*Inputs)[I].File.Sections.back().Data;
    EXPECT_EQ(Pe32.Image, image::RebasePe32(Given, Address));
  }
  EXPECT_LT(Report->FreeAfter, Report->FreeBefore);
}

TEST_F(OvmfInsert, EveryChecksumAndTheLzmaStreamAreSound) {
  ExpectSound(*Result);
  const edit::VolumeRef Pei = Volume(*Result, kPeiFv);
  ExpectFirmwareDecodable(LzmaData(*Result, Pei));
  // OVMF's SEC sizes its scratch from the header: properties and dictionary kept.
  const edit::LzmaHeader Was = edit::ReadLzmaHeader(LzmaData(*Original, Volume(*Original, kPeiFv)), "original");
  const edit::LzmaHeader Is = edit::ReadLzmaHeader(LzmaData(*Result, Pei), "result");
  EXPECT_EQ(Is.Properties, Was.Properties);
  EXPECT_EQ(Is.DictionarySize, Was.DictionarySize);
  EXPECT_EQ(Is.UncompressedSize, Was.UncompressedSize);
  // The module's own walk still finds every flash volume sound.
  test::Harness Run(*Result);
  for (const edit::VolumeRef &V : edit::FindVolumes(*Result).Volumes) {
    if (!V.Path.empty()) continue;
    EXPECT_EQ(VerifyFvFileHeaders(*V.FlashAddress, V.Length), EFI_SUCCESS) << V.Where;
  }
}

TEST_F(OvmfInsert, NothingElseChanges) {
  const edit::ImageVolumes Was = edit::FindVolumes(*Original);
  const edit::ImageVolumes Is = edit::FindVolumes(*Result);
  ASSERT_EQ(Was.Volumes.size(), Is.Volumes.size());
  for (std::size_t I = 0; I < Was.Volumes.size(); ++I) {
    const edit::VolumeRef &W = Was.Volumes[I];
    SCOPED_TRACE(W.Where);
    EXPECT_EQ(W.Where, Is.Volumes[I].Where);
    const Bytes Before = edit::ReadVolume(*Original, W);
    const Bytes After = edit::ReadVolume(*Result, Is.Volumes[I]);
    ASSERT_EQ(Before.size(), After.size());
    if (W.FvName && guid::FormatGuid(*W.FvName) == kPeiFv) {
      // The apriori file and the pad file behind it, then the new files in
      // the free space; every other byte as it was.
      const std::uint32_t Apriori = W.Files.at(0).Offset, NextFile = W.Files.at(2).Offset;
      const std::uint32_t Free = static_cast<std::uint32_t>(W.Length - Report->FreeBefore);
      const std::uint32_t End = Report->Files.back().Offset + Report->Files.back().Size;
      EXPECT_TRUE(std::equal(Before.begin(), Before.begin() + Apriori, After.begin()));
      EXPECT_TRUE(std::equal(Before.begin() + NextFile, Before.begin() + Free, After.begin() + NextFile));
      EXPECT_TRUE(std::all_of(After.begin() + End, After.end(), [](std::uint8_t B) { return B == 0xFF; }));
      EXPECT_EQ(Is.Volumes[I].Files.at(2).Offset, NextFile) << "the PEI core stays where it was";
    } else if (W.Path.empty() && W.Files.size() == 1 && W.Files[0].Type == EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE) {
      // FVMAIN_COMPACT: only its one file, the LZMA one, changes.
      EXPECT_TRUE(std::equal(Before.begin(), Before.begin() + W.Files[0].Offset, After.begin()));
    } else {
      EXPECT_EQ(Before, After);
    }
  }
}

TEST_F(OvmfInsert, AprioriListsTheNewFilesAfterTheOldOnes) {
  const edit::VolumeRef Was = Volume(*Original, kPeiFv), Is = Volume(*Result, kPeiFv);
  auto List = [](const Bytes &Volume, const edit::FileEntry &F) {
    const std::span<const std::uint8_t> File(Volume.data() + F.Offset, F.Size);
    for (const edit::SectionEntry &S : edit::ReadSections(File, F.HeaderSize, "apriori")) {
      if (S.Type == EFI_SECTION_RAW)
        return Bytes(File.begin() + S.Offset + S.HeaderSize, File.begin() + S.Offset + S.Size);
    }
    return Bytes{};
  };
  const Bytes Before = List(edit::ReadVolume(*Original, Was), *FileNamed(Was.Files, gPeiAprioriFileGuid));
  const edit::FileEntry *A = FileNamed(Is.Files, gPeiAprioriFileGuid);
  ASSERT_NE(A, nullptr);
  EXPECT_EQ(A->Offset, FileNamed(Was.Files, gPeiAprioriFileGuid)->Offset) << "rewritten in place";
  Bytes Expected = Before;
  for (const EFI_GUID &G : {kFirstName, kSecondName}) {
    Expected.resize(Expected.size() + 16);
    edit::WriteGuid(Expected, Expected.size() - 16, G);
  }
  EXPECT_EQ(List(edit::ReadVolume(*Result, Is), *A), Expected);
  EXPECT_NE(Report->Apriori.find("in place"), std::string::npos) << Report->Apriori;
}

TEST_F(OvmfInsert, UefiExtractParsesTheResultWithoutComplaint) {
  if (!test::HaveUefiExtract()) GTEST_SKIP() << "UEFIExtract is absent (Debian package uefitool-cli)";
  ExpectUefiExtractLists(*Result, {"3C1E0A52-64B8-4C3E-9D1A-510F7E229011", "3C1E0A52-64B8-4C3E-9D1A-510F7E229012"});
}

TEST_F(OvmfInsert, InspectListsTheNewFilesInTheNestedVolume) {
  ASSERT_TRUE(fs::exists(kPortolan)) << kPortolan << " is not built";
  test::Scratch S("insert");
  test::WriteBytes(S / "inserted.fd", *Result);
  const test::CommandResult R =
      test::RunCommand({kPortolan.string(), "inspect", "--json", (S / "inserted.fd").string()}, S / "err");
  ASSERT_TRUE(R.Exit == 0 || R.Exit == 1) << R.Err;
  const nlohmann::json J = nlohmann::json::parse(R.Out);
  const nlohmann::json *Pei = nullptr;
  for (const auto &V : J["nested_volumes"]) {
    if (V["fv_name"] == kPeiFv) Pei = &V;
  }
  ASSERT_NE(Pei, nullptr) << J["nested_volumes"].dump();
  for (std::size_t I = 0; I < 2; ++I) {
    const std::string Name = guid::FormatGuid((*Inputs)[I].File.Name);
    const auto It = std::find_if((*Pei)["files"].begin(), (*Pei)["files"].end(),
                                 [&](const nlohmann::json &F) { return F["name"] == Name; });
    ASSERT_NE(It, (*Pei)["files"].end()) << Name;
    EXPECT_EQ((*It)["offset"], text::HexText(Report->Files[I].Offset));
    EXPECT_EQ((*It)["state"], "data valid");
  }
}

// The IA-32 PEIM as built, through the command: into PEIFV, in the apriori file.
TEST_F(OvmfInsert, CommandInsertsTheBuiltPeim) {
  const fs::path Ffs = fs::path(PORTOLAN_BINARY_DIR) / "firmware" / "portolan.ffs";
  if (!fs::exists(Ffs)) GTEST_SKIP() << Ffs << " is not built (the IA-32 firmware build is off)";
  test::Scratch S("insert");
  const test::CommandResult R = test::RunCommand({kPortolan.string(), "insert", kOvmf, Ffs.string(), "--volume", kPeiFv,
                                                  "--run-base", "0x820000", "--apriori", "-o", (S / "out.fd").string()},
                                                 S / "err");
  ASSERT_EQ(R.Exit, 0) << R.Err;
  EXPECT_NE(R.Out.find("PE32 image rebased to 0x"), std::string::npos) << R.Out;
  const Bytes Out = test::ReadBytes(S / "out.fd");
  const edit::VolumeRef Pei = Volume(Out, kPeiFv);
  const edit::FileEntry *F = FileNamed(Pei.Files, guid::kPeimFileGuid);
  ASSERT_NE(F, nullptr);
  const FoundPe32 Pe32 = Pe32InFile(edit::ReadVolume(Out, Pei), *F);
  const image::Pe32Headers H = image::ParsePe32(Pe32.Image);
  EXPECT_EQ(H.ImageBase, kPeiFvRunBase + Pe32.Offset);
  EXPECT_EQ(H.ImageBase % H.SectionAlignment, 0u);
  ExpectSound(Out);
}

// The x64 PEIM as built, into the PEIFV of Debian's 2 MiB OVMF X64 image,
// whose PEI runs in long mode: its PE32+ image rebased (DIR64) to the address
// it has in PEIFV's copy at 0x820000, and nothing else of it changed.
TEST(OvmfX64Insert, CommandInsertsTheX64PeimIntoTheLongModePeiVolume) {
  const fs::path Code = "/usr/share/OVMF/OVMF_CODE.fd";
  const fs::path Firmware = fs::path(PORTOLAN_BINARY_DIR) / "firmware";
  if (!fs::exists(Code)) GTEST_SKIP() << Code << " is absent (Debian package ovmf; scripts/test.sh installs it)";
  if (!fs::exists(Firmware / "portolan-x64.ffs")) GTEST_SKIP() << "portolan-x64.ffs is not built";
  test::Scratch S("insert-x64");
  const test::CommandResult R =
      test::RunCommand({kPortolan.string(), "insert", Code.string(), (Firmware / "portolan-x64.ffs").string(),
                        "--volume", kPeiFv, "--run-base", "0x820000", "--apriori", "-o", (S / "out.fd").string()},
                       S / "err");
  ASSERT_EQ(R.Exit, 0) << R.Err;
  const Bytes Out = test::ReadBytes(S / "out.fd");
  const edit::VolumeRef Pei = edit::SelectVolume(edit::FindVolumes(Out), kPeiFv);
  const edit::FileEntry *F = FileNamed(Pei.Files, guid::kPeimFileGuid);
  ASSERT_NE(F, nullptr);
  const FoundPe32 Pe32 = Pe32InFile(edit::ReadVolume(Out, Pei), *F);
  const image::Pe32Headers H = image::ParsePe32(Pe32.Image);
  EXPECT_EQ(H.Machine, image::kPe32MachineX64);
  EXPECT_TRUE(H.IsPe32Plus());
  EXPECT_EQ(H.ImageBase, kPeiFvRunBase + Pe32.Offset);
  EXPECT_EQ(H.ImageBase % H.SectionAlignment, 0u);
  EXPECT_EQ(Pe32.Image, image::RebasePe32(test::ReadBytes(Firmware / "portolan-x64.efi"), H.ImageBase));
  ExpectSound(Out);
}

// ---------------------------------------------------------------------------
// Builder-made images: a volume executed in place, and a volume nested in an
// LZMA section of an FV image file.

constexpr std::uint32_t kXipBase = 0xFFFC0000;

image::Image XipImage(bool ExtHeader) {
  image::Image Img(0x40000);
  image::Volume V;
  V.Base = kXipBase;
  V.Length = 0x20000;
  V.ExtHeader = ExtHeader;
  V.FvName = kInnerName;
  V.ExtraAttributes = 12u << 16;  // EFI_FVB2_ALIGNMENT_4K
  image::FfsFile Raw;
  Raw.Name = kImageFileName;
  Raw.Sections.push_back({EFI_SECTION_RAW, Bytes(0x123, 0x5A)});
  V.Files.push_back(Raw);
  Img.AddVolume(V);
  return Img;
}

TEST(InsertXip, PeimRunsInPlaceAtItsFlashAddress) {
  for (const char *Which : {"0xFFFC0000", "5a0c7d13-2b44-4e90-8f31-6d02ab9c1001"}) {
    SCOPED_TRACE(Which);
    Bytes Image = XipImage(/*ExtHeader=*/Which[0] != '0').Build();
    InsertOptions O;
    O.Volume = Which;
    O.Apriori = true;
    const edit::InsertReport R =
        edit::InsertFiles(Image, {PeimInput(testing::RelocatedPe32(0x20), kFirstName, "peim.efi")}, O);
    EXPECT_EQ(R.RunBase, kXipBase);
    EXPECT_NE(R.Apriori.find("created"), std::string::npos) << R.Apriori;
    const edit::VolumeRef V = edit::SelectVolume(edit::FindVolumes(Image), Which);
    const edit::FileEntry *F = FileNamed(V.Files, kFirstName);
    ASSERT_NE(F, nullptr);
    const FoundPe32 Pe32 = Pe32InFile(edit::ReadVolume(Image, V), *F);
    const image::Pe32Headers H = image::ParsePe32(Pe32.Image);
    EXPECT_EQ(H.ImageBase, kXipBase + Pe32.Offset);
    EXPECT_EQ(H.ImageBase % 0x20, 0u);
    EXPECT_EQ(R.Files.at(0).Address, kXipBase + F->Offset);
    // The file's data alignment keeps the image aligned for other volume tools too.
    const std::uint8_t Attributes = Image[kXipBase - (0x100000000ull - Image.size()) + F->Offset + 19];
    EXPECT_GE(image::FfsDataAlignment(Attributes), 0x20u);
    EXPECT_EQ((F->Offset + F->HeaderSize) % 0x20, 0u);
    const edit::FileEntry *A = FileNamed(V.Files, gPeiAprioriFileGuid);
    ASSERT_NE(A, nullptr);
    ExpectSound(Image);
    test::Harness Run(Image);
    EXPECT_EQ(VerifyFvFileHeaders(kXipBase, 0x20000), EFI_SUCCESS);
  }
}

// The bootable sample's boot volume ends in the boot stub, the volume top
// file, with a pad file before it and no free space. Its PEIM marked deleted
// and wiped, the built PEIM inserted again goes into that pad file, rebased
// to its new flash address, and the image boots to the same report.
TEST(InsertXip, IntoThePadFileOfTheBootVolumeAndBoots) {
  const fs::path Firmware = fs::path(PORTOLAN_BINARY_DIR) / "firmware";
  if (!fs::exists(Firmware / "portolan.efi") || !fs::exists(Firmware / "portolan-boot.bin")) {
    GTEST_SKIP() << "the IA-32 firmware is not built";
  }
  setenv("PORTOLAN_FIRMWARE_DIR", Firmware.c_str(), 1);
  const Bytes Built =
      layout::BuildLayoutFile(fs::path(PORTOLAN_SOURCE_DIR) / "examples" / "sample-boot-layout.json").Build();
  unsetenv("PORTOLAN_FIRMWARE_DIR");
  const std::uint64_t Base = 0x100000000ull - Built.size();
  Bytes Image = Built;
  const edit::FoundFile Old = edit::SelectFile(edit::FindVolumes(Image), guid::FormatGuid(guid::kPeimFileGuid));
  const std::size_t At = Old.Volume->Offset + Old.File.Offset;
  Image[At + 23] &= static_cast<std::uint8_t>(~EFI_FILE_DELETED);
  std::fill(Image.begin() + At + Old.File.HeaderSize, Image.begin() + At + Old.File.Size, 0);

  InsertOptions O;
  O.Volume = text::HexText(*Old.Volume->FlashAddress);
  const edit::InsertReport R = edit::InsertFiles(
      Image, {InsertInput{"portolan.efi", image::PeimFile(test::ReadBytes(Firmware / "portolan.efi"))}}, O);
  EXPECT_TRUE(R.InPadFile);
  const edit::FoundFile New = edit::SelectFile(edit::FindVolumes(Image), guid::FormatGuid(guid::kPeimFileGuid));
  EXPECT_GT(New.File.Offset, Old.File.Offset);
  ASSERT_TRUE(R.Files.at(0).Pe32Address);
  const std::size_t Pe32 = *R.Files[0].Pe32Address - Base;
  EXPECT_EQ(image::ParsePe32(std::span<const std::uint8_t>(Image).subspan(
                                 Pe32, New.Volume->Offset + New.File.Offset + New.File.Size - Pe32))
                .ImageBase,
            *R.Files[0].Pe32Address);
  ExpectSound(Image);
  if (!test::HaveProgram("qemu-system-i386"))
    GTEST_SKIP() << "qemu-system-i386 is absent (Debian package qemu-system-x86)";
  test::Scratch S("insert");
  test::WriteBytes(S / "built.img", Built);
  test::WriteBytes(S / "inserted.img", Image);
  const test::CommandResult Before =
      test::RunCommand({kPortolan.string(), "boot", (S / "built.img").string(), "--json"}, S / "err");
  const test::CommandResult After =
      test::RunCommand({kPortolan.string(), "boot", (S / "inserted.img").string(), "--json"}, S / "err");
  ASSERT_EQ(After.Exit, 0) << After.Err;
  EXPECT_EQ(nlohmann::json::parse(After.Out), nlohmann::json::parse(Before.Out));
}

// The 64 KiB volume named kInnerName that the nested images hold, with one
// raw file (kSecondName) of Raw in it and the EFI_FVB2_* bits Attributes.
Bytes InnerVolume(std::uint32_t Attributes = 0, const Bytes &Raw = Bytes(0x200, 0x11)) {
  image::Image Inner(0x10000);
  image::Volume IV;
  IV.Base = Inner.Base();
  IV.Length = 0x10000;
  IV.ExtHeader = true;
  IV.FvName = kInnerName;
  IV.ExtraAttributes = Attributes;
  image::FfsFile File;
  File.Name = kSecondName;
  File.Sections.push_back({EFI_SECTION_RAW, Raw});
  IV.Files.push_back(File);
  Inner.AddVolume(IV);
  return Inner.Build();
}

struct NestedPlan {
  std::uint64_t OuterLength = 0x10000;
  EFI_GUID SectionGuid = edit::kLzmaSectionGuid;
  std::optional<std::uint64_t> ClaimedSize;  // written into the LZMA header instead of the true size
  std::optional<std::uint32_t> Dictionary;   // written into the LZMA header instead of 8 MiB
  std::size_t CutStream = 0;                 // bytes dropped from the stream's end
  std::optional<Bytes> InnerRaw;             // the inner raw file's data instead of 0x200 bytes of 0x11
  std::uint32_t RawBefore = 0;               // bytes of a raw file put before the FV image file, when not 0
};

// An outer flash volume at the image's top holding an FV image file whose one
// section is GUID-defined (LZMA by default) around an FV image section with a
// 64 KiB inner volume named kInnerName.
Bytes NestedImage(const NestedPlan &P = {}) {
  const Bytes Sections = image::SectionBytes(
      {EFI_SECTION_FIRMWARE_VOLUME_IMAGE, P.InnerRaw ? InnerVolume(0, *P.InnerRaw) : InnerVolume()});
  Bytes Stream = edit::LzmaCompress(Sections, edit::LzmaHeader{}, "fixture");
  if (P.ClaimedSize) bytes::WriteLe(Stream, 5, 8, *P.ClaimedSize);
  if (P.Dictionary) bytes::WriteLe(Stream, 1, 4, *P.Dictionary);
  Stream.resize(Stream.size() - P.CutStream);
  Bytes Guided(20);
  edit::WriteGuid(Guided, 0, P.SectionGuid);
  bytes::WriteLe(Guided, 16, 2, 4 + 20);
  bytes::WriteLe(Guided, 18, 2, edit::kGuidedProcessingRequired);
  Guided.insert(Guided.end(), Stream.begin(), Stream.end());

  image::Image Img(0x40000);
  image::Volume Outer;
  Outer.Base = static_cast<std::uint32_t>(0x100000000ull - P.OuterLength);
  Outer.Length = P.OuterLength;
  if (P.RawBefore != 0) {
    image::FfsFile Raw;
    Raw.Name = kFirstName;
    Raw.Name.Data4[7] = 0x13;
    Raw.Type = EFI_FV_FILETYPE_RAW;
    Raw.Body = Bytes(P.RawBefore, 0x22);
    Outer.Files.push_back(Raw);
  }
  image::FfsFile File;
  File.Name = kImageFileName;
  File.Type = EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE;
  File.Sections.push_back({EFI_SECTION_GUID_DEFINED, Guided});
  Outer.Files.push_back(File);
  Img.AddVolume(Outer);
  return Img.Build();
}

TEST(InsertNested, IntoAnLzmaSectionOfABuilderImage) {
  Bytes Image = NestedImage();
  InsertOptions O;
  O.Volume = "5a0c7d13-2b44-4e90-8f31-6d02ab9c1001";
  O.RunBase = 0x100000;
  edit::InsertFiles(Image, {PeimInput(testing::RelocatedPe32(0x40), kFirstName, "peim.efi")}, O);
  const edit::VolumeRef V = edit::SelectVolume(edit::FindVolumes(Image), O.Volume);
  const edit::FileEntry *F = FileNamed(V.Files, kFirstName);
  ASSERT_NE(F, nullptr);
  EXPECT_EQ(image::ParsePe32(Pe32InFile(edit::ReadVolume(Image, V), *F).Image).ImageBase % 0x40, 0u);
  ASSERT_NE(FileNamed(V.Files, kSecondName), nullptr) << "the file that was there stays";
  ExpectSound(Image);
  ExpectFirmwareDecodable(LzmaData(Image, V));
  // Named by the FV image file that holds it, the same volume is found.
  EXPECT_EQ(edit::SelectVolume(edit::FindVolumes(Image), "5a0c7d13-2b44-4e90-8f31-6d02ab9c1002").Where, V.Where);
}

// A header's dictionary the encoder cannot take (past 1.5 GiB), or would take
// gigabytes for: the stream is made with one as large as the data, which any
// decoder of the header's dictionary reads, and the header keeps its own. The
// encoder's memory stays within 100 MiB for the largest data accepted.
TEST(InsertNested, KeepsAHeadersDictionaryTheEncoderNeedNotTake) {
  for (const std::uint32_t Dictionary : {0xFFFFFFFFu, 0x40000000u}) {
    SCOPED_TRACE(Dictionary);
    for (const std::uint32_t Preset : edit::kLzmaPresetsFastFirst) {
      const std::uint64_t Memory =
          edit::LzmaEncoderMemory(edit::kLzmaMaxUncompressed, {0x5D, Dictionary, edit::kLzmaMaxUncompressed}, Preset);
      EXPECT_GT(Memory, 0u);
      EXPECT_LE(Memory, 100u << 20) << "preset " << Preset;
    }
    Bytes Image = NestedImage({.Dictionary = Dictionary});
    InsertOptions O;
    O.Volume = guid::FormatGuid(kInnerName);
    O.RunBase = 0x100000;
    edit::InsertFiles(Image, {PeimInput(testing::RelocatedPe32(0x40), kFirstName, "peim.efi")}, O);
    const edit::VolumeRef V = edit::SelectVolume(edit::FindVolumes(Image), O.Volume);
    ASSERT_NE(FileNamed(V.Files, kFirstName), nullptr);
    const std::span<const std::uint8_t> Stream = LzmaData(Image, V);
    EXPECT_EQ(edit::ReadLzmaHeader(Stream, "stream").DictionarySize, Dictionary);
    Bytes Smaller(Stream.begin(), Stream.end());
    bytes::WriteLe(Smaller, 1, 4, edit::ReadLzmaHeader(Stream, "stream").UncompressedSize);
    ExpectFirmwareDecodable(Smaller);
  }
}

// Text-like bytes, words of a small vocabulary, which each preset an edit
// tries makes a smaller stream of than the one before it.
Bytes Words(std::size_t Size) {
  std::mt19937 Random(7);
  std::vector<std::string> Vocabulary;
  for (int I = 0; I < 64; ++I) {
    std::string W(2 + Random() % 7, ' ');
    for (char &C : W) C = static_cast<char>('a' + Random() % 10);
    Vocabulary.push_back(W + " ");
  }
  Bytes Out;
  while (Out.size() < Size) {
    const std::string &W = Vocabulary[Random() % Vocabulary.size()];
    Out.insert(Out.end(), W.begin(), W.end());
  }
  Out.resize(Size);
  return Out;
}

// The stream read back while it is made is the one LzmaCompress makes, and
// the data read back is the data given: short data read on the caller's
// thread, and a MiB and more on a second, the stream handed over in many
// pieces (random bytes make a stream larger than the data). Preset 6's, the
// other an edit makes, is KeepsTheFastestStreamThatFits'.
TEST(InsertNested, StreamReadBackAsItIsMadeIsTheDataGiven) {
  std::mt19937 Random(11);
  Bytes Noise(0x110000);
  for (std::uint8_t &B : Noise) B = static_cast<std::uint8_t>(Random());
  const struct {
    const char *Name;
    Bytes Data;
  } Cases[] = {{"nothing", {}},
               {"4 KiB of words", Words(0x1000)},
               {"1 MiB and more of words", Words(0x110000)},
               {"1 MiB and more of random bytes", Noise}};
  const edit::LzmaHeader Header{0x5D, 1u << 24, 0};
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    const edit::DecodedStream Made = edit::LzmaCompressAndRead(C.Data, Header, "stream", 0);
    EXPECT_TRUE(Made.Stream == edit::LzmaCompress(C.Data, Header, "stream", 0));
    ASSERT_NE(Made.Data, nullptr);
    EXPECT_TRUE(*Made.Data == C.Data);
    ExpectFirmwareDecodable(Made.Stream);
  }
}

// The most the LZMA stream of Ref's section may take: the room from its file
// to the end of the outer volume, less the file's bytes around the stream.
std::uint64_t StreamBudget(const Bytes &Image, const edit::VolumeRef &Ref) {
  const edit::LzmaHop &Hop = Ref.Path.at(0);
  const edit::VolumeFiles Files = edit::ReadVolumeFiles(std::span(Image).subspan(Hop.VolumeOffset), Hop.VolumeWhere);
  const edit::FileEntry &F = *FileNamed(Files.Files, kImageFileName);
  return Files.Length - F.Offset - (F.Size - LzmaData(Image, Ref).size());
}

// The stream an insert writes is that of the first of kLzmaPresetsFastFirst
// (fastest first) whose file fits: with room for each preset's stream and for
// none that comes before it, that preset's; with room for none, the insert is
// refused and the image left as it was.
TEST(InsertNested, KeepsTheFastestStreamThatFits) {
  NestedPlan Plan;
  Plan.InnerRaw = Words(0x6000);
  InsertOptions O;
  O.Volume = guid::FormatGuid(kInnerName);
  O.RunBase = 0x100000;
  const std::vector<InsertInput> Inputs = {PeimInput(testing::RelocatedPe32(0x40), kFirstName, "peim.efi")};
  Bytes Roomy = NestedImage(Plan);
  edit::InsertFiles(Roomy, Inputs, O);
  const edit::VolumeRef Edited = edit::SelectVolume(edit::FindVolumes(Roomy), O.Volume);
  const Bytes &Data = *Edited.Path.at(0).Data;
  const edit::LzmaHeader Header = edit::ReadLzmaHeader(LzmaData(Roomy, Edited), "stream");
  std::vector<Bytes> Streams;
  for (const std::uint32_t Preset : edit::kLzmaPresetsFastFirst) {
    Streams.push_back(edit::LzmaCompress(Data, Header, "stream", Preset));
    // Each later preset's stream smaller by more than the 8 bytes the
    // budgets below may be off by.
    if (Streams.size() > 1) {
      ASSERT_GT(Streams[Streams.size() - 2].size(), Streams.back().size() + 0x40);
    }
  }
  EXPECT_EQ(Bytes(LzmaData(Roomy, Edited).begin(), LzmaData(Roomy, Edited).end()), Streams.front());

  const Bytes Untouched = NestedImage(Plan);
  const std::uint64_t Roomiest = StreamBudget(Untouched, edit::SelectVolume(edit::FindVolumes(Untouched), O.Volume));
  struct Case {
    std::string Name;
    std::uint64_t AtLeast;  // the budget, up to 7 bytes more (a raw file before the LZMA file takes the rest)
    const Bytes *Expected;  // null: refused
  };
  std::vector<Case> Cases;
  for (std::size_t I = 0; I < Streams.size(); ++I) {
    Cases.push_back({"room for preset " + std::to_string(edit::kLzmaPresetsFastFirst[I]) + "'s stream",
                     Streams[I].size(), &Streams[I]});
  }
  Cases.push_back({"room for none", Streams.back().size() - 16, nullptr});
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    NestedPlan Tight = Plan;
    // A raw file of 28 + n bytes moves the LZMA file on by as many.
    Tight.RawBefore = static_cast<std::uint32_t>((Roomiest - C.AtLeast) / 8 * 8 - 28);
    Bytes Image = NestedImage(Tight);
    const Bytes Before = Image;
    const std::uint64_t Budget = StreamBudget(Image, edit::SelectVolume(edit::FindVolumes(Image), O.Volume));
    ASSERT_GE(Budget, C.AtLeast);
    ASSERT_LT(Budget, C.AtLeast + 8);
    if (C.Expected == nullptr) {
      try {
        edit::InsertFiles(Image, Inputs, O);
        ADD_FAILURE() << "inserted";
      } catch (const EditError &E) {
        EXPECT_NE(std::string(E.what()).find("grows to"), std::string::npos) << E.what();
      }
      EXPECT_EQ(Image, Before);
      continue;
    }
    edit::InsertFiles(Image, Inputs, O);
    const edit::VolumeRef V = edit::SelectVolume(edit::FindVolumes(Image), O.Volume);
    EXPECT_EQ(*V.Path.at(0).Data, Data);
    EXPECT_EQ(Bytes(LzmaData(Image, V).begin(), LzmaData(Image, V).end()), *C.Expected);
    ExpectSound(Image);
  }
}

// An edit that leaves a compressed volume's bytes as they were leaves its
// LZMA stream as it was, byte for byte: an edit that writes nothing into a
// builder image's inner volume, and OVMF's PlatformPei (a PEIM rebased to
// where it runs in PEIFV's copy) put back in place of itself.
TEST(InsertNested, UnchangedDataKeepsItsStream) {
  const Bytes Nested = NestedImage();
  Bytes Image = Nested;
  edit::EditVolume(Image, edit::SelectVolume(edit::FindVolumes(Image), guid::FormatGuid(kInnerName)),
                   [](std::span<std::uint8_t>) {});
  EXPECT_TRUE(Image == Nested);

  if (!fs::exists(kOvmf)) GTEST_SKIP() << kOvmf << " is absent (Debian package ovmf-ia32; scripts/test.sh installs it)";
  const Bytes Ovmf = test::ReadBytes(kOvmf);
  const edit::ImageVolumes Found = edit::FindVolumes(Ovmf);
  const edit::VolumeRef &Pei = edit::SelectVolume(Found, kPeiFv);
  const auto F = std::find_if(Pei.Files.begin(), Pei.Files.end(),
                              [](const edit::FileEntry &E) { return E.UiName == "PlatformPei"; });
  ASSERT_NE(F, Pei.Files.end());
  const Bytes Volume = edit::ReadVolume(Ovmf, Pei);
  const InsertInput Same{"PlatformPei",
                         edit::ReadFfsFile(std::span(Volume).subspan(F->Offset, F->Size), "PlatformPei")};
  Image = Ovmf;
  edit::ReplaceOptions O;
  O.File = guid::FormatGuid(F->Name);
  O.RunBase = kPeiFvRunBase;
  edit::ReplaceFile(Image, Same, O);
  EXPECT_TRUE(Image == Ovmf);
}

// Volumes nested in flash as deep as the search goes (eight, the outermost
// included), each in an FV image file of the one around it: each is named by its own name and address once, with the
// file that holds it, so names do not grow with the depth, nor the listing of all of them with its square.
TEST(SelectVolume, NestedNamesGiveEachLevelOnce) {
  constexpr int kDepth = 7;
  Bytes Volume;
  for (int Level = kDepth; Level >= 0; --Level) {
    const std::uint32_t Length = static_cast<std::uint32_t>(kDepth - Level + 1) * 0x1000;
    image::Image Img(Length);
    image::Volume V;
    V.Base = Img.Base();
    V.Length = Length;
    V.ExtHeader = Level != 0;
    V.FvName = kInnerName;
    V.FvName.Data4[7] = static_cast<std::uint8_t>(Level);
    if (!Volume.empty()) {
      image::FfsFile File;
      File.Name = kImageFileName;
      File.Name.Data4[7] = static_cast<std::uint8_t>(Level);
      File.Type = EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE;
      File.Sections.push_back({EFI_SECTION_FIRMWARE_VOLUME_IMAGE, Volume});
      V.Files.push_back(File);
    }
    Img.AddVolume(V);
    Volume = Img.Build();
  }
  const edit::ImageVolumes Found = edit::FindVolumes(Volume);
  ASSERT_EQ(Found.Volumes.size(), static_cast<std::size_t>(kDepth + 1));
  for (int Level = 1; Level <= kDepth; ++Level) {
    EFI_GUID Name = kInnerName;
    Name.Data4[7] = static_cast<std::uint8_t>(Level);
    const edit::VolumeRef &V = edit::SelectVolume(Found, guid::FormatGuid(Name));
    SCOPED_TRACE(V.Where);
    ASSERT_TRUE(V.FlashAddress);
    EXPECT_EQ(V.Where, "volume " + guid::FormatGuid(Name) + " at " + text::HexText(*V.FlashAddress) + " in file " +
                           guid::FormatGuid(*V.ImageFile));
    EXPECT_EQ(edit::SelectVolume(Found, text::HexText(*V.FlashAddress)).Where, V.Where);
  }
}

// Two volumes of one name: the refusal quotes the name asked for and lists both.
TEST(SelectVolume, OneNameForTwoVolumesIsRefusedNamingBoth) {
  image::Image Img(0x40000);
  for (const std::uint32_t Base : {0xFFFC0000u, 0xFFFE0000u}) {
    image::Volume V;
    V.Base = Base;
    V.Length = 0x10000;
    V.ExtHeader = true;
    V.FvName = kInnerName;
    Img.AddVolume(V);
  }
  const Bytes Image = Img.Build();
  const std::string Name = guid::FormatGuid(kInnerName);
  try {
    edit::SelectVolume(edit::FindVolumes(Image), Name);
    FAIL() << "a name two volumes share chose one";
  } catch (const edit::EditError &E) {
    const std::string Message = E.what();
    EXPECT_EQ(Message.rfind(Name + " names 2 volumes (", 0), 0u) << Message;
    EXPECT_NE(Message.find("0xFFFC0000"), std::string::npos) << Message;
    EXPECT_NE(Message.find("0xFFFE0000"), std::string::npos) << Message;
  }
}

// ---------------------------------------------------------------------------
// A volume nested in flash without compression: the FV image file's data on a
// 4 KiB boundary, a raw pad section, then the FV image section, so the inner
// volume lies on its own 4 KiB alignment as a volume tool lays it out. It
// executes where it lies, so no run base is needed. The outer volume ends in
// its volume top file, as the boot volume of a real image does.

const EFI_GUID kAfterName = {0x5a0c7d13, 0x2b44, 0x4e90, {0x8f, 0x31, 0x6d, 0x02, 0xab, 0x9c, 0x10, 0x03}};

struct FlatNested {
  Bytes Image;
  std::uint32_t InnerAddress = 0;  // where the builder put the inner volume
  std::uint32_t FileAddress = 0;   // the FV image file's header
  std::uint32_t FileSize = 0;
};

FlatNested FlatNestedImage() {
  image::Image Img(0x40000);
  image::Volume Outer;
  Outer.Base = 0xFFFC0000;
  Outer.Length = 0x40000;
  Outer.ExtraAttributes = 12u << 16;
  image::FfsFile First;
  First.Name = kFirstName;
  First.Sections.push_back({EFI_SECTION_RAW, Bytes(0x300, 0x22)});
  Outer.Files.push_back(First);
  image::FfsFile File;
  File.Name = kImageFileName;
  File.Type = EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE;
  File.Attributes = FFS_ATTRIB_CHECKSUM | image::FfsDataAlignmentAttributes(0x1000);
  File.Sections.push_back({EFI_SECTION_RAW, Bytes(0x1000 - 2 * sizeof(EFI_COMMON_SECTION_HEADER), 0)});
  File.Sections.push_back({EFI_SECTION_FIRMWARE_VOLUME_IMAGE, InnerVolume(12u << 16)});  // EFI_FVB2_ALIGNMENT_4K
  Outer.Files.push_back(File);
  image::FfsFile After;
  After.Name = kAfterName;
  After.Sections.push_back({EFI_SECTION_RAW, Bytes(0x80, 0x33)});
  Outer.Files.push_back(After);
  image::FfsFile Top;  // the volume top file that ends a boot volume
  Top.Name = gEfiFfsVolumeTopFileGuid;
  Top.Type = EFI_FV_FILETYPE_RAW;
  Top.Body = Bytes(0x28, 0x90);
  Outer.Files.push_back(Top);
  boot::PlaceBootStub(Outer, Outer.Files.size() - 1);
  const image::VolumeLayout Layout = Img.AddVolume(Outer);
  FlatNested Out;
  Out.Image = Img.Build();
  Out.InnerAddress = Layout.Files.at(1).Sections.at(1).DataAddress;
  Out.FileAddress = Layout.Files.at(1).Address;
  Out.FileSize = Layout.Files.at(1).Size;
  return Out;
}

// The built PEIM inserted through the command into the inner volume, once.
class FlatNestedInsert : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path Ffs = fs::path(PORTOLAN_BINARY_DIR) / "firmware" / "portolan.ffs";
    if (!fs::exists(Ffs) || !fs::exists(kPortolan)) return;
    Given = new FlatNested(FlatNestedImage());
    Peim = new image::FfsFile(edit::ReadFfsFile(test::ReadBytes(Ffs), "portolan.ffs"));
    test::Scratch S("insert-flat");
    test::WriteBytes(S / "nested.img", Given->Image);
    Command = new test::CommandResult(
        test::RunCommand({kPortolan.string(), "insert", (S / "nested.img").string(), Ffs.string(), "--volume",
                          guid::FormatGuid(kInnerName), "-o", (S / "out.img").string()},
                         S / "err"));
    Result = new Bytes(test::ReadBytes(S / "out.img"));
  }
  static void TearDownTestSuite() {
    delete Given;
    delete Peim;
    delete Command;
    delete Result;
  }
  void SetUp() override {
    if (Given == nullptr) GTEST_SKIP() << "portolan.ffs is not built (the IA-32 firmware build is off)";
    ASSERT_EQ(Command->Exit, 0) << Command->Err;
  }
  static edit::VolumeRef Inner(const Bytes &Image) {
    return edit::SelectVolume(edit::FindVolumes(Image), guid::FormatGuid(kInnerName));
  }
  static std::uint64_t ImageBase(const Bytes &Image) { return 0x100000000ull - Image.size(); }

  static FlatNested *Given;
  static image::FfsFile *Peim;
  static test::CommandResult *Command;
  static Bytes *Result;
};
FlatNested *FlatNestedInsert::Given = nullptr;
image::FfsFile *FlatNestedInsert::Peim = nullptr;
test::CommandResult *FlatNestedInsert::Command = nullptr;
Bytes *FlatNestedInsert::Result = nullptr;

TEST_F(FlatNestedInsert, PeimLandsInTheFreeSpaceRebasedToWhereItLies) {
  const edit::VolumeRef Was = Inner(Given->Image), Is = Inner(*Result);
  EXPECT_TRUE(Is.Path.empty()) << "no compressed section on the way";
  ASSERT_TRUE(Is.FlashAddress);
  EXPECT_EQ(*Is.FlashAddress, Given->InnerAddress);
  EXPECT_EQ(Is.Where, Was.Where);
  // Named by its flash address, the same volume.
  EXPECT_EQ(edit::SelectVolume(edit::FindVolumes(*Result), text::HexText(Given->InnerAddress)).Where, Is.Where);
  // At the first spot of the old free space where the file's data alignment holds.
  const std::uint32_t Free = edit::ReadVolumeFiles(edit::ReadVolume(Given->Image, Was), Was.Where).FreeSpace;
  const edit::FileEntry *F = FileNamed(Is.Files, guid::kPeimFileGuid);
  ASSERT_NE(F, nullptr);
  EXPECT_EQ(F->Type, EFI_FV_FILETYPE_PEIM);
  EXPECT_EQ(F->Offset,
            image::AlignFileData(Free, F->HeaderSize, image::FfsDataAlignment(Peim->Attributes), "peim").Offset);
  ASSERT_NE(FileNamed(Is.Files, kSecondName), nullptr) << "the file that was there stays";
  // Rebased as a whole to the flash address of its PE32 data, on its SectionAlignment.
  const FoundPe32 Pe32 = Pe32InFile(edit::ReadVolume(*Result, Is), *F);
  const std::uint32_t Address = Given->InnerAddress + Pe32.Offset;
  const image::Pe32Headers H = image::ParsePe32(Pe32.Image);
  EXPECT_EQ(H.ImageBase, Address);
  EXPECT_EQ(Address % H.SectionAlignment, 0u) << std::hex << Address;
  EXPECT_EQ(Pe32.Image, image::RebasePe32(Peim->Sections.back().Data, Address));
  EXPECT_NE(Command->Out.find("PE32 image rebased to " + text::HexText(Address)), std::string::npos) << Command->Out;
}

TEST_F(FlatNestedInsert, EveryChecksumIsSoundAndNothingElseChanges) {
  ExpectSound(*Result);
  // The module's own walk finds both volumes sound where they lie in flash.
  test::Harness Run(*Result);
  EXPECT_EQ(VerifyFvFileHeaders(0xFFFC0000, 0x40000), EFI_SUCCESS);
  EXPECT_EQ(VerifyFvFileHeaders(Given->InnerAddress, 0x10000), EFI_SUCCESS);
  // Only the inner volume's old free space, up to the end of the new file, and
  // the FV image file's checksum, which covers it, change.
  ASSERT_EQ(Result->size(), Given->Image.size());
  const edit::VolumeRef Was = Inner(Given->Image), Is = Inner(*Result);
  const std::uint32_t Free = edit::ReadVolumeFiles(edit::ReadVolume(Given->Image, Was), Was.Where).FreeSpace;
  const edit::FileEntry *F = FileNamed(Is.Files, guid::kPeimFileGuid);
  ASSERT_NE(F, nullptr);
  const std::size_t Inner = Given->InnerAddress - ImageBase(*Result);
  Bytes Expected = Given->Image;
  std::copy(Result->begin() + Inner + Free, Result->begin() + Inner + F->Offset + F->Size,
            Expected.begin() + Inner + Free);
  const std::size_t FileChecksum = Given->FileAddress - ImageBase(*Result) + 17;
  Expected[FileChecksum] = (*Result)[FileChecksum];
  EXPECT_TRUE(Expected == *Result) << "a byte outside the new file changed";
  EXPECT_NE(Given->Image[FileChecksum], (*Result)[FileChecksum]) << "the FV image file was not resealed";
}

TEST_F(FlatNestedInsert, UefiExtractParsesTheResultWithoutComplaint) {
  if (!test::HaveUefiExtract()) GTEST_SKIP() << "UEFIExtract is absent (Debian package uefitool-cli)";
  ExpectUefiExtractLists(*Result, {"AA7EB332-2E6F-4FAA-81BB-DDD0DCD53BC5"});
}

Bytes BadChecksumFfs() {
  Bytes F = image::FileBytes(image::PeimFile(testing::RelocatedPe32(0x20), kSecondName));
  F[0] ^= 1;
  return F;
}

// What insert refuses, with the words that say what and where.
TEST(InsertErrors, EachNamesWhatAndWhere) {
  struct Case {
    const char *Name;
    NestedPlan Plan;
    std::string Volume;
    std::optional<std::uint32_t> RunBase;
    std::function<std::vector<InsertInput>()> Inputs;
    bool Apriori;
    std::vector<std::string> Expected;
  };
  const std::string Inner = "5a0c7d13-2b44-4e90-8f31-6d02ab9c1001";
  auto One = [] { return std::vector<InsertInput>{PeimInput(testing::RelocatedPe32(0x20), kFirstName, "peim.efi")}; };
  const Case Cases[] = {
      {"unknown volume name",
       {},
       "11111111-2222-3333-4444-555555555555",
       0x100000,
       One,
       false,
       {"volume 11111111-2222-3333-4444-555555555555 not found", "the volumes are: volume 0xFFFF0000"}},
      {"no volume at that address", {}, "0xFFFE0000", {}, One, false, {"volume 0xFFFE0000 not found"}},
      {"neither address nor GUID", {}, "PEIFV", {}, One, false, {"\"PEIFV\" is neither an address"}},
      {"nested volume without a run base", {}, Inner, {}, One, false, {"inside a compressed section", "--run-base"}},
      {"no room in the volume",
       {},
       Inner,
       0x100000,
       [] { return std::vector<InsertInput>{PeimInput(testing::RelocatedPe32(0x20, 0x10000), kFirstName, "big.efi")}; },
       false,
       {"no free space in volume " + Inner, "needs 0x", "has 0x"}},
      {"a name the volume holds",
       {},
       Inner,
       0x100000,
       [] { return std::vector<InsertInput>{PeimInput(testing::RelocatedPe32(0x20), kSecondName, "again.efi")}; },
       false,
       {"already holds a file named 3c1e0a52-64b8-4c3e-9d1a-510f7e229012", "again.efi"}},
      {"compressed section of an unknown kind",
       {.SectionGuid = kFirstName},
       Inner,
       0x100000,
       One,
       false,
       {"not found", "compressed section of an unknown kind (GUID-defined 3c1e0a52-64b8-4c3e-9d1a-510f7e229011)",
        "at offset 0x18 of file 5a0c7d13-2b44-4e90-8f31-6d02ab9c1002 in volume 0xFFFF0000"}},
      {"decompression bomb",
       {.ClaimedSize = 1ull << 40},
       Inner,
       0x100000,
       One,
       false,
       {"promises 0x10000000000 uncompressed bytes"}},
      {"unknown uncompressed size",
       {.ClaimedSize = UINT64_MAX},
       Inner,
       0x100000,
       One,
       false,
       {"gives no uncompressed size"}},
      {"truncated stream", {.CutStream = 40}, Inner, 0x100000, One, false, {"LZMA data rejected", "of 0x"}},
      {"recompressed file outgrows its volume",
       {.OuterLength = 0x1000},
       Inner,
       0x100000,
       [] {
         return std::vector<InsertInput>{PeimInput(testing::RelocatedPe32(0x20, 0x4000), kFirstName, "noise.efi")};
       },
       false,
       {"volume 0xFFFFF000: the file at offset 0x48 grows to 0x", "fit before the volume's end"}},
      {"apriori entry for a file that is no PEIM",
       {},
       Inner,
       0x100000,
       [] {
         image::FfsFile Raw;
         Raw.Name = kFirstName;
         Raw.Sections.push_back({EFI_SECTION_RAW, Bytes(8, 1)});
         return std::vector<InsertInput>{{"raw.ffs", Raw}};
       },
       true,
       {"raw.ffs: a file of type 0x2 is no PEIM"}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Bytes Image = NestedImage(C.Plan);
    InsertOptions O;
    O.Volume = C.Volume;
    O.RunBase = C.RunBase;
    O.Apriori = C.Apriori;
    try {
      edit::InsertFiles(Image, C.Inputs(), O);
      ADD_FAILURE() << "inserted";
    } catch (const EditError &E) {
      const std::string Message = E.what();
      EXPECT_EQ(Message.find('\n'), std::string::npos) << Message;
      for (const std::string &Part : C.Expected) EXPECT_NE(Message.find(Part), std::string::npos) << Message;
    }
  }
  try {
    edit::ReadFfsFile(BadChecksumFfs(), "broken.ffs");
    ADD_FAILURE() << "read";
  } catch (const EditError &E) {
    EXPECT_STREQ(E.what(), "broken.ffs: the header checksum is wrong");
  }
}

// Hostile bytes: every byte of the nested image's headers and of the LZMA
// header flipped in turn, and random bytes over the stream. Finding volumes,
// inserting and exporting either succeed on sound results or fail with a
// message; nothing is read outside the bytes (the sanitizer build checks).
TEST(InsertErrors, DamagedImagesFailWithAMessage) {
  const Bytes Sound = NestedImage();
  const std::size_t Outer = Sound.size() - 0x10000;  // the outer volume's offset in the image
  std::vector<Bytes> Damaged;
  for (std::size_t At = Outer; At < Outer + 0x48 + 24 + 4 + 20 + 13; ++At) {
    for (std::uint8_t Flip : {0x01, 0x80, 0xFF}) {
      Bytes B = Sound;
      B[At] ^= Flip;
      Damaged.push_back(std::move(B));
    }
  }
  std::mt19937 Random(7);
  for (int I = 0; I < 64; ++I) {
    Bytes B = Sound;
    for (int J = 0; J < 4; ++J) B[Outer + 0x48 + 24 + 24 + 13 + Random() % 0x100] = static_cast<std::uint8_t>(Random());
    Damaged.push_back(std::move(B));
  }
  for (Bytes &B : Damaged) {
    InsertOptions O;
    O.Volume = "5a0c7d13-2b44-4e90-8f31-6d02ab9c1001";
    O.RunBase = 0x100000;
    try {
      edit::InsertFiles(B, {PeimInput(testing::RelocatedPe32(0x20), kFirstName, "peim.efi")}, O);
      ExpectSound(B);
    } catch (const EditError &E) {
      EXPECT_NE(std::string(E.what()), "");
    }
  }
}

// The check every edit passes before it is written: the result of a sound
// insert passes it, and a stray write planted in that result (each one the
// editor could make) is caught, naming what and where.
TEST(EditCheck, CatchesAStrayWrite) {
  const std::string Inner = guid::FormatGuid(kInnerName);
  // Bytes written into the volume Which of Image through the editor's own
  // rewrite, so that what encloses it is made sound again around the fault.
  auto InVolume = [](Bytes &Image, const std::string &Which, const std::function<void(std::span<std::uint8_t>)> &Fn) {
    const edit::ImageVolumes Found = edit::FindVolumes(Image);
    edit::EditVolume(Image, edit::SelectVolume(Found, Which), Fn);
  };
  auto ByteOf = [](std::span<std::uint8_t> Volume, const EFI_GUID &Name, std::uint32_t From) -> std::uint8_t & {
    const edit::VolumeFiles Files = edit::ReadVolumeFiles(Volume, "volume");
    const edit::FileEntry &F = *FileNamed(Files.Files, Name);
    return Volume[F.Offset + (From < F.Size ? From : F.Size - 1)];
  };
  struct Mutation {
    const char *Name;
    bool Nested;  // in the image with the LZMA section, else in the one executed in place
    std::function<void(Bytes &)> Plant;
    std::vector<std::string> Expected;
  };
  const Mutation Cases[] = {
      {"a byte of the file that was there, inside the LZMA section",
       true,
       [&](Bytes &B) { InVolume(B, Inner, [&](std::span<std::uint8_t> V) { ByteOf(V, kSecondName, 0x40) ^= 1; }); },
       {"the data of the LZMA section at offset 0x18 of file 5a0c7d13-2b44-4e90-8f31-6d02ab9c1002 in volume "
        "0xFFFF0000: the edit changed the byte at offset 0x",
        ", outside what it edits (a fault of the editor: nothing is written)"}},
      {"a byte of flash outside every volume",
       true,
       [](Bytes &B) { B[0x100] ^= 1; },
       {"the image: the edit changed the byte at address 0xFFFC0100, outside what it edits"}},
      {"a byte of the inserted file",
       true,
       [&](Bytes &B) { InVolume(B, Inner, [&](std::span<std::uint8_t> V) { ByteOf(V, kFirstName, 0x1000) ^= 1; }); },
       {"has a wrong file checksum (a fault of the editor"}},
      {"a byte of the free space after the LZMA file",
       true,
       [](Bytes &B) { B[B.size() - 0x100] = 0; },
       {"volume 0xFFFF0000: bytes at offset 0xFF00 after the free space", "are not erased"}},
      {"a byte of the file that was there, in flash",
       false,
       [&](Bytes &B) { ByteOf(std::span(B).subspan(B.size() - 0x40000, 0x20000), kImageFileName, 0x30) ^= 1; },
       {"the image: the edit changed the byte at address 0xFFFC0", ", outside what it edits"}},
  };
  for (const bool Nested : {true, false}) {
    const Bytes Before = Nested ? NestedImage() : XipImage(false).Build();
    InsertOptions O;
    O.Volume = Nested ? Inner : "0xFFFC0000";
    if (Nested) O.RunBase = 0x100000;
    Bytes After = Before;
    const edit::InsertReport R =
        edit::InsertFiles(After, {PeimInput(testing::RelocatedPe32(0x20, 0x2000), kFirstName, "peim.efi")}, O);
    const edit::ImageVolumes Found = edit::FindVolumes(Before);
    const edit::VolumeRef &Ref = edit::SelectVolume(Found, O.Volume);
    // The streams the sound edit wrote, as the editor hands them to the check.
    std::vector<edit::DecodedStream> Known;
    for (const edit::VolumeRef &V : edit::FindVolumes(After).Volumes) {
      if (V.Where == Ref.Where && !V.Path.empty())
        Known.push_back({Bytes(LzmaData(After, V).begin(), LzmaData(After, V).end()), V.Path.at(0).Data});
    }
    ASSERT_EQ(Known.size(), Nested ? 1u : 0u);
    EXPECT_NO_THROW(edit::CheckEdit(Before, Found, After, Ref, R.Edited));
    EXPECT_NO_THROW(edit::CheckEdit(Before, Found, After, Ref, R.Edited, Known));
    for (const Mutation &M : Cases) {
      if (M.Nested != Nested) continue;
      SCOPED_TRACE(M.Name);
      Bytes Bad = After;
      M.Plant(Bad);
      ASSERT_NE(Bad, After);
      for (const std::span<const edit::DecodedStream> Given :
           {std::span<const edit::DecodedStream>{}, std::span<const edit::DecodedStream>(Known)}) {
        try {
          edit::CheckEdit(Before, Found, Bad, Ref, R.Edited, Given);
          ADD_FAILURE() << "the stray write passed";
        } catch (const EditError &E) {
          for (const std::string &Part : M.Expected)
            EXPECT_NE(std::string(E.what()).find(Part), std::string::npos) << E.what();
        }
      }
    }
  }
}

// The command: one line and exit 2 for what it cannot use.
TEST(InsertCommand, BadInputGetsOneLineAndExit2) {
  ASSERT_TRUE(fs::exists(kPortolan)) << kPortolan << " is not built";
  test::Scratch S("insert");
  test::WriteBytes(S / "nested.img", NestedImage());
  test::WriteBytes(S / "peim.efi", testing::RelocatedPe32(0x20));
  test::WriteBytes(S / "broken.ffs", BadChecksumFfs());
  test::WriteBytes(S / "headers.efi", testing::RelocationIntoHeaders());
  ASSERT_EQ(mkfifo((S / "fifo").c_str(), 0600), 0);
  const std::string Img = (S / "nested.img").string(), Peim = (S / "peim.efi").string();
  const std::string Out = (S / "out.img").string();
  const struct {
    std::vector<std::string> Args;
    std::string Expected;
  } Cases[] = {
      {{Img, Peim, "--volume", "0x1234", "-o", Out}, "volume 0x1234 not found"},
      {{Img, Peim, "--volume", "5a0c7d13-2b44-4e90-8f31-6d02ab9c1001", "-o", Out}, "--run-base"},
      {{(S / "missing.img").string(), Peim, "--volume", "0xFFFF0000", "-o", Out}, "missing.img: no such file"},
      {{Img, (S / "fifo").string(), "--volume", "0xFFFF0000", "-o", Out}, "fifo: not a regular file"},
      {{Img, (S / "broken.ffs").string(), "--volume", "0xFFFF0000", "-o", Out}, "header checksum is wrong"},
      {{Img, Peim, Peim, "--volume", "0xFFFF0000", "-o", Out}, "needs a --name"},
      {{Img, (S / "headers.efi").string(), "--volume", "0xFFFF0000", "-o", Out},
       "does not lie in the file data of a section"},
      {{Img, Peim, "--volume", "0xFFFF0000", "--run-base", "zz", "-o", Out}, "--run-base"},
  };
  for (const auto &C : Cases) {
    std::vector<std::string> Argv = {kPortolan.string(), "insert"};
    Argv.insert(Argv.end(), C.Args.begin(), C.Args.end());
    const test::CommandResult R = test::RunCommand(Argv, S / "err");
    SCOPED_TRACE(C.Expected);
    EXPECT_EQ(R.Exit, 2) << R.Err;
    EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 1) << R.Err;
    EXPECT_NE(R.Err.find(C.Expected), std::string::npos) << R.Err;
    EXPECT_FALSE(fs::exists(Out)) << "nothing is written on an error";
  }
}

}  // namespace
}  // namespace portolan
