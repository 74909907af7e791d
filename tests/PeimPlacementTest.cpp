// SPDX-License-Identifier: Apache-2.0
// Every way a PEIM gets into an image keeps its PE32 image at a multiple of its
// SectionAlignment and linked for that address, as a real PEI core requires
// before it executes the image in place: a layout's "pe32" files in any volume,
// the boot layouts of the corpus, and portolan.ffs as a volume tool that
// honours its data alignment places it. UEFIExtract (uefitool-cli), a volume
// parser of its own, reads the same files at the same addresses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fv/FvWalk.h"
#include "image/Pe32Image.h"
#include "layout/Layout.h"
#include "review/Review.h"
#include "fixtures/Command.h"
#include "fixtures/Harness.h"
#include "fixtures/Pe32Writer.h"
#include "fixtures/ScratchFiles.h"
#include "fixtures/UefiExtract.h"

namespace {

namespace fs = std::filesystem;
using namespace portolan;
using image::Bytes;

// Root of the source tree, used to reach the example layout and the boot corpus under tests/boot.
const fs::path kSource = PORTOLAN_SOURCE_DIR;
const fs::path kFirmware = fs::path(PORTOLAN_BINARY_DIR) / "firmware";

using test::ReadBytes;
using test::WriteBytes;

// Reads Width bytes at At, least significant first: bytes 2C 01 00 with Width 3 give 0x12C. Width
// may be at most 4, or the shift leaves the 32-bit result; B.at throws when the range runs past
// the end of the image.
std::uint32_t Le(const Bytes &B, std::size_t At, unsigned Width) {
  std::uint32_t V = 0;
  for (unsigned I = 0; I < Width; ++I) V |= static_cast<std::uint32_t>(B.at(At + I)) << (8 * I);
  return V;
}

struct PlacedPeim {
  std::uint32_t Address = 0;  // of the PE32 data
  image::Pe32Headers Headers;
};

// The PE32 images of the PEIM files in Image's volumes, where they lie.
std::vector<PlacedPeim> PeimImages(const Bytes &Image) {
  // The image ends at 4 GiB, so its size fixes its first address: 1 MiB gives 0xFFF00000. The
  // constant needs more than 32 bits; the difference fits for a non-empty image.
  const std::uint32_t Base = static_cast<std::uint32_t>(0x100000000ull - Image.size());
  std::vector<PlacedPeim> Out;
  for (const inspect::VolumeInfo &V : inspect::InspectImage(Image).Volumes) {
    for (const inspect::FileInfo &F : V.Files) {
      // Pad files, raw files and files not marked valid are passed over. The layout test also
      // counts a PEIM in a volume with erase_polarity false, so State has to compare equal for
      // either polarity.
      if (F.Type != EFI_FV_FILETYPE_PEIM || F.State != EFI_FILE_DATA_VALID) continue;
      const std::size_t File = F.Address - Base;
      // Sections begin right after the file header, which is 24 bytes, or 28 when the file is
      // large and keeps its size in the extended field.
      std::size_t At = File + (F.LargeFile ? 28 : 24);
      const std::size_t End = File + (F.LargeFile ? F.ExtendedSize : F.Size);
      // A section header takes 4 bytes, three of size and one of type; a shorter tail cannot hold
      // one.
      while (At + 4 <= End) {
        const std::uint32_t Size = Le(Image, At, 3);
        // A size below 4 cannot cover its own header. Size 0 at an aligned offset would also leave
        // At unchanged and loop forever.
        if (Size < 4) break;
        if (Image.at(At + 3) == EFI_SECTION_PE32) {
          const Bytes Pe32(Image.begin() + At + 4, Image.begin() + At + Size);
          // The recorded address is that of the PE32 data, 4 bytes beyond the section header,
          // because that is where the headers' ImageBase has to point. The break below keeps it to
          // one image per file.
          Out.push_back({static_cast<std::uint32_t>(Base + At + 4), image::ParsePe32(Pe32)});
          break;
        }
        // The next section starts on a 4-byte boundary: a section at 0x60 of size 0x1D ends at
        // 0x7D, and the next is read at 0x80.
        At = (At + Size + 3) & ~std::size_t{3};
      }
    }
  }
  return Out;
}

// Two separate conditions: an image can be well aligned and still be linked for another address,
// so both are checked and both are reported.
void ExpectInPlace(const PlacedPeim &P) {
  EXPECT_EQ(P.Address % P.Headers.SectionAlignment, 0u)
      << std::hex << "PE32 data at 0x" << P.Address << ", SectionAlignment 0x" << P.Headers.SectionAlignment;
  EXPECT_EQ(P.Headers.ImageBase, P.Address) << "linked for where it lies";
}

// UEFIExtract's report of Image: its messages, and the image offset of each
// PE32 section it lists (the section header's, as it prints Base).
struct Extracted {
  std::string Messages;
  std::vector<std::uint32_t> Pe32Sections;
};

// Runs the external parser and keeps what the tests compare: its messages as they are, and the
// Base column of the PE32 rows, in listing order.
Extracted RunUefiExtract(const fs::path &Image) {
  Extracted E;
  const test::UefiExtractReport R = test::RunUefiExtract(Image);
  E.Messages = R.Messages;
  std::istringstream Report(R.Listing);
  for (std::string Line; std::getline(Report, Line);) {
    if (Line.find("| PE32 image") == std::string::npos) continue;
    // " Section | PE32 image | 007E011C | ..."
    std::istringstream Row(Line);
    std::string Cell;
    // The third read leaves the third column in Cell; the first two are overwritten.
    std::getline(Row, Cell, '|');
    std::getline(Row, Cell, '|');
    std::getline(Row, Cell, '|');
    // stoul skips the blank before the number and stops at the one after it, so " 007E011C "
    // becomes 0x7E011C. A cell that does not begin with a hex number throws and fails the test.
    E.Pe32Sections.push_back(static_cast<std::uint32_t>(std::stoul(Cell, nullptr, 16)));
  }
  return E;
}

class PeimPlacement : public ::testing::Test {
 protected:
  // The scratch object is made here, once per test, and held by the fixture so that it lives as
  // long as the test uses Dir.
  void SetUp() override { Dir = Scratch_.emplace("peim-placement").Dir; }
  bool HaveFirmware() const {
    return fs::exists(kFirmware / "portolan.efi") && fs::exists(kFirmware / "portolan-boot.bin");
  }
  std::optional<test::Scratch> Scratch_;
  fs::path Dir;
};

TEST_F(PeimPlacement, LayoutPe32FilesLieOnTheirSectionAlignment) {
  // The file names carry the alignment in decimal, peim-32.efi and peim-4096.efi, and the layout
  // below refers to them by those names.
  for (std::uint32_t Alignment : {0x20u, 0x1000u}) {
    portolan::testing::Pe32Plan Plan;
    Plan.Alignment = Alignment;
    Plan.Sections.push_back(
        {".text", Bytes(0x300, 0xC3), image::kPe32ScnCode | image::kPe32ScnMemExecute | image::kPe32ScnMemRead});
    // A relocation gives the builder something to adjust when it links the image for its final
    // address.
    Plan.Relocations = {{0, 0x10}};
    WriteBytes(Dir / ("peim-" + std::to_string(Alignment) + ".efi"), portolan::testing::WritePe32(Plan).Image);
  }
  // The lead file shifts where the first PEIM would fall. With its 24-byte header and rounding to
  // 8 bytes it takes 40, 128 or 1024 bytes for bodies of 13, 100 and 1000.
  for (int Lead : {0, 13, 100, 1000}) {
    SCOPED_TRACE(::testing::Message() << Lead << " bytes of file before the first PEIM");
    // The text ends in a comma so it can stand before the next entry; for 0 it is empty and the
    // file list starts with the PEIM.
    const std::string Raw = Lead == 0
                                ? std::string()
                                : R"({"name": "11111111-2222-3333-4444-555555555555", "body": {"fill": 1, "length": )" +
                                      std::to_string(Lead) + "}},";
    // The small file between the PEIMs disturbs the offset again before the 4 KiB image, and the
    // second volume repeats the placement with the opposite erase polarity.
    const std::string Layout = R"({"size": "1MiB", "volumes": [
      {"base": "0xFFF00000", "length": "0x40000", "files": [)" +
                               Raw + R"(
        {"pe32": "peim-32.efi"},
        {"name": "66666666-2222-3333-4444-555555555555", "body": {"fill": 2, "length": 5}},
        {"pe32": "peim-4096.efi", "name": "77777777-2222-3333-4444-555555555555"}]},
      {"base": "0xFFF80000", "length": "0x10000", "erase_polarity": false, "files": [)" +
                               Raw + R"(
        {"pe32": "peim-32.efi"}]}]})";
    const Bytes Image = layout::BuildLayout(Layout, "placement.json", Dir).Build();
    const std::vector<PlacedPeim> Found = PeimImages(Image);
    ASSERT_EQ(Found.size(), 3u);
    for (const PlacedPeim &P : Found) ExpectInPlace(P);
    // Found follows volume order, then file order, so [1] is the 4 KiB image. Without this check
    // the strict case could silently be tested with a weaker alignment.
    EXPECT_EQ(Found[1].Headers.SectionAlignment, 0x1000u);
    // H is not named again but has to stay in scope: VerifyFvFileHeaders takes flash addresses,
    // not the Image buffer.
    test::Harness H(Image);
    for (std::uint32_t Volume : {0xFFF00000u, 0xFFF80000u}) {
      EXPECT_EQ(VerifyFvFileHeaders(Volume, Volume == 0xFFF00000u ? 0x40000 : 0x10000), EFI_SUCCESS)
          << std::hex << Volume;
    }
  }
}

TEST_F(PeimPlacement, BootLayoutsKeepThePeimAlignedAndUefiExtractAgrees) {
  if (!HaveFirmware()) GTEST_SKIP() << "no IA-32 firmware in this build: nothing to place";
  // Has to be set before the layouts are built; the 1 replaces a value already in the environment.
  setenv("PORTOLAN_FIRMWARE_DIR", kFirmware.c_str(), 1);
  std::vector<fs::path> Layouts = {kSource / "examples" / "sample-boot-layout.json"};
  // Whatever lies in tests/boot is built as a layout, so a new one is covered without a change
  // here, provided it holds exactly one PEIM.
  for (const auto &Entry : fs::directory_iterator(kSource / "tests" / "boot")) Layouts.push_back(Entry.path());
  const bool Extract = test::HaveUefiExtract();
  for (const fs::path &L : Layouts) {
    SCOPED_TRACE(L.filename().string());
    const Bytes Image = layout::BuildLayoutFile(L).Build();
    const std::vector<PlacedPeim> Found = PeimImages(Image);
    ASSERT_EQ(Found.size(), 1u);
    ExpectInPlace(Found[0]);
    if (!Extract) continue;
    const fs::path Path = Dir / (L.stem().string() + ".img");
    WriteBytes(Path, Image);
    const Extracted E = RunUefiExtract(Path);
    // An alignment complaint from UEFIExtract fails the test even when the offsets agree.
    EXPECT_EQ(E.Messages.find("align"), std::string::npos) << E.Messages;
    const std::uint32_t Base = static_cast<std::uint32_t>(0x100000000ull - Image.size());
    ASSERT_EQ(E.Pe32Sections.size(), 1u) << E.Messages;
    // The listing gives the section header's image offset, hence the 4. In an 8 MiB image,
    // 0xFF800000 + 0x7E011C + 4 is 0xFFFE0120.
    EXPECT_EQ(Base + E.Pe32Sections[0] + 4, Found[0].Address) << "UEFIExtract finds the image where we put it";
  }
  // Skipping comes last, so the checks above have run for each layout and the result still shows
  // that the comparison was left out.
  if (!Extract) GTEST_SKIP() << "UEFIExtract not installed (Debian uefitool-cli): its reading not compared";
}

// portolan.ffs as built, put where a volume tool that honours its data
// alignment puts it (behind a pad file, its data on a 128-byte boundary): the
// image lands on its SectionAlignment without any change to the file.
TEST_F(PeimPlacement, PortolanFfsLandsAlignedWhereverItsDataAlignmentIsKept) {
  if (!HaveFirmware()) GTEST_SKIP() << "no IA-32 firmware in this build";
  const Bytes Ffs = ReadBytes(kFirmware / "portolan.ffs");
  ASSERT_GT(Ffs.size(), 24u);
  // Byte 19 of the file header is the attributes byte, which encodes the data alignment.
  const std::uint32_t DataAlignment = image::FfsDataAlignment(Ffs[19]);
  EXPECT_EQ(DataAlignment, 128u) << "attributes 0x" << std::hex << int(Ffs[19]);
  const std::uint32_t SectionAlignment = image::ParsePe32(ReadBytes(kFirmware / "portolan.efi")).SectionAlignment;
  // With a 24-byte header the data would fall at 0x60, 0x208 and 0x220, none on a 128-byte
  // boundary, so each offset needs a pad. For 0x48 the data moves to 0x80 and the file starts at
  // 0x68, 32 bytes on.
  for (std::uint64_t Next : {0x48u, 0x1F0u, 0x208u}) {
    SCOPED_TRACE(::testing::Message() << "free space at volume offset 0x" << std::hex << Next);
    image::Image Img(0x100000);
    image::Volume V{.Base = 0xFFF00000, .Length = 0x10000};
    // 0x48 is the end of the volume header, so that case has no lead file. Otherwise the lead file
    // fills the gap exactly: for 0x1F0 its body is 0x1F0 - 0x48 - 24 = 400 bytes.
    if (Next != 0x48) {
      image::FfsFile Lead;
      Lead.Name = {0x1111, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
      Lead.Body = Bytes(Next - 0x48 - 24, 0x5A);
      V.Files.push_back(Lead);
    }
    V.ExtraAttributes = 7u << 16;  // EFI_FVB2_ALIGNMENT_128, as a tool sets it for such a file
    // Confirms that the builder's free space starts at Next before the bytes are written there by
    // hand.
    ASSERT_EQ(Img.AddVolume(V).FreeSpace, V.Base + Next);
    const image::AlignedOffset At = image::AlignFileData(Next, 24, DataAlignment);
    Bytes Piece;
    if (At.PadSize != 0) Piece = image::FileBytes(image::PadFile(At.PadSize));
    Piece.insert(Piece.end(), Ffs.begin(), Ffs.end());
    // The pad and the untouched file go over free space after the builder has laid out the volume,
    // so the builder has no chance to move or rebase the PEIM.
    Img.Patch(static_cast<std::uint32_t>(V.Base + Next), Piece);
    const Bytes Image = Img.Build();

    const std::vector<PlacedPeim> Found = PeimImages(Image);
    ASSERT_EQ(Found.size(), 1u);
    // ImageBase is not compared here, unlike in ExpectInPlace: the file is copied as built and not
    // linked for this address.
    EXPECT_EQ(Found[0].Address % SectionAlignment, 0u) << std::hex << Found[0].Address;
    test::Harness H(Image);
    EXPECT_EQ(VerifyFvFileHeaders(V.Base, V.Length), EFI_SUCCESS);
    if (test::HaveUefiExtract()) {
      const fs::path Path = Dir / "ffs.img";
      WriteBytes(Path, Image);
      const Extracted E = RunUefiExtract(Path);
      EXPECT_EQ(E.Messages.find("align"), std::string::npos) << E.Messages;
      ASSERT_EQ(E.Pe32Sections.size(), 1u) << E.Messages;
      EXPECT_EQ(Img.Base() + E.Pe32Sections[0] + 4, Found[0].Address);
    }
  }
}

}  // namespace
