// SPDX-License-Identifier: Apache-2.0
// Portolan under a real PEI core: `portolan ovmf --compare` boots each row's
// image under OVMF's IA32 build (portolan.ffs) or its X64 build, whose PEI
// runs in long mode (portolan-x64.ffs), before memory in place or after
// memory, and holds what the observer PEIM saw against the host's run on the
// very flash the processor saw: the boot mode, PPIs, the module's
// GUID-extension HOBs byte for byte (unwritten bytes aside), every answer and
// the pool the queries took. Each row is a test of its own, so ctest runs
// them side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "PiFirmwareVolume.h"
#include "boot/BootImage.h"
#include "edit/VolumeFiles.h"
#include "edit/VolumeTree.h"
#include "fixtures/BootRuns.h"
#include "fixtures/JsonSchema.h"
#include "fixtures/ScratchFiles.h"
#include "guid/GuidText.h"
#include "guid/KnownGuids.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using portolan::test::CommandResult;

const fs::path kSource = PORTOLAN_SOURCE_DIR;
const fs::path kBuild = PORTOLAN_BINARY_DIR;
const char *const kPeiFvName = "6938079b-b503-4e3d-9d24-b28337a25806";  // OVMF's PEIFV, in both builds

// What an architecture's rows boot: OVMF's CODE unit and the PEIMs built for it.
struct Arch {
  const char *Name;  // as --arch spells it
  const char *OvmfCode, *OvmfVars;
  const char *Package;
  const char *Suffix;  // of the PEIMs' file names
};
const Arch kIa32{"ia32", "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd", "/usr/share/OVMF/OVMF32_VARS_4M.fd", "ovmf-ia32",
                 ""};
const Arch kX64{"x64", "/usr/share/OVMF/OVMF_CODE.fd", "/usr/share/OVMF/OVMF_VARS.fd", "ovmf", "-x64"};

struct Case {
  const Arch *Target;
  const char *Name;
  const char *Layout;  // from the source tree; its query file gives the queries
  bool PreMemory;
  bool OvmfFlash;  // OVMF's own flash: the layout gives only the queries
  // What the row is for, as the host sees it.
  const char *StatusName;
  unsigned BootModeAfter;
  unsigned ModuleHobs;
  unsigned Ppis;
  const char *Unseen;  // a note said before the boot, or null
};

// The test's name: the IA32 rows' as they always were, the X64 rows' after "x64_".
std::string RowName(const Case &C) { return std::string(C.Target == &kX64 ? "x64_" : "") + C.Name; }
void PrintTo(const Case &C, std::ostream *Out) { *Out << RowName(C); }

const char *const kSample = "examples/sample-boot-layout.json";
const char *const k4Mib = "tests/boot/flash-4mib.json";
const char *const k16Mib = "tests/boot/flash-16mib.json";

// The same rows for both architectures, but for the 4 MiB part: OVMF IA32's
// 4 MiB of flash cover all of it, OVMF X64's 2 MiB its upper half only.
const Case kCases[] = {
    {&kIa32, "sample_after_memory", kSample, false, false, "EFI_SUCCESS", 0x00, 6, 2, "area [4] boot at 0xFFFE0000"},
    {&kIa32, "sample_before_memory", kSample, true, false, "EFI_SUCCESS", 0x00, 6, 2, nullptr},
    {&kIa32, "main_area_damaged", "tests/boot/recovery.json", false, false, "EFI_SUCCESS", 0x20, 4, 3, nullptr},
    {&kIa32, "table_out_of_reach", "tests/ovmf/table-out-of-reach.json", false, false, "EFI_NOT_FOUND", 0x00, 0, 0,
     nullptr},
    {&kIa32, "ovmf_own_flash", kSample, false, true, "EFI_NOT_FOUND", 0x00, 0, 0, nullptr},
    {&kIa32, "flash_4mib", k4Mib, false, false, "EFI_NOT_FOUND", 0x00, 0, 0, "lies wholly in OVMF IA32's flash"},
    {&kIa32, "flash_16mib", k16Mib, false, false, "EFI_SUCCESS", 0x20, 5, 3, nullptr},
    {&kX64, "sample_after_memory", kSample, false, false, "EFI_SUCCESS", 0x00, 6, 2, "area [4] boot at 0xFFFE0000"},
    {&kX64, "sample_before_memory", kSample, true, false, "EFI_SUCCESS", 0x00, 6, 2, nullptr},
    {&kX64, "main_area_damaged", "tests/boot/recovery.json", false, false, "EFI_SUCCESS", 0x20, 4, 3, nullptr},
    {&kX64, "table_out_of_reach", "tests/ovmf/table-out-of-reach.json", false, false, "EFI_NOT_FOUND", 0x00, 0, 0,
     nullptr},
    {&kX64, "ovmf_own_flash", kSample, false, true, "EFI_NOT_FOUND", 0x00, 0, 0, nullptr},
    {&kX64, "flash_4mib", k4Mib, false, false, "EFI_NOT_FOUND", 0x00, 0, 0,
     "only the fixed volume at 0xFF9B0000 is searched"},
    {&kX64, "flash_16mib", k16Mib, false, false, "EFI_SUCCESS", 0x20, 5, 3, nullptr},
};

class OvmfBootDiff : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Arch &A = *GetParam().Target;
    const fs::path Firmware = kBuild / "firmware";
    const std::string Why =
        portolan::test::WhyNotBootable({kBuild / "portolan", Firmware / (std::string("portolan") + A.Suffix + ".ffs"),
                                        Firmware / (std::string("observer") + A.Suffix + ".ffs")});
    if (!Why.empty()) GTEST_SKIP() << Why;
    if (!fs::exists(A.OvmfCode)) GTEST_SKIP() << A.OvmfCode << " missing (Debian " << A.Package << "): nothing booted";
    if (!portolan::test::HaveProgram(&A == &kX64 ? "qemu-system-x86_64" : "qemu-system-i386")) {
      GTEST_SKIP() << "no QEMU for " << A.Name << ": nothing booted";
    }
    Dir.emplace("ovmfdiff");
  }
  std::optional<portolan::test::Scratch> Dir;
};

TEST_P(OvmfBootDiff, RealCoreAndHostAgree) {
  const Case &C = GetParam();
  const fs::path Err = Dir->Dir / "stderr.txt";
  const fs::path Image = Dir->Dir / "image.img";
  const fs::path Kept = Dir->Dir / "kept,here";  // a comma, which QEMU's option lists would split at
  const CommandResult Built = portolan::test::RunBuilt(
      {(kBuild / "portolan").string(), "build", (kSource / C.Layout).string(), "-o", Image.string()}, Err);
  ASSERT_EQ(Built.Exit, 0) << Built.Err;

  std::vector<std::string> Argv = {(kBuild / "portolan").string(),
                                   "ovmf",
                                   "--compare",
                                   "--json",
                                   "--keep",
                                   Kept.string(),
                                   "--timeout",
                                   "120",
                                   "--arch",
                                   C.Target->Name};
  if (!C.OvmfFlash) Argv.push_back(Image.string());
  if (C.OvmfFlash) Argv.push_back("--ovmf-flash");
  if (C.PreMemory) Argv.push_back("--pre-memory");
  // The layout's own queries, as its boot stub would make them.
  const std::string Bytes = portolan::test::ReadText(Image);
  const auto Queries =
      portolan::boot::ReadBootQueries({reinterpret_cast<const std::uint8_t *>(Bytes.data()), Bytes.size()});
  ASSERT_FALSE(Queries.empty()) << C.Layout << ": the row asks the PPIs something";
  for (const auto &Q : Queries) {
    for (std::string &A : portolan::boot::RunArguments(Q)) Argv.push_back(A);
  }
  const CommandResult R = portolan::test::RunBuilt(Argv, Err);
  ASSERT_TRUE(R.Exit == 0 || R.Exit == 1) << R.Err;
  const json Report = json::parse(R.Out);
  const json &Compare = Report.at("compare");
  EXPECT_EQ(R.Exit, 0) << Compare.at("differences").dump(1);
  EXPECT_TRUE(Compare.at("agree")) << Compare.at("differences").dump(1);
  EXPECT_EQ(Compare.at("differences"), json::array());
  EXPECT_EQ(portolan::test::SchemaProblems(
                json::parse(portolan::test::ReadText(kSource / "docs/schemas/ovmf.schema.json")), Report),
            std::vector<std::string>{});

  // The row is what it claims to be.
  const json &Host = Compare.at("host");
  EXPECT_EQ(Host.at("status_name"), C.StatusName);
  EXPECT_EQ(Host.at("boot_mode_after"), C.BootModeAfter);
  EXPECT_EQ(Host.at("module_hobs"), C.ModuleHobs);
  EXPECT_EQ(Host.at("ppis"), C.Ppis);
  EXPECT_EQ(Report.at("ppis").size(), C.Ppis);
  EXPECT_EQ(Report.at("core"), std::string(C.Target == &kX64 ? "OVMF X64" : "OVMF IA32") + "'s PEI core");
  if (C.Unseen != nullptr) {
    EXPECT_NE(Report.at("ovmf").at("unseen").dump().find(C.Unseen), std::string::npos) << Report.at("ovmf").dump(1);
    EXPECT_NE(R.Err.find(C.Unseen), std::string::npos) << "said on stderr before the boot: " << R.Err;
  }
  for (const char *File : {"code.fd", "vars.fd", "flash.img", "debugcon.txt", "qemu.log"}) {
    EXPECT_TRUE(fs::exists(Kept / File)) << File;
  }
  // The processor saw the image up to OVMF's units, which end at 4 GiB.
  EXPECT_EQ(fs::file_size(Kept / "flash.img"), fs::file_size(Kept / "vars.fd") + fs::file_size(Kept / "code.fd"));
  const std::uintmax_t Ovmf = fs::file_size(C.Target->OvmfCode) + fs::file_size(C.Target->OvmfVars);
  EXPECT_EQ(fs::file_size(Kept / "flash.img"), C.OvmfFlash ? Ovmf : std::max(fs::file_size(Image), Ovmf));

  if (C.PreMemory) {
    // As built: Portolan's file in PEIFV is portolan.ffs, only its image
    // rebased, with no section added to align it.
    const CommandResult Code = portolan::test::RunCommand(
        {(kBuild / "portolan").string(), "inspect", (Kept / "code.fd").string(), "--json"}, Err);
    ASSERT_TRUE(Code.Exit == 0 || Code.Exit == 1) << Code.Err;
    std::optional<std::uint64_t> Placed;
    const json Volumes = json::parse(Code.Out).at("nested_volumes");
    for (const json &V : Volumes) {
      if (V.at("fv_name").get<std::string>() != kPeiFvName) continue;
      for (const json &F : V.at("files")) {
        if (F.at("name").get<std::string>() == portolan::guid::FormatGuid(portolan::guid::kPeimFileGuid)) {
          Placed = F.at("size").get<std::uint64_t>();
        }
      }
    }
    ASSERT_TRUE(Placed.has_value()) << "Portolan's file in PEIFV";
    EXPECT_EQ(*Placed, fs::file_size(kBuild / "firmware" / (std::string("portolan") + C.Target->Suffix + ".ffs")));
    // Portolan alone joins the apriori file, after OVMF's PcdPeim: the
    // observer looks at the end of PEI whichever way Portolan ran.
    const std::vector<std::uint8_t> CodeBytes = portolan::test::ReadBytes(Kept / "code.fd");
    const portolan::edit::ImageVolumes Found = portolan::edit::FindVolumes(CodeBytes);
    const portolan::edit::FoundFile Apriori =
        portolan::edit::SelectFile(Found, "1b45cc0a-156a-428a-af62-49864da0e6e6", std::string(kPeiFvName));
    const std::vector<std::uint8_t> Volume = portolan::edit::ReadVolume(CodeBytes, *Apriori.Volume);
    const std::span<const std::uint8_t> File(Volume.data() + Apriori.File.Offset, Apriori.File.Size);
    std::vector<std::string> Listed;
    for (const portolan::edit::SectionEntry &Sec :
         portolan::edit::ReadSections(File, Apriori.File.HeaderSize, "apriori")) {
      for (std::size_t At = Sec.Offset + Sec.HeaderSize;
           Sec.Type == EFI_SECTION_RAW && At + 16 <= Sec.Offset + Sec.Size; At += 16) {
        Listed.push_back(portolan::guid::FormatGuid(portolan::edit::ReadGuid(File, At)));
      }
    }
    ASSERT_EQ(Listed.size(), 2u);
    EXPECT_EQ(Listed[1], portolan::guid::FormatGuid(portolan::guid::kPeimFileGuid));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, OvmfBootDiff, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &I) { return RowName(I.param); });

// What the command refuses before anything boots: one line, exit 2, nothing on stdout.
TEST(OvmfCommand, RefusesWhatItCannotBoot) {
  const portolan::test::Scratch S("ovmfcommand");
  const std::string Portolan = (kBuild / "portolan").string();
  const std::string Sample = (S.Dir / "sample.img").string();
  ASSERT_EQ(portolan::test::RunCommand({Portolan, "sample", "-o", Sample}, S.Dir / "err").Exit, 0);
  const std::string Layout = (kSource / "examples/sample-layout.json").string();
  const bool Ia32 = fs::exists(kIa32.OvmfCode) && fs::exists(kBuild / "firmware" / "observer.ffs");
  struct Bad {
    std::vector<std::string> Args;
    const char *Message;
    bool NeedsOvmf;  // gets past the units and the firmware files
  };
  const Bad Cases[] = {
      {{"--arch", "arm"}, "--arch: arm is neither ia32 nor x64", false},
      {{"--ovmf-flash", Sample}, "--ovmf-flash boots OVMF's own flash: give no IMAGE with it", false},
      {{"--timeout", "soon"}, "timeout \"soon\" is not a whole number", true},
      {{"--code", (S.Dir / "missing.fd").string()}, "missing.fd: no such file", false},
      {{"--vars", (S.Dir / "missing.fd").string()}, "missing.fd: no such file", true},
      {{"--peim", (S.Dir / "missing.ffs").string()}, "missing.ffs: no such file", true},
      {{"--qemu", "no-such-qemu-here"}, "no-such-qemu-here not found (Debian package qemu-system-x86", true},
      {{Layout}, "looks like a layout file", true},
      {{"--area", "1:null"}, "the boot stub makes no area query with a null out-pointer", true},
      {{"--code", kX64.OvmfCode, "--arch", "ia32"},
       "--arch ia32: /usr/share/OVMF/OVMF_CODE.fd runs its PEI as x64",
       true},
      {{"--peim", (kBuild / "firmware" / "portolan-x64.ffs").string()},
       "its image is for x64 (machine 0x8664), but the images in volume 6938079b",
       true},
  };
  for (const Bad &C : Cases) {
    SCOPED_TRACE(C.Message);
    if (C.NeedsOvmf && !Ia32) continue;
    std::vector<std::string> Argv = {Portolan, "ovmf"};
    Argv.insert(Argv.end(), C.Args.begin(), C.Args.end());
    const CommandResult R = portolan::test::RunBuilt(Argv, S.Dir / "err");
    EXPECT_EQ(R.Exit, 2);
    EXPECT_NE(R.Err.find(C.Message), std::string::npos) << R.Err;
    EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 1) << R.Err;
    EXPECT_EQ(R.Out, "");
  }
}

}  // namespace
