// SPDX-License-Identifier: Apache-2.0
// The builder's volumes as fwupd's parser reads them: every sound volume of
// the sample, its bootable twin and the boot corpus parses, and fwupd meets
// the files our walk meets, in order, after the pad file that holds an
// extension header (fwupd starts the file list at HeaderLength, the PI walk
// after the extension header).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "guid/GuidText.h"
#include "layout/Layout.h"
#include "review/Review.h"
#include "fixtures/Fwupd.h"
#include "fixtures/ScratchFiles.h"

namespace portolan {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = PORTOLAN_SOURCE_DIR;
const fs::path kFirmware = fs::path(PORTOLAN_BINARY_DIR) / "firmware";

bool HaveFirmware() { return fs::exists(kFirmware / "portolan.efi") && fs::exists(kFirmware / "portolan-boot.bin"); }

// The bootable layouts carry the PEIM and the boot stub: only a build with the
// firmware has them.
std::vector<fs::path> Layouts() {
  std::vector<fs::path> L = {kSource / "examples/sample-layout.json"};
  if (HaveFirmware()) {
    L.push_back(kSource / "examples/sample-boot-layout.json");
    for (const auto &E : fs::directory_iterator(kSource / "tests/boot")) {
      if (E.path().extension() == ".json") L.push_back(E.path());
    }
  }
  std::sort(L.begin(), L.end());
  return L;
}

TEST(Fwupd, ReadsTheBuildersVolumesAsOurWalkDoes) {
  if (!test::HaveFwupdTool()) GTEST_SKIP() << "fwupdtool (Debian's fwupd) not installed";
  // What fwupd cannot read: a volume of erase polarity 0 with free space
  // (fwupd takes the zero bytes for a file of length 0) and, in such a volume,
  // an extension header, after which fwupd reads entries on from
  // ExtHeaderOffset + ExtHeaderSize until one of size 0xFFFF, meeting zero
  // bytes there, whatever entries the header holds.
  const std::map<std::pair<std::string, std::uint32_t>, std::string> Refused = {
      {{"odd-volumes.json", 0xFF9C0000}, "EFI_VOLUME_EXT_ENTRY invalid size"},
  };
  const std::string PadName = "ffffffff-ffff-ffff-ffff-ffffffffffff";
  test::Scratch S("fwupd");
  setenv("PORTOLAN_FIRMWARE_DIR", kFirmware.c_str(), 1);
  std::size_t Parsed = 0;
  for (const fs::path &Path : Layouts()) {
    const image::Image Img = layout::BuildLayoutFile(Path);
    const image::Bytes Bytes = Img.Build();
    const inspect::Report R = inspect::InspectImage(Bytes, {}, Path.filename().string());
    for (const image::VolumeLayout &L : Img.Volumes()) {
      const std::string Name = Path.filename().string();
      SCOPED_TRACE(Name + " volume at " + std::to_string(L.Base));
      const auto V = std::find_if(R.Volumes.begin(), R.Volumes.end(),
                                  [&](const inspect::VolumeInfo &I) { return I.Base == L.Base; });
      // Damaged on purpose: what the inspector and the module make of those is tested elsewhere.
      if (V == R.Volumes.end() || V->Verdict == inspect::Level::Error ||
          std::uint64_t{L.Base} - Img.Base() + V->FvLength > Bytes.size()) {
        continue;
      }
      const fs::path File = S / (Name + "." + std::to_string(L.Base) + ".fv");
      const std::size_t At = L.Base - Img.Base();
      test::WriteBytes(File, std::span(Bytes).subspan(At, static_cast<std::size_t>(V->FvLength)));
      const test::FwupdReport F = test::ParseWithFwupd(File);
      if (const auto It = Refused.find({Name, L.Base}); It != Refused.end()) {
        EXPECT_NE(F.Exit, 0);
        EXPECT_NE(F.Output.find(It->second), std::string::npos) << F.Output;
        continue;
      }
      EXPECT_EQ(F.Exit, 0) << F.Output;
      std::vector<std::string> Walked;
      if (L.ExtHeaderPadFile) Walked.push_back(PadName);
      for (const inspect::FileInfo &I : V->Files) Walked.push_back(guid::FormatGuid(I.Name));
      EXPECT_EQ(F.FileIds, Walked);
      ++Parsed;
    }
  }
  unsetenv("PORTOLAN_FIRMWARE_DIR");
  EXPECT_GE(Parsed, HaveFirmware() ? 20u : 3u) << "the layouts hold that many sound volumes";
}

// Why the one volume above is refused, apart from its extension header:
// fwupd reads no volume of erase polarity 0 that has free space, and reads
// the same volume once a pad file fills that space.
TEST(Fwupd, ReadsNoErasePolarityZeroVolumeWithFreeSpace) {
  if (!test::HaveFwupdTool()) GTEST_SKIP() << "fwupdtool (Debian's fwupd) not installed";
  test::Scratch S("fwupd-polarity");
  image::FfsFile File;
  File.Name = {0x4e246045, 0xed89, 0x43f7, {0xb8, 0x53, 0xd5, 0x3b, 0x50, 0xe7, 0xcd, 0x1c}};
  File.Sections = {image::Section{EFI_SECTION_RAW, image::Bytes(40, 0x11)}};
  image::Volume V{.Base = 0xFFFF0000, .Length = 0x10000, .ErasePolarity = false};
  V.Files = {File};
  image::Image Free(0x10000, 0x00);
  const image::VolumeLayout L = Free.AddVolume(V);
  V.Files.push_back(image::PadFile(static_cast<std::uint32_t>(L.Base + L.Length - L.FreeSpace), false));
  image::Image Full(0x10000, 0x00);
  Full.AddVolume(V);
  test::WriteBytes(S / "free.fv", Free.Build());
  test::WriteBytes(S / "full.fv", Full.Build());
  const test::FwupdReport WithFreeSpace = test::ParseWithFwupd(S / "free.fv");
  EXPECT_NE(WithFreeSpace.Exit, 0);
  EXPECT_NE(WithFreeSpace.Output.find("invalid FFS length"), std::string::npos) << WithFreeSpace.Output;
  const test::FwupdReport Filled = test::ParseWithFwupd(S / "full.fv");
  EXPECT_EQ(Filled.Exit, 0) << Filled.Output;
}

}  // namespace
}  // namespace portolan
