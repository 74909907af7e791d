// SPDX-License-Identifier: Apache-2.0
// The machine contract: every JSON report of `portolan run`, `portolan
// inspect`, `portolan diff` and `portolan boot` carries its schema number and conforms to its
// schema file in docs/schemas/; every finding has a documented code and an address, and
// `inspect --fail-on` and `--allow` steer the exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Base.h"
#include "review/FindingCodes.h"
#include "fixtures/Command.h"
#include "fixtures/JsonSchema.h"
#include "fixtures/ScratchFiles.h"

namespace portolan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kBuild = PORTOLAN_BINARY_DIR;
const fs::path kSource = PORTOLAN_SOURCE_DIR;

json Load(const fs::path &Path) {
  std::ifstream In(Path);
  return json::parse(In);
}

class Contract : public testing::Test {
 protected:
  void SetUp() override {
    Dir = Scratch_.emplace("contract").Dir;
    ASSERT_EQ(Portolan({"sample", "-o", (Dir / "sample.img").string()}).Exit, 0);
    // The sample with its main volume's first file damaged: an error, a recovery.
    std::string Bytes = test::ReadText(Dir / "sample.img");
    Bytes[0xFF9C0078 - 0xFF800000 + 16] ^= 0x01;  // the main volume's first file, after the extension header's pad file
    std::ofstream(Dir / "broken.img", std::ios::binary) << Bytes;
  }
  test::CommandResult Portolan(std::vector<std::string> Args) {
    Args.insert(Args.begin(), (kBuild / "portolan").string());
    return test::RunCommand(Args, Dir / "stderr", {"PORTOLAN_FIRMWARE_DIR=" + (kBuild / "firmware").string()});
  }

  std::optional<test::Scratch> Scratch_;
  fs::path Dir;
};

void ExpectConforms(const json &Schema, const test::CommandResult &R, const std::string &What) {
  SCOPED_TRACE(What);
  ASSERT_TRUE(R.Exit == 0 || R.Exit == 1) << R.Err;
  const json Report = json::parse(R.Out);
  EXPECT_EQ(Report.at("schema"), 1);
  std::string Problems;
  for (const std::string &P : test::SchemaProblems(Schema, Report)) Problems += P + "\n";
  EXPECT_EQ(Problems, "");
}

TEST_F(Contract, RunReportsConformToTheirSchema) {
  const json Schema = Load(kSource / "docs/schemas/run.schema.json");
  const std::string Sample = (Dir / "sample.img").string(), Broken = (Dir / "broken.img").string();
  ExpectConforms(Schema, Portolan({"run", "--json"}), "built-in sample, no queries");
  ExpectConforms(Schema,
                 Portolan({"run", Sample, "--json", "--area", "1", "--area", "9", "--area", "1:null", "--get",
                           "BootTimeout", "--get", "Language:2", "--get", "Nope:4:null", "--get", "RecoveryTimeout"}),
                 "every query form");
  ExpectConforms(Schema, Portolan({"run", Sample, "--json", "--all-pool", "--get", "BootTimeout"}), "--all-pool");
  const test::CommandResult Recovery = Portolan({"run", Broken, "--json", "--area", "1"});
  ExpectConforms(Schema, Recovery, "recovery");
  // The damaged file must send the boot to recovery, or the schema never sees a recovery report.
  EXPECT_EQ(json::parse(Recovery.Out).at("boot_mode").at("after"), BOOT_IN_RECOVERY_MODE) << Recovery.Out;
  ExpectConforms(Schema, Portolan({"run", Sample, "--json", "--fail", "InstallPpi:1"}), "the entry fails");
}

TEST_F(Contract, InspectReportsConformToTheirSchema) {
  const json Schema = Load(kSource / "docs/schemas/review.schema.json");
  ExpectConforms(Schema, Portolan({"inspect", "--json", (Dir / "sample.img").string()}), "sample");
  ExpectConforms(Schema, Portolan({"inspect", "--json", (Dir / "broken.img").string()}), "damaged sample");
  ExpectConforms(Schema,
                 Portolan({"inspect", "--json", (Dir / "broken.img").string(), "--allow", "main-area-not-sound"}),
                 "damaged sample, an allowance");
  // The sample carrying an FMAP, and carrying one whose header does not read.
  json WithFmap = Load(kSource / "examples/sample-layout.json");
  WithFmap["fmap"] = {{"address", "0xFF820000"}};
  std::ofstream(Dir / "fmap.json") << WithFmap.dump();
  ASSERT_EQ(Portolan({"build", (Dir / "fmap.json").string(), "-o", (Dir / "fmap.img").string()}).Exit, 0);
  ExpectConforms(Schema, Portolan({"inspect", "--json", (Dir / "fmap.img").string()}), "sample with an FMAP");
  WithFmap["patches"] = json::array({{{"address", "0xFF820008"}, {"content", {{"u8", 9}}}}});
  std::ofstream(Dir / "bad-fmap.json") << WithFmap.dump();
  ASSERT_EQ(Portolan({"build", (Dir / "bad-fmap.json").string(), "-o", (Dir / "bad-fmap.img").string()}).Exit, 0);
  ExpectConforms(Schema, Portolan({"inspect", "--json", (Dir / "bad-fmap.img").string()}),
                 "an FMAP that does not read");
  // Layouts that carry the PEIM need the firmware build.
  if (fs::exists(kBuild / "firmware/portolan.efi")) {
    ASSERT_EQ(
        Portolan({"build", (kSource / "tests/boot/raw-scan.json").string(), "-o", (Dir / "raw.img").string()}).Exit, 0);
    ExpectConforms(Schema, Portolan({"inspect", "--json", (Dir / "raw.img").string()}), "raw-scan image");
    ASSERT_EQ(
        Portolan({"build", (kSource / "examples/sample-boot-layout.json").string(), "-o", (Dir / "boot.img").string()})
            .Exit,
        0);
    ExpectConforms(Schema, Portolan({"inspect", "--json", (Dir / "boot.img").string()}), "bootable sample");
  }
  // Names from user interface sections and apriori lists, in flash and in compressed volumes.
  const fs::path Ovmf = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd";
  if (fs::exists(Ovmf)) ExpectConforms(Schema, Portolan({"inspect", "--json", Ovmf.string()}), "OVMF IA32");
}

TEST_F(Contract, DiffReportsConformToTheirSchema) {
  const json Schema = Load(kSource / "docs/schemas/diff.schema.json");
  const std::string Sample = (Dir / "sample.img").string(), Broken = (Dir / "broken.img").string();
  ExpectConforms(Schema, Portolan({"diff", "--json", Sample, Sample}), "the same image");
  const test::CommandResult Differ = Portolan({"diff", "--json", Sample, Broken});
  ExpectConforms(Schema, Differ, "a damaged main volume");
  EXPECT_EQ(json::parse(Differ.Out).at("same"), false);
}

// The boot stub's report under QEMU, folded and with --all-pool, for an
// entry that succeeds, one that switches to recovery and one that fails.
TEST_F(Contract, BootReportsConformToTheirSchema) {
  if (!test::HaveProgram("qemu-system-i386")) GTEST_SKIP() << "qemu-system-i386 not installed: nothing booted";
  for (const char *Needed : {"portolan.efi", "portolan-boot.bin"}) {
    if (!fs::exists(kBuild / "firmware" / Needed)) GTEST_SKIP() << Needed << " not built: nothing booted";
  }
  const json Schema = Load(kSource / "docs/schemas/boot.schema.json");
  for (const char *Layout :
       {"examples/sample-boot-layout.json", "tests/boot/recovery.json", "tests/boot/no-table.json"}) {
    const std::string Image = (Dir / fs::path(Layout).filename().replace_extension(".img")).string();
    ASSERT_EQ(Portolan({"build", (kSource / Layout).string(), "-o", Image}).Exit, 0) << Layout;
    ExpectConforms(Schema, Portolan({"boot", Image, "--json"}), Layout);
    ExpectConforms(Schema, Portolan({"boot", Image, "--json", "--all-pool"}), std::string(Layout) + " --all-pool");
  }
}

// The checker itself: each keyword it claims to check catches its fault.
TEST(JsonSchemaCheck, EachKeywordCatchesItsFault) {
  const json Schema = json::parse(R"({
    "type": "object", "required": ["n", "s"],
    "properties": {
      "n": {"type": "integer", "minimum": 1, "maximum": 9},
      "s": {"type": "string", "pattern": "^0x[0-9A-F]+$"},
      "e": {"enum": ["a", "b"]}, "c": {"const": 1},
      "l": {"type": "array", "items": {"$ref": "#/$defs/small"}},
      "o": {"anyOf": [{"type": "null"}, {"$ref": "#/$defs/small"}]},
      "strict": {"type": "object", "additionalProperties": false, "properties": {"k": {}}}
    },
    "$defs": {"small": {"type": "integer", "maximum": 3}}
  })");
  const std::pair<const char *, const char *> Cases[] = {
      {R"({"n": 5, "s": "0x1F", "e": "a", "c": 1, "l": [1, 2], "o": null, "strict": {"k": 0}})", ""},
      {R"({"s": "0x1"})", "/: has no \"n\""},
      {R"({"n": "5", "s": "0x1"})", "/n: is string, not \"integer\""},
      {R"({"n": 0, "s": "0x1"})", "/n: 0 is below 1"},
      {R"({"n": 10, "s": "0x1"})", "/n: 10 is above 9"},
      {R"({"n": 5, "s": "0x1f"})", "/s: \"0x1f\" does not match"},
      {R"({"n": 5, "s": "0x1", "e": "z"})", "/e: \"z\" is none of"},
      {R"({"n": 5, "s": "0x1", "c": 2})", "/c: is 2, not 1"},
      {R"({"n": 5, "s": "0x1", "l": [1, 7]})", "/l/1: 7 is above 3"},
      {R"({"n": 5, "s": "0x1", "o": 9})", "/o: matches no alternative"},
      {R"({"n": 5, "s": "0x1", "strict": {"x": 1}})", "/strict/x: not a key of the schema"},
  };
  for (auto [Document, Problem] : Cases) {
    std::string Got;
    for (const std::string &P : test::SchemaProblems(Schema, json::parse(Document))) Got += P + "\n";
    if (*Problem == 0) {
      EXPECT_EQ(Got, "") << Document;
    } else {
      EXPECT_NE(Got.find(Problem), std::string::npos) << Document << " gave:\n" << Got;
    }
  }
  EXPECT_FALSE(test::SchemaProblems(json::parse(R"({"oneOf": []})"), json(1)).empty()) << "an unchecked keyword";
}

// What a build gate needs: codes it can name, the address to name them at,
// and the exit status it asks for.
TEST_F(Contract, FindingsCarryCodesThatGateTheExitStatus) {
  const std::string Broken = (Dir / "broken.img").string();
  const test::CommandResult R = Portolan({"inspect", "--json", Broken});
  ASSERT_EQ(R.Exit, 1) << R.Err;
  const json Report = json::parse(R.Out);
  const std::string Documented = test::ReadText(kSource / "docs/CLI.md");
  std::vector<std::string> Errors;
  for (const json &F : Report.at("findings")) {
    const std::string Code = F.at("code");
    EXPECT_TRUE(inspect::IsFindingCode(Code)) << Code;
    if (F.at("level") == "error") Errors.push_back(Code + "@" + F.at("address").get<std::string>());
  }
  ASSERT_FALSE(Errors.empty());
  for (const inspect::FindingCode &C : inspect::FindingCodes()) {
    EXPECT_NE(Documented.find("`" + std::string(C.Code) + "`"), std::string::npos)
        << C.Code << " is not in docs/CLI.md";
  }

  // Each error allowed at its address: no error is left, the warnings remain.
  std::vector<std::string> Args = {"inspect", "--json", Broken};
  for (const std::string &E : Errors) Args.insert(Args.end(), {"--allow", E});
  const test::CommandResult Allowed = Portolan(Args);
  EXPECT_EQ(Allowed.Exit, 0) << Allowed.Out;
  const json AllowedReport = json::parse(Allowed.Out);
  EXPECT_EQ(AllowedReport.at("allowed_findings"), Errors.size());
  EXPECT_NE(AllowedReport.at("verdict"), "error");
  // The same allowance at another address allows nothing.
  const std::string Elsewhere = Errors.front().substr(0, Errors.front().find('@')) + "@0x1000";
  EXPECT_EQ(Portolan({"inspect", Broken, "--allow", Elsewhere}).Exit, 1);

  // --fail-on warning fails on the sound sample only when it has a warning.
  const std::string Sample = (Dir / "sample.img").string();
  const json SampleReport = json::parse(Portolan({"inspect", "--json", Sample}).Out);
  const int Want = SampleReport.at("verdict") == "warning" ? 1 : 0;
  EXPECT_EQ(Portolan({"inspect", Sample, "--fail-on", "warning"}).Exit, Want);
  EXPECT_EQ(Portolan({"inspect", Sample, "--fail-on", "warning", "--pool-budget", "100"}).Exit, 1);
  Args.insert(Args.end(), {"--fail-on", "warning"});
  EXPECT_EQ(Portolan(Args).Exit, AllowedReport.at("verdict") == "warning" ? 1 : 0);

  // Bad allowances are bad input: one line, exit 2.
  for (const char *Bad : {"frobnicate", "area-overlap@nowhere", "@0x1000"}) {
    const test::CommandResult B = Portolan({"inspect", Sample, "--allow", Bad});
    EXPECT_EQ(B.Exit, 2) << Bad;
    EXPECT_NE(B.Err.find("--allow"), std::string::npos) << B.Err;
    EXPECT_EQ(std::count(B.Err.begin(), B.Err.end(), '\n'), 1) << B.Err;
  }
  const test::CommandResult B = Portolan({"inspect", Sample, "--fail-on", "info"});
  EXPECT_EQ(B.Exit, 2);
  EXPECT_NE(B.Err.find("--fail-on"), std::string::npos) << B.Err;
}

}  // namespace
}  // namespace portolan
