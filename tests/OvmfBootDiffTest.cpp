// Portolan under a real PEI core: OVMF's IA32 build dispatches portolan.ffs,
// its X64 build, whose PEI runs in long mode, portolan-x64.ffs (before memory
// in place, or after memory), and the observer PEIM of the same architecture
// reports what it left behind (scripts/boot-ovmf.sh). The host must predict
// it: `portolan run --json --boot-fv 0x820000 --round-hob-lengths --arch ARCH`
// on the very flash the processor saw gives the same boot mode, PPIs,
// GUID-extension HOBs byte for byte (bytes the module leaves unwritten aside),
// query answers, and the pool the queries took.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Guid.h"
#include "PiHob.h"
#include "fixtures/BootRuns.h"
#include "fixtures/ScratchFiles.h"
#include "guid/GuidText.h"
#include "image/Pe32Image.h"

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
  const char *OvmfCode;
  const char *Package;
  const char *Suffix;  // of the PEIMs' file names
};
const Arch kIa32{"ia32", "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd", "ovmf-ia32", ""};
const Arch kX64{"x64", "/usr/share/OVMF/OVMF_CODE.fd", "ovmf", "-x64"};

struct Case {
  const Arch *Target;
  const char *Name;
  const char *Layout;  // from the source tree
  bool PreMemory;
  bool OvmfFlash;  // OVMF's own VARS unit: the layout gives only the queries
  // What the row is for, as the host sees it.
  const char *StatusName;
  unsigned BootModeAfter;
  unsigned GuidHobs;
  unsigned Ppis;
};

// The test's name: the IA32 rows' as they always were, the X64 rows' after "x64_".
std::string RowName(const Case &C) { return std::string(C.Target == &kX64 ? "x64_" : "") + C.Name; }
void PrintTo(const Case &C, std::ostream *Out) { *Out << RowName(C); }

// The same rows for both architectures.
const Case kCases[] = {
    {&kIa32, "sample_after_memory", "examples/sample-boot-layout.json", false, false, "EFI_SUCCESS", 0x00, 6, 2},
    {&kIa32, "sample_before_memory", "examples/sample-boot-layout.json", true, false, "EFI_SUCCESS", 0x00, 6, 2},
    {&kIa32, "main_area_damaged", "tests/boot/recovery.json", false, false, "EFI_SUCCESS", 0x20, 4, 3},
    {&kIa32, "table_out_of_reach", "tests/ovmf/table-out-of-reach.json", false, false, "EFI_NOT_FOUND", 0x00, 0, 0},
    {&kIa32, "ovmf_own_flash", "examples/sample-boot-layout.json", false, true, "EFI_NOT_FOUND", 0x00, 0, 0},
    {&kX64, "sample_after_memory", "examples/sample-boot-layout.json", false, false, "EFI_SUCCESS", 0x00, 6, 2},
    {&kX64, "sample_before_memory", "examples/sample-boot-layout.json", true, false, "EFI_SUCCESS", 0x00, 6, 2},
    {&kX64, "main_area_damaged", "tests/boot/recovery.json", false, false, "EFI_SUCCESS", 0x20, 4, 3},
    {&kX64, "table_out_of_reach", "tests/ovmf/table-out-of-reach.json", false, false, "EFI_NOT_FOUND", 0x00, 0, 0},
    {&kX64, "ovmf_own_flash", "examples/sample-boot-layout.json", false, true, "EFI_NOT_FOUND", 0x00, 0, 0},
};

// Every name the module could give a HOB on this flash: its own, and the
// area GUID of every Kind 1 entry of every table in the image.
std::set<std::string> ModuleHobNames(const json &Inspected, const json &Host) {
  std::set<std::string> Names = {portolan::guid::FormatGuid(gFlashMapHobGuid),
                                 portolan::guid::FormatGuid(gFlashMapFileGuid)};
  for (const json &Table : Inspected.at("flash_maps")) {
    for (const json &Area : Table.at("areas")) {
      if (Area.at("kind") == 1) Names.insert(Area.at("area_guid").get<std::string>());
    }
  }
  for (const json &H : portolan::test::GuidHobsOf(Host)) Names.insert(H.at("name").get<std::string>());
  return Names;
}

// Payload hex with the bytes that differ between two fills of new HOBs
// replaced by "..": those the module leaves unwritten, the rounding tail
// among them. A real core leaves whatever its heap held there.
std::string Masked(const std::string &Payload, const std::string &A, const std::string &B) {
  std::string Out = Payload;
  for (std::size_t I = 0; I + 1 < Out.size() && I + 1 < A.size() && I + 1 < B.size(); I += 2) {
    if (A.compare(I, 2, B, I, 2) != 0) Out.replace(I, 2, "..");
  }
  return Out;
}

// An area answer's hob_index replaced by the position of that HOB among the
// compared ones: the real list holds the core's and other PEIMs' HOBs too.
json WithHobPosition(json Answer, const json &Report, const std::vector<json> &Compared) {
  if (!Answer.contains("hob_index") || Answer.at("hob_index").is_null()) return Answer;
  const json &Hob = Report.at("hobs").at(Answer.at("hob_index").get<std::size_t>());
  int Position = -1;
  for (std::size_t I = 0; I < Compared.size(); ++I) {
    if (Compared[I] == Hob) Position = static_cast<int>(I);
  }
  Answer["hob_index"] = Position;
  return Answer;
}

// The lengths of the pool HOBs the queries made: the host's after those of
// its entry (the successful AllocatePool calls before the first LocatePpi),
// on the real list its last ones, since the observer takes pages, not pool.
std::vector<json> QueryPoolOf(const json &Report, const json *Host = nullptr) {
  std::vector<json> Pool;
  for (const json &H : Report.at("hobs")) {
    if (H.at("type") == EFI_HOB_TYPE_MEMORY_POOL) Pool.push_back(H.at("length"));
  }
  if (Host == nullptr) {
    std::size_t Entry = 0;
    for (const json &C : Report.at("calls")) {
      if (C.at("service") == "LocatePpi") break;
      if (C.at("service") == "AllocatePool" && C.at("status") == "0x00000000") ++Entry;
    }
    Pool.erase(Pool.begin(), Pool.begin() + static_cast<std::ptrdiff_t>(std::min(Entry, Pool.size())));
  } else {
    const std::size_t Want = QueryPoolOf(*Host).size();
    Pool.erase(Pool.begin(), Pool.end() - static_cast<std::ptrdiff_t>(std::min(Want, Pool.size())));
  }
  return Pool;
}

class OvmfBootDiff : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Arch &A = *GetParam().Target;
    const fs::path Firmware = kBuild / "firmware";
    const std::string Why = portolan::test::WhyNotBootable({kBuild / "portolan", kBuild / "portolan_query_ffs",
                                                            Firmware / (std::string("portolan") + A.Suffix + ".ffs"),
                                                            Firmware / (std::string("observer") + A.Suffix + ".ffs")});
    if (!Why.empty()) GTEST_SKIP() << Why;
    if (!fs::exists(A.OvmfCode)) GTEST_SKIP() << A.OvmfCode << " missing (Debian " << A.Package << "): nothing booted";
    Dir.emplace("ovmfdiff");
  }
  std::optional<portolan::test::Scratch> Dir;
};

TEST_P(OvmfBootDiff, RealCoreAndHostAgree) {
  const Case &C = GetParam();
  const fs::path Err = Dir->Dir / "stderr.txt";
  const fs::path Kept = Dir->Dir / "kept";
  std::vector<std::string> Boot = {(kSource / "scripts" / "boot-ovmf.sh").string(),
                                   (kSource / C.Layout).string(),
                                   "--keep",
                                   Kept.string(),
                                   "--timeout",
                                   "120",
                                   "--arch",
                                   C.Target->Name};
  if (C.PreMemory) Boot.push_back("--pre-memory");
  if (C.OvmfFlash) Boot.push_back("--ovmf-flash");
  const CommandResult Booted = portolan::test::RunBuilt(Boot, Err);
  ASSERT_EQ(Booted.Exit, 0) << Booted.Err;
  const json Real = json::parse(Booted.Out);

  // The host on the same flash, asking what the layout's query file asks,
  // under two fills of new HOBs to tell the bytes the module writes; every
  // pool HOB listed, as the observer lists them, so hob_index means the same.
  json Host[2];
  const char *Fills[2] = {"0xA5", "0x5A"};
  for (int I = 0; I < 2; ++I) {
    const portolan::test::HostRun Run =
        portolan::test::HostRunOf(Kept / "flash.img", Kept / "layout.img",
                                  {"--boot-fv", "0x820000", "--round-hob-lengths", "--hob-fill", Fills[I], "--all-pool",
                                   "--arch", C.Target->Name});
    ASSERT_NE(Run.Queries, 0u) << C.Layout << ": the row asks the PPIs something";
    const CommandResult R = portolan::test::RunBuilt(Run.Argv, Err);
    ASSERT_TRUE(R.Exit == 0 || R.Exit == 1) << R.Err;
    Host[I] = json::parse(R.Out);
  }
  const CommandResult Inspected = portolan::test::RunCommand(
      {(kBuild / "portolan").string(), "inspect", (Kept / "flash.img").string(), "--json"}, Err);
  ASSERT_TRUE(Inspected.Exit == 0 || Inspected.Exit == 1) << Inspected.Err;
  const json &H = Host[0];

  // The row is what it claims to be.
  EXPECT_EQ(H.at("status_name"), C.StatusName);
  EXPECT_EQ(H.at("boot_mode").at("after"), C.BootModeAfter);
  EXPECT_EQ(H.at("ppis").size(), C.Ppis);

  // What the observer can see agrees with the host.
  EXPECT_EQ(Real.at("boot_fv"), H.at("boot_fv"));
  EXPECT_EQ(Real.at("boot_mode").at("after"), H.at("boot_mode").at("after"));
  EXPECT_EQ(Real.at("ppis"), H.at("ppis"));

  const std::set<std::string> Names = ModuleHobNames(json::parse(Inspected.Out), H);
  std::vector<json> HostHobs = portolan::test::GuidHobsOf(H, &Names);
  std::vector<json> RealHobs = portolan::test::GuidHobsOf(Real, &Names);
  const std::vector<json> OtherFill = portolan::test::GuidHobsOf(Host[1], &Names);
  ASSERT_EQ(HostHobs.size(), C.GuidHobs);
  ASSERT_EQ(OtherFill.size(), HostHobs.size());
  ASSERT_EQ(RealHobs.size(), HostHobs.size()) << "GUID-extension HOBs the module made";
  std::vector<json> HostMasked = HostHobs, RealMasked = RealHobs;
  for (std::size_t I = 0; I < HostHobs.size(); ++I) {
    const std::string A = HostHobs[I].at("payload"), B = OtherFill[I].at("payload");
    HostMasked[I]["payload"] = Masked(A, A, B);
    RealMasked[I]["payload"] = Masked(RealHobs[I].at("payload"), A, B);
    EXPECT_EQ(RealMasked[I], HostMasked[I]) << "GUID-extension HOB " << I;
  }

  if (C.PreMemory) {
    // As built: Portolan's file in PEIFV is portolan.ffs, only its image
    // rebased, with no section added to align it.
    const CommandResult Code = portolan::test::RunCommand(
        {(kBuild / "portolan").string(), "inspect", (Kept / "code.fd").string(), "--json"}, Err);
    ASSERT_TRUE(Code.Exit == 0 || Code.Exit == 1) << Code.Err;
    const json Volumes = json::parse(Code.Out).at("nested_volumes");
    std::optional<std::uint64_t> Placed;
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
  }

  ASSERT_EQ(Real.at("queries").size(), H.at("queries").size());
  for (std::size_t I = 0; I < H.at("queries").size(); ++I) {
    EXPECT_EQ(WithHobPosition(Real.at("queries")[I], Real, RealHobs), WithHobPosition(H.at("queries")[I], H, HostHobs))
        << "query " << I;
  }
  // The pool the lookups took, predicted for the row's architecture: the
  // store contexts and list nodes hold pointers.
  EXPECT_EQ(QueryPoolOf(Real, &H), QueryPoolOf(H)) << "pool HOBs of the queries";
}

// Bad invocations and a missing OVMF or QEMU end in one line naming the
// problem and exit 2, before anything boots.
TEST(OvmfBootScript, RefusesWhatItCannotBoot) {
  const portolan::test::Scratch Scratch("ovmfscript");
  const fs::path &Dir = Scratch.Dir;
  fs::create_directories(Dir / "no-ovmf");
  fs::create_directories(Dir / "ovmf");
  for (const char *Unit : {"OVMF32_CODE_4M.secboot.fd", "OVMF32_VARS_4M.fd", "OVMF_CODE.fd", "OVMF_VARS.fd"}) {
    std::ofstream(Dir / "ovmf" / Unit) << "";
  }
  const std::string Script = (kSource / "scripts" / "boot-ovmf.sh").string();
  const std::string Sample = (kSource / "examples" / "sample-boot-layout.json").string();
  const std::string FakeOvmf = "OVMF_DIR=" + (Dir / "ovmf").string();
  std::ofstream(Dir / "small.json") << R"({"size": "4MiB", "volumes": []})";
  struct Bad {
    std::vector<std::string> Argv;
    std::vector<std::string> Env;
    const char *Message;
    bool NeedsFirmware;  // gets as far as building the layout
  };
  const Bad Cases[] = {
      {{Script}, {}, "usage: scripts/boot-ovmf.sh LAYOUT", false},
      {{Script, Sample, "--later"}, {}, "unknown option --later", false},
      {{Script, Sample, Sample}, {}, "more than one layout", false},
      {{Script, (Dir / "missing.json").string()}, {}, "missing.json: no such file", false},
      {{Script, Dir.string()}, {}, ": not a regular file", false},
      {{Script, Sample, "--timeout", "soon"}, {}, "timeout \"soon\" is not a whole number", false},
      {{Script, Sample, "--arch", "arm"}, {}, "--arch arm: give ia32 or x64", false},
      {{Script, Sample}, {"OVMF_DIR=" + (Dir / "no-ovmf").string()}, "(Debian package ovmf-ia32", false},
      {{Script, Sample, "--arch", "x64"}, {"OVMF_DIR=" + (Dir / "no-ovmf").string()}, "(Debian package ovmf;", false},
      {{Script, Sample},
       {FakeOvmf, "QEMU=" + (Dir / "no-qemu").string()},
       "no-qemu not found (Debian package qemu-system-x86",
       false},
      {{Script, (Dir / "small.json").string()},
       {FakeOvmf, "QEMU=true"},
       "the OVMF boot takes the first 4 MiB of an 8 MiB layout",
       true},
      {{Script, (Dir / "small.json").string(), "--arch", "x64"},
       {FakeOvmf, "QEMU=true"},
       "the OVMF boot takes the first 6 MiB of an 8 MiB layout",
       true},
  };
  for (const Bad &C : Cases) {
    if (C.NeedsFirmware && !fs::exists(kBuild / "firmware" / "observer.ffs")) continue;
    std::vector<std::string> Env = C.Env;
    Env.push_back("PORTOLAN=" + (kBuild / "portolan").string());
    const CommandResult R = portolan::test::RunCommand(C.Argv, Dir / "stderr.txt", Env);
    EXPECT_EQ(R.Exit, 2) << C.Message;
    EXPECT_NE(R.Err.find(C.Message), std::string::npos) << R.Err;
    EXPECT_EQ(R.Out, "") << C.Message;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, OvmfBootDiff, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &I) { return RowName(I.param); });

}  // namespace
