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
  // Where fwupd and PI part: bytes past an extension header's first 20 are
  // extension entries to fwupd, and the builder leaves them zero.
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

}  // namespace
}  // namespace portolan
