// The IA-32 PEIM booted under QEMU by the boot stub must do exactly what the
// host build does under the emulated Foundation: same entry status, boot mode,
// GUID-extension HOBs byte for byte, PPIs, service calls and PPI answers.
// Each corpus layout is built with `portolan build`, run with `portolan run
// --json` (asking what the image's query file asks) and booted with
// scripts/boot.sh.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "boot/BootImage.h"
#include "fixtures/Command.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using portolan::test::CommandResult;

const fs::path kSource = PORTOLAN_SOURCE_DIR;
const fs::path kBuild = PORTOLAN_BINARY_DIR;

std::string ReadText(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

CommandResult RunTool(const std::vector<std::string> &Argv, const fs::path &ErrFile) {
  return portolan::test::RunCommand(Argv, ErrFile, {"PORTOLAN_FIRMWARE_DIR=" + (kBuild / "firmware").string()});
}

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
    {"tests/boot/odd-volumes.json", "EFI_SUCCESS", "raw_scan", 0x00, 3, 2},
    {"tests/boot/flash-4mib.json", "EFI_SUCCESS", "volume_below_boot", 0x00, 6, 2},
    {"tests/boot/flash-16mib.json", "EFI_SUCCESS", "fixed_volume", 0x20, 5, 3},
};

std::vector<json> GuidHobsOf(const json &Report) {
  std::vector<json> Out;
  for (const json &H : Report.at("hobs")) {
    if (H.at("type") == EFI_HOB_TYPE_GUID_EXTENSION) Out.push_back(H);
  }
  return Out;
}

std::vector<int> HobTypesOf(const json &Report) {
  std::vector<int> Out;
  for (const json &H : Report.at("hobs")) Out.push_back(H.at("type").get<int>());
  return Out;
}

class BootDiff : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!portolan::test::HaveProgram("qemu-system-i386"))
      GTEST_SKIP() << "qemu-system-i386 not installed (Debian qemu-system-x86): nothing booted";
    for (const fs::path &Needed :
         {kBuild / "portolan", kBuild / "firmware" / "portolan.efi", kBuild / "firmware" / "portolan-boot.bin"}) {
      if (!fs::exists(Needed)) GTEST_SKIP() << Needed << " not built (the firmware build is off): nothing booted";
    }
    Dir = fs::temp_directory_path() / ("portolan-bootdiff-" + std::to_string(getpid()));
    fs::create_directories(Dir);
  }
  void TearDown() override {
    std::error_code Ec;
    if (!Dir.empty()) fs::remove_all(Dir, Ec);
  }
  fs::path Dir;
};

TEST_P(BootDiff, QemuAndHostAgree) {
  const Case &C = GetParam();
  const fs::path Image = Dir / "image.bin";
  const fs::path Err = Dir / "stderr.txt";

  CommandResult Built =
      RunTool({(kBuild / "portolan").string(), "build", (kSource / C.Layout).string(), "-o", Image.string()}, Err);
  ASSERT_EQ(Built.Exit, 0) << Built.Err;

  const std::string Bytes = ReadText(Image);
  const auto Queries = portolan::boot::ReadBootQueries(
      {reinterpret_cast<const std::uint8_t *>(Bytes.data()), Bytes.size()}, Image.string());
  ASSERT_FALSE(Queries.empty()) << C.Layout << ": the corpus asks the PPIs something";

  // The stub lists every pool HOB and AllocatePool call: so must the host run.
  std::vector<std::string> HostArgv = {(kBuild / "portolan").string(), "run", Image.string(), "--json", "--all-pool"};
  for (const auto &Q : Queries) {
    for (std::string &A : portolan::boot::RunArguments(Q)) HostArgv.push_back(A);
  }
  CommandResult Host = RunTool(HostArgv, Err);
  ASSERT_TRUE(Host.Exit == 0 || Host.Exit == 1) << Host.Err;
  CommandResult Booted = RunTool({(kSource / "scripts" / "boot.sh").string(), Image.string(), "60"}, Err);
  ASSERT_TRUE(Booted.Exit == 0 || Booted.Exit == 1) << Booted.Err;
  EXPECT_EQ(Booted.Exit, Host.Exit) << "boot.sh and portolan run disagree on the entry's success";

  const json H = json::parse(Host.Out);
  const json B = json::parse(Booted.Out);

  // The corpus case is what it claims to be.
  EXPECT_EQ(H.at("status_name"), C.StatusName);
  EXPECT_EQ(H.at("located").at("stage"), C.Stage);
  EXPECT_EQ(H.at("boot_mode").at("after"), C.BootModeAfter);
  EXPECT_EQ(GuidHobsOf(H).size(), C.GuidHobs);
  EXPECT_EQ(H.at("ppis").size(), C.Ppis);

  // The two builds agree.
  for (const char *Key : {"status", "status_name", "boot_fv", "located", "boot_mode", "ppis", "calls", "queries"}) {
    EXPECT_EQ(B.at(Key), H.at(Key)) << "\"" << Key << "\" differs";
  }
  EXPECT_EQ(GuidHobsOf(B), GuidHobsOf(H)) << "GUID-extension HOBs differ";
  // One flash window for both builds: the stub reports the base its PEIM decodes.
  EXPECT_EQ(B.at("flash_base"), H.at("flash_window").at("flash_base"));
  // Pool HOBs hold pointer-sized fields, so only their places in the list compare.
  EXPECT_EQ(HobTypesOf(B), HobTypesOf(H));
}

INSTANTIATE_TEST_SUITE_P(Corpus, BootDiff, testing::ValuesIn(kCases), [](const testing::TestParamInfo<Case> &I) {
  std::string Name = fs::path(I.param.Layout).stem().string();
  for (char &Ch : Name) {
    if (!std::isalnum(static_cast<unsigned char>(Ch))) Ch = '_';
  }
  return Name;
});

}  // namespace
