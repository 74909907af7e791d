// SPDX-License-Identifier: Apache-2.0
// The IA-32 PEIM booted under QEMU by the boot stub must do exactly what the
// host build does under the emulated Foundation: same entry status, boot mode,
// GUID-extension HOBs byte for byte, PPIs, service calls and PPI answers.
// Each corpus layout is built with `portolan build`, run with `portolan run
// --json` (asking what the image's query file asks) and booted with
// scripts/boot.sh, both ways: with every pool HOB and AllocatePool call
// listed (--all-pool), and folded into runs, as both write them by default.
#include <gtest/gtest.h>

#include <algorithm>

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "PiHob.h"
#include "fixtures/BootRuns.h"
#include "fixtures/ScratchFiles.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using portolan::test::CommandResult;

const fs::path kSource = PORTOLAN_SOURCE_DIR;
const fs::path kBuild = PORTOLAN_BINARY_DIR;

// What must hold for each layout, so the corpus keeps proving what it is for.
struct Case {
  const char *Layout;  // from the source tree
  const char *StatusName;
  const char *Stage;  // located.stage
  unsigned BootModeAfter;
  unsigned GuidHobs;
  unsigned Ppis;
};

void PrintTo(const Case &C, std::ostream *Out) { *Out << C.Layout; }

const Case kCases[] = {
    {"examples/sample-boot-layout.json", "EFI_SUCCESS", "fixed_volume", 0x00, 6, 2},
    {"tests/boot/stage2-volume.json", "EFI_SUCCESS", "volume_below_boot", 0x00, 5, 2},
    {"tests/boot/raw-scan.json", "EFI_SUCCESS", "raw_scan", 0x00, 4, 2},
    {"tests/boot/recovery.json", "EFI_SUCCESS", "fixed_volume", 0x20, 4, 3},
    {"tests/boot/no-table.json", "EFI_NOT_FOUND", "none", 0x00, 0, 0},
    {"tests/boot/config-values.json", "EFI_SUCCESS", "fixed_volume", 0x00, 3, 2},
    {"tests/boot/primary-broken.json", "EFI_SUCCESS", "fixed_volume", 0x00, 2, 2},
    {"tests/boot/odd-volumes.json", "EFI_SUCCESS", "raw_scan", 0x00, 4, 2},
    {"tests/boot/flash-4mib.json", "EFI_SUCCESS", "volume_below_boot", 0x00, 6, 2},
    {"tests/boot/flash-16mib.json", "EFI_SUCCESS", "fixed_volume", 0x20, 5, 3},
};

// Each entry of a listing as (type, how many HOBs it stands for).
std::vector<std::pair<int, int>> HobRunsOf(const json &Report) {
  std::vector<std::pair<int, int>> Out;
  for (const json &H : Report.at("hobs")) Out.emplace_back(H.at("type").get<int>(), H.value("count", 1));
  return Out;
}

// A full listing folded as the reports fold it by default: each run of
// consecutive memory pool HOBs as one {"type": 7, "count", "bytes"}.
json FoldedHobs(const json &Hobs) {
  json Out = json::array();
  for (const json &H : Hobs) {
    if (H.at("type") != EFI_HOB_TYPE_MEMORY_POOL) {
      Out.push_back(H);
    } else if (!Out.empty() && Out.back().at("type") == EFI_HOB_TYPE_MEMORY_POOL) {
      Out.back()["count"] = Out.back().at("count").get<unsigned>() + 1;
      Out.back()["bytes"] = Out.back().at("bytes").get<unsigned>() + H.at("length").get<unsigned>();
    } else {
      Out.push_back({{"type", EFI_HOB_TYPE_MEMORY_POOL}, {"count", 1}, {"bytes", H.at("length")}});
    }
  }
  return Out;
}

class BootDiff : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const std::string Why = portolan::test::WhyNotBootable(
        {kBuild / "portolan", kBuild / "firmware" / "portolan.efi", kBuild / "firmware" / "portolan-boot.bin"});
    if (!Why.empty()) GTEST_SKIP() << Why;
    Dir.emplace("bootdiff");
  }

  // The host's report and the stub's on Image, Options (--all-pool or none) given to both.
  void RunBoth(const fs::path &Image, const std::vector<std::string> &Options, json *Host, json *Booted) {
    const fs::path Err = Dir->Dir / "stderr.txt";
    const portolan::test::HostRun Run = portolan::test::HostRunOf(Image, Image, Options);
    ASSERT_NE(Run.Queries, 0u) << GetParam().Layout << ": the corpus asks the PPIs something";
    const CommandResult H = portolan::test::RunBuilt(Run.Argv, Err);
    ASSERT_TRUE(H.Exit == 0 || H.Exit == 1) << H.Err;
    std::vector<std::string> Boot = {(kSource / "scripts" / "boot.sh").string(), Image.string(), "60"};
    Boot.insert(Boot.end(), Options.begin(), Options.end());
    const CommandResult B = portolan::test::RunBuilt(Boot, Err);
    ASSERT_TRUE(B.Exit == 0 || B.Exit == 1) << B.Err;
    EXPECT_EQ(B.Exit, H.Exit) << "boot.sh and portolan run disagree on the entry's success";
    *Host = json::parse(H.Out);
    *Booted = json::parse(B.Out);
  }

  std::optional<portolan::test::Scratch> Dir;
};

TEST_P(BootDiff, QemuAndHostAgree) {
  const Case &C = GetParam();
  const fs::path Image = Dir->Dir / "image.bin";
  const CommandResult Built = portolan::test::RunBuilt(
      {(kBuild / "portolan").string(), "build", (kSource / C.Layout).string(), "-o", Image.string()},
      Dir->Dir / "stderr.txt");
  ASSERT_EQ(Built.Exit, 0) << Built.Err;

  // Every pool HOB and AllocatePool call listed on both sides.
  json H, B;
  ASSERT_NO_FATAL_FAILURE(RunBoth(Image, {"--all-pool"}, &H, &B));

  // The corpus case is what it claims to be.
  EXPECT_EQ(H.at("status_name"), C.StatusName);
  EXPECT_EQ(H.at("located").at("stage"), C.Stage);
  EXPECT_EQ(H.at("boot_mode").at("after"), C.BootModeAfter);
  EXPECT_EQ(portolan::test::GuidHobsOf(H).size(), C.GuidHobs);
  EXPECT_EQ(H.at("ppis").size(), C.Ppis);

  // The two builds agree.
  for (const char *Key : {"status", "status_name", "boot_fv", "located", "boot_mode", "ppis", "calls", "queries"}) {
    EXPECT_EQ(B.at(Key), H.at(Key)) << "\"" << Key << "\" differs";
  }
  EXPECT_EQ(portolan::test::GuidHobsOf(B), portolan::test::GuidHobsOf(H)) << "GUID-extension HOBs differ";
  // One flash window for both builds: the stub reports the base its PEIM decodes.
  EXPECT_EQ(B.at("flash_base"), H.at("flash_window").at("flash_base"));
  // The whole list: the host predicts the IA-32 PEIM's pool requests, whose
  // records hold 4-byte pointers, so every pool HOB has the stub's length.
  EXPECT_EQ(H.at("arch"), "ia32");
  EXPECT_EQ(B.at("hobs"), H.at("hobs"));

  // Folded, as both write them by default: the same runs in the same places,
  // and hob_index counting the folded list on both sides.
  json HF, BF;
  ASSERT_NO_FATAL_FAILURE(RunBoth(Image, {}, &HF, &BF));
  for (const char *Key : {"status", "status_name", "boot_fv", "located", "boot_mode", "ppis", "queries"}) {
    EXPECT_EQ(BF.at(Key), HF.at(Key)) << "folded: \"" << Key << "\" differs";
  }
  EXPECT_EQ(BF.at("calls"), HF.at("calls")) << "folded: \"calls\" differs, the runs' bytes included";
  EXPECT_EQ(BF.at("hobs"), HF.at("hobs")) << "folded: the runs of HOBs differ, their bytes included";
  EXPECT_EQ(portolan::test::GuidHobsOf(BF), portolan::test::GuidHobsOf(HF)) << "folded: GUID-extension HOBs differ";
  EXPECT_EQ(HobRunsOf(BF), HobRunsOf(HF));
  // And the stub folds exactly the list it gives in full.
  EXPECT_EQ(BF.at("hobs"), FoldedHobs(B.at("hobs")));
  // Its runs' bytes are the sizes asked: each AllocatePool that succeeded made
  // one pool HOB, 8 bytes of header and the size rounded up to 8.
  unsigned Allocated = 0, Asked = 0, PoolHobs = 0, PoolBytes = 0;
  for (const json &E : BF.at("calls")) {
    if (E.at("service") != "AllocatePool" || E.at("status") != "0x00000000") continue;
    Allocated += E.at("count").get<unsigned>();
    Asked += E.at("bytes").get<unsigned>();
  }
  for (const json &Run : BF.at("hobs")) {
    if (Run.at("type") != EFI_HOB_TYPE_MEMORY_POOL) continue;
    PoolHobs += Run.at("count").get<unsigned>();
    PoolBytes += Run.at("bytes").get<unsigned>();
  }
  EXPECT_EQ(Allocated, PoolHobs);
  EXPECT_LE(Asked + 8 * PoolHobs, PoolBytes);
  EXPECT_LE(PoolBytes, Asked + 15 * PoolHobs);

  // As text, portolan boot reads as run does, line for line, but for the two
  // lines that say who ran the module and who named the boot volume.
  portolan::test::HostRun Text = portolan::test::HostRunOf(Image, Image, {});
  Text.Argv.erase(std::find(Text.Argv.begin(), Text.Argv.end(), "--json"));
  const CommandResult HT = portolan::test::RunBuilt(Text.Argv, Dir->Dir / "stderr.txt");
  const CommandResult BT =
      portolan::test::RunBuilt({(kBuild / "portolan").string(), "boot", Image.string()}, Dir->Dir / "stderr.txt");
  ASSERT_EQ(BT.Exit, HT.Exit) << BT.Err;
  std::string Said = BT.Out;
  const std::string Core = "ran under    the boot stub\n", Fv = " (its FfsFindNextVolume)";
  ASSERT_NE(Said.find(Core), std::string::npos) << Said;
  Said.erase(Said.find(Core), Core.size());
  ASSERT_NE(Said.find(Fv), std::string::npos) << Said;
  Said.replace(Said.find(Fv), Fv.size(), " (found in the image)");
  EXPECT_EQ(Said, HT.Out);
}

INSTANTIATE_TEST_SUITE_P(Corpus, BootDiff, testing::ValuesIn(kCases), [](const testing::TestParamInfo<Case> &I) {
  std::string Name = fs::path(I.param.Layout).stem().string();
  for (char &Ch : Name) {
    if (!std::isalnum(static_cast<unsigned char>(Ch))) Ch = '_';
  }
  return Name;
});

}  // namespace
