// SPDX-License-Identifier: Apache-2.0
// portolan layout: the layout file of an existing image, which portolan build
// turns back into the same image byte for byte; for an image the builder made
// it needs no patches. Also the flashrom layout of the flash map's areas.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>

#include <nlohmann/json.hpp>

#include "edit/Insert.h"
#include "image/ImageBuilder.h"
#include "layout/Layout.h"
#include "layout/LayoutExport.h"
#include "fixtures/Command.h"
#include "fixtures/Sanitized.h"
#include "fixtures/ScratchFiles.h"
#include "fixtures/SmallFlashLayout.h"

namespace portolan {
namespace {

namespace fs = std::filesystem;
using image::Bytes;

// Images are exported to a layout, rebuilt from it and compared with the original bytes. RoundTrip
// does this in process through the library, for images built in memory, for layouts in the source
// tree and for OVMF when it is installed. The last test does it with the portolan program, where
// each command reads the file the one before it wrote. Beside the bytes, the patch count shows
// whether the layout describes an image by its structure alone.
const fs::path kSource = PORTOLAN_SOURCE_DIR;
const fs::path kFirmware = fs::path(PORTOLAN_BINARY_DIR) / "firmware";
const fs::path kPortolan = fs::path(PORTOLAN_BINARY_DIR) / "portolan";
const char *const kOvmf = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd";
const EFI_GUID kName = {0x0d9e4c61, 0x7a2b, 0x4f10, {0x93, 0x3e, 0x18, 0x5c, 0x2a, 0x71, 0xe0, 0x01}};

// Goes through the dumped JSON text, not the exported object, so a value that is lost in writing
// or parsing shows up as a byte difference. Patched and Volumes are set before the rebuild; read
// them in a later statement than the call.
Bytes RoundTrip(const Bytes &Image, std::size_t &Patched, std::size_t *Volumes = nullptr) {
  const layout::ExportedLayout E = layout::ExportLayout(Image);
  Patched = E.PatchBytes;
  if (Volumes) *Volumes = E.Volumes;
  EXPECT_EQ(E.Fallback, "");
  return layout::BuildLayout(E.Layout.dump(), "exported", ".").Build();
}

image::FfsFile File(std::uint8_t Index, std::size_t Size) {
  image::FfsFile F;
  F.Name = kName;
  // The index marks both name and content: File(2, 0x3) ends its GUID in 02 and holds three bytes
  // of 0x32, so swapped files can't compare equal. kName itself ends in 01, so File(1, ...)
  // carries exactly kName.
  F.Name.Data4[7] = Index;
  F.Sections.push_back({EFI_SECTION_RAW, Bytes(Size, static_cast<std::uint8_t>(0x30 + Index))});
  return F;
}

// Builder images with what volumes can hold, described without a patch; a
// volume a Foundation would refuse (a damaged header) comes back as raw bytes.
TEST(LayoutExport, BuilderImagesComeBackByteForByte) {
  struct Case {
    const char *Name;
    std::function<void(image::Image &)> Fill;
    std::size_t Volumes;
  };
  const Case Cases[] = {
      {"plain volume and raw bytes",
       [](image::Image &I) {
         image::Volume V{.Base = 0xFFFF0000, .Length = 0x10000};
         V.Files = {File(1, 0x40), File(2, 0x3)};
         I.AddVolume(V);
         I.Place(0xFFFE0010, Bytes{1, 2, 3, 0xFF, 0xFF, 4});
       },
       1},
      {"extension header, polarity 0, 16 KiB blocks",
       [](image::Image &I) {
         image::Volume V{.Base = 0xFFFE0000,
                         .Length = 0x20000,
                         .ErasePolarity = false,
                         .ExtHeader = true,
                         .FvName = kName,
                         .BlockSize = 0x4000};
         V.Files = {File(1, 0x100)};
         I.AddVolume(V);
       },
       1},
      {"extension header right after the header, as older images have it",
       [](image::Image &I) {
         image::Volume V{.Base = 0xFFFE0000, .Length = 0x20000, .ExtHeader = true, .FvName = kName};
         V.ExtHeaderOffset = 0x48;
         V.Files = {File(1, 0x100)};
         I.AddVolume(V);
       },
       1},
      {"states, checksums, a large file, an aligned file behind a pad file",
       [](image::Image &I) {
         image::Volume V{.Base = 0xFFF00000, .Length = 0x100000};
         image::FfsFile Deleted = File(1, 0x20);
         Deleted.State = EFI_FILE_DATA_VALID | EFI_FILE_DELETED;
         image::FfsFile Checked = File(2, 0x21);
         Checked.Attributes = FFS_ATTRIB_CHECKSUM;
         image::FfsFile Large = File(3, 0x50);
         Large.LargeFile = true;
         image::FfsFile Aligned = File(4, 0x10);
         Aligned.Attributes = image::FfsDataAlignmentAttributes(0x1000);
         image::FfsFile Raw;
         Raw.Name = kName;
         Raw.Type = EFI_FV_FILETYPE_RAW;
         Raw.Body = Bytes{9, 8, 7};
         V.Files = {Deleted, Checked, Large, Aligned, Raw};
         I.AddVolume(V);
       },
       1},
      {"a damaged header",
       [](image::Image &I) {
         image::Volume V{.Base = 0xFFFF0000, .Length = 0x10000};
         image::FfsFile Bad = File(1, 0x40);
         Bad.BadHeaderChecksum = true;
         V.Files = {File(2, 8), Bad};
         I.AddVolume(V);
       },
       0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    image::Image I(0x100000 * 2);
    C.Fill(I);
    const Bytes Image = I.Build();
    std::size_t Patched = 0, Volumes = 0;
    EXPECT_EQ(RoundTrip(Image, Patched, &Volumes), Image);
    EXPECT_EQ(Patched, 0u);
    EXPECT_EQ(Volumes, C.Volumes);
  }
}

// An extension header whose size leaves part of an entry (as the builder
// makes one only when asked through its API, the layout reader refusing it)
// is described one whole entry shorter and patched back, not given up as raw bytes.
TEST(LayoutExport, ExtensionHeaderOfPartOfAnEntryComesBackPatched) {
  image::Image I(0x100000);
  image::Volume V{.Base = 0xFFFF0000, .Length = 0x10000, .ExtHeader = true, .FvName = kName, .ExtHeaderSize = 29};
  V.Files = {File(1, 0x40)};
  I.AddVolume(V);
  const Bytes Image = I.Build();
  std::size_t Patched = 0, Volumes = 0;
  EXPECT_EQ(RoundTrip(Image, Patched, &Volumes), Image);
  EXPECT_EQ(Volumes, 1u);
  EXPECT_GT(Patched, 0u);
}

// Every layout of the examples and of the boot corpus, and OVMF's image.
TEST(LayoutExport, ExamplesCorpusAndOvmfComeBack) {
  std::vector<fs::path> Layouts = {kSource / "examples" / "sample-layout.json"};
  const bool Firmware = fs::exists(kFirmware / "portolan.efi") && fs::exists(kFirmware / "portolan-boot.bin");
  if (Firmware) {
    Layouts.push_back(kSource / "examples" / "sample-boot-layout.json");
    // Takes whatever lies directly in the directory, so each entry of tests/boot must be a layout
    // that builds.
    for (const auto &E : fs::directory_iterator(kSource / "tests" / "boot")) Layouts.push_back(E.path());
    setenv("PORTOLAN_FIRMWARE_DIR", kFirmware.c_str(), 1);
  }
  for (const fs::path &P : Layouts) {
    SCOPED_TRACE(P.string());
    const Bytes Image = layout::BuildLayoutFile(P).Build();
    std::size_t Patched = 0;
    EXPECT_EQ(RoundTrip(Image, Patched), Image);
    // Zero patches is required of the examples alone; a corpus image may need some as long as its
    // bytes come back.
    if (P.parent_path().filename() == "examples") {
      EXPECT_EQ(Patched, 0u);
    }
  }
  if (Firmware) unsetenv("PORTOLAN_FIRMWARE_DIR");
  // This image does not come from the builder, so its patch count is left open. Without the file
  // the check is passed over, not failed.
  if (fs::exists(kOvmf)) {
    const Bytes Image = test::ReadBytes(kOvmf);
    std::size_t Patched = 0;
    EXPECT_EQ(RoundTrip(Image, Patched), Image);
  }
}

TEST(LayoutCommand, SampleRoundTripsAndItsAreasGoToFlashrom) {
  ASSERT_TRUE(fs::exists(kPortolan)) << kPortolan << " is not built";
  const test::Scratch S("layout");
  const fs::path &Dir = S.Dir;
  const std::string Sample = (Dir / "sample.img").string(), Layout = (Dir / "sample.json").string();
  ASSERT_EQ(test::RunCommand({kPortolan.string(), "sample", "-o", Sample}, Dir / "err").Exit, 0);
  const test::CommandResult R = test::RunCommand(
      {kPortolan.string(), "layout", Sample, "-o", Layout, "--flashrom", (Dir / "sample.fmap").string()}, Dir / "err");
  ASSERT_EQ(R.Exit, 0) << R.Err;
  EXPECT_NE(R.Out.find("0 patched bytes"), std::string::npos) << R.Out;
  ASSERT_EQ(
      test::RunCommand({kPortolan.string(), "build", Layout, "-o", (Dir / "again.img").string()}, Dir / "err").Exit, 0);
  EXPECT_EQ(test::ReadBytes(Dir / "again.img"), test::ReadBytes(Sample));
  // The sample's map: five areas, chip offsets, end inclusive, the names inspect gives.
  const Bytes Fmap = test::ReadBytes(Dir / "sample.fmap");
  EXPECT_EQ(std::string(Fmap.begin(), Fmap.end()),
            "00000000:0001ffff config_store_area\n"
            "00020000:001affff area_type_fe\n"
            "001b0000:001bffff flash_map\n"
            "001c0000:007dffff main\n"
            "007e0000:007fffff boot\n");
  // Without a table the layout is still written, and the line says why there is no flashrom file.
  const std::string Blank = (Dir / "blank.img").string(), NoMap = (Dir / "blank.fmap").string();
  test::WriteBytes(Blank, Bytes(0x10000, 0xFF));
  const test::CommandResult B =
      test::RunCommand({kPortolan.string(), "layout", Blank, "-o", Layout, "--flashrom", NoMap}, Dir / "err");
  EXPECT_EQ(B.Exit, 0) << B.Err;
  EXPECT_NE(B.Out.find(NoMap + ": not written: the module finds no flash map table in " + Blank +
                       ", so there are no areas\n"),
            std::string::npos)
      << B.Out;
  EXPECT_FALSE(fs::exists(NoMap));
  EXPECT_EQ(nlohmann::json::parse(test::ReadText(Layout))["size"], "0x10000") << test::ReadText(Layout);
  // Bad input: one line, exit 2.
  for (const auto &Args : std::vector<std::vector<std::string>>{{(Dir / "missing.img").string(), "-o", Layout},
                                                                {Dir.string(), "-o", Layout}}) {
    std::vector<std::string> Argv = {kPortolan.string(), "layout"};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    const test::CommandResult E = test::RunCommand(Argv, Dir / "err");
    EXPECT_EQ(E.Exit, 2) << E.Err;
    EXPECT_EQ(std::count(E.Err.begin(), E.Err.end(), '\n'), 1) << E.Err;
  }
}

// What layout writes for the largest images build takes back: 16 MiB of
// random bytes (32 MiB of hex digits), and 16 MiB holding one byte in every
// 33, each its own placement (the most placements there can be: 47 MiB; a
// minute and 1.7 GB under the sanitizer, so the plain build alone runs it).
TEST(LayoutCommand, TheLargestLayoutsBuildBack) {
  ASSERT_TRUE(fs::exists(kPortolan)) << kPortolan << " is not built";
  const test::Scratch S("layout");
  Bytes Random(16u << 20);
  std::mt19937 Generator(24);
  for (auto &B : Random) B = static_cast<std::uint8_t>(Generator());
  Bytes Sparse(16u << 20, 0xFF);
  for (std::size_t I = 0; I < Sparse.size(); I += 33) Sparse[I] = 0x01;
  for (const auto &[Name, Image] : {std::pair{"random", &Random}, std::pair{"sparse", &Sparse}}) {
    SCOPED_TRACE(Name);
    if (test::kSanitized && Image == &Sparse) continue;
    test::WriteBytes(S / "image", *Image);
    const test::CommandResult L = test::RunCommand(
        {kPortolan.string(), "layout", (S / "image").string(), "-o", (S / "layout.json").string()}, S / "err");
    ASSERT_EQ(L.Exit, 0) << L.Err;
    EXPECT_GT(fs::file_size(S / "layout.json"), 16u << 20);
    const test::CommandResult B = test::RunCommand(
        {kPortolan.string(), "build", (S / "layout.json").string(), "-o", (S / "again").string()}, S / "err");
    ASSERT_EQ(B.Exit, 0) << B.Err;
    EXPECT_TRUE(test::ReadBytes(S / "again") == *Image);
  }
}

TEST(LayoutCommand, FmapIsWrittenWithWhatItLeavesOutOrNotAtAll) {
  ASSERT_TRUE(fs::exists(kPortolan)) << kPortolan << " is not built";
  const test::Scratch S("layout-fmap");
  const fs::path &Dir = S.Dir;
  nlohmann::json Small = test::SmallFlashLayout();
  Small[test::kSmallFlashEntries].push_back({{"kind", 0}, {"area_type", 6}, {"base", "0xFE000000"}, {"length", 16}});
  const std::string Image = (Dir / "small.img").string(), Layout = (Dir / "small.json").string(),
                    Fmap = (Dir / "small.fmap").string();
  test::WriteBytes(Image, layout::BuildLayout(Small.dump(), "small.json", ".").Build());
  const test::CommandResult R =
      test::RunCommand({kPortolan.string(), "layout", Image, "-o", Layout, "--fmap", Fmap}, Dir / "err");
  EXPECT_EQ(R.Exit, 0) << R.Err;
  EXPECT_NE(R.Out.find(Fmap + ": FMAP of 5 areas\n"), std::string::npos) << R.Out;
  EXPECT_EQ(R.Err,
            "warning: " + Fmap +
                ": left out of the FMAP: area [5] type_06 0xFE000000-0xFE00000F: does not lie inside the image\n");
  EXPECT_EQ(test::ReadBytes(Fmap).size(), 56u + 5 * 42u);
  // Without a table: the layout, and a line saying why there is no FMAP.
  const std::string Blank = (Dir / "blank.img").string(), NoMap = (Dir / "blank.fmap").string();
  test::WriteBytes(Blank, Bytes(0x10000, 0xFF));
  const test::CommandResult B =
      test::RunCommand({kPortolan.string(), "layout", Blank, "-o", Layout, "--fmap", NoMap}, Dir / "err");
  EXPECT_EQ(B.Exit, 0) << B.Err;
  EXPECT_NE(B.Out.find(NoMap + ": not written: the module finds no flash map table in " + Blank), std::string::npos)
      << B.Out;
  EXPECT_FALSE(fs::exists(NoMap));
  // An FMAP that cannot be written: one line, exit 2, nothing left behind.
  const test::CommandResult E =
      test::RunCommand({kPortolan.string(), "layout", Image, "-o", Layout, "--fmap", Dir.string()}, Dir / "err");
  EXPECT_EQ(E.Exit, 2) << E.Err;
  EXPECT_EQ(std::count(E.Err.begin(), E.Err.end(), '\n'), 1) << E.Err;
  EXPECT_NE(E.Err.find("not a regular file"), std::string::npos) << E.Err;
}

}  // namespace
}  // namespace portolan
