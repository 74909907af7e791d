// SPDX-License-Identifier: Apache-2.0
// The bash completion script as bash runs it: subcommands and options by
// prefix, file names after every option that takes a path, the fixed values of
// an option that has them, and nothing where the user types an address.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "fixtures/Command.h"
#include "fixtures/ScratchFiles.h"

namespace portolan {
namespace {

namespace fs = std::filesystem;

const fs::path kPortolan = fs::path(PORTOLAN_BINARY_DIR) / "portolan";

std::string Quote(const std::string &S) {
  std::string Q = "'";
  for (char C : S) Q += C == '\'' ? std::string("'\\''") : std::string(1, C);
  return Q + "'";
}

class Completion : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kPortolan)) << kPortolan << " is not built";
    if (!test::HaveProgram("bash")) GTEST_SKIP() << "no bash";
    const test::CommandResult Script = test::RunCommand({kPortolan.string(), "--bash-completion"}, Dir / "err");
    ASSERT_EQ(Script.Exit, 0) << Script.Err;
    test::WriteBytes(Dir / "portolan.bash",
                     std::span(reinterpret_cast<const std::uint8_t *>(Script.Out.data()), Script.Out.size()));
    fs::create_directory(Work);
    for (const char *Name : {"layout.json", "sample.img", "map.svg"}) test::WriteBytes(Work / Name, {});
  }

  // What _portolan offers for the command line Words, the last being the word
  // under the cursor, sorted; bash breaks "--fail-on=w" into three words, and
  // so do the cases.
  std::string Offered(const std::vector<std::string> &Words) {
    std::string Array;
    for (const std::string &W : Words) Array += " " + Quote(W);
    const std::string Body = "cd " + Quote(Work.string()) + " && source ../portolan.bash && COMP_WORDS=(" + Array +
                             ") && COMP_CWORD=" + std::to_string(Words.size() - 1) +
                             " && _portolan && printf '%s\\n' \"${COMPREPLY[@]}\"";
    const test::CommandResult R = test::RunCommand({"bash", "-c", Body}, Dir / "err");
    EXPECT_EQ(R.Exit, 0) << R.Err;
    std::vector<std::string> Lines;
    std::istringstream In(R.Out);
    for (std::string Line; std::getline(In, Line);) {
      if (!Line.empty()) Lines.push_back(Line);
    }
    std::sort(Lines.begin(), Lines.end());
    std::string Joined;
    for (const std::string &L : Lines) Joined += (Joined.empty() ? "" : " ") + L;
    return Joined;
  }

  test::Scratch Scratch_{"completion"};
  fs::path Dir = Scratch_.Dir;
  fs::path Work = Dir / "work";  // where the user types, holding only the cases' files
};

TEST_F(Completion, OffersWhatEachWordCanBe) {
  const std::string Files = "layout.json map.svg sample.img";
  struct Case {
    std::vector<std::string> Words;
    std::string Offered;
  };
  const Case Cases[] = {
      {{"portolan", "b"}, "boot build"},
      {{"portolan", "--v"}, "--version"},
      {{"portolan", "inspect", "--f"}, "--fail-on --flash-base"},
      {{"portolan", "layout", "sample.img", "--fl"}, "--flashrom"},
      // Every option that takes a path, whatever its placeholder.
      {{"portolan", "build", "layout.json", "-o", ""}, Files},
      {{"portolan", "sample", "--output", "s"}, "sample.img"},
      {{"portolan", "map", "sample.img", "-o", "m"}, "map.svg"},
      {{"portolan", "insert", "sample.img", "x.ffs", "--volume", "0xFF9C0000", "-o", ""}, Files},
      {{"portolan", "extract", "sample.img", "--area", "1", "-o", "s"}, "sample.img"},
      {{"portolan", "replace", "sample.img", "--output", "s"}, "sample.img"},
      {{"portolan", "layout", "sample.img", "-o", "l"}, "layout.json"},
      {{"portolan", "layout", "sample.img", "--flashrom", "m"}, "map.svg"},
      {{"portolan", "boot", "sample.img", "--qemu", "l"}, "layout.json"},
      // Positionals are files.
      {{"portolan", "inspect", "sa"}, "sample.img"},
      {{"portolan", "run", "--json", ""}, Files},
      // A fixed set of values, also after "=".
      {{"portolan", "inspect", "sample.img", "--fail-on", ""}, "error warning"},
      {{"portolan", "inspect", "sample.img", "--fail-on", "w"}, "warning"},
      {{"portolan", "inspect", "sample.img", "--fail-on", "=", "e"}, "error"},
      {{"portolan", "inspect", "sample.img", "--fail-on", "="}, "error warning"},
      {{"portolan", "inspect", "sample.img", "--fail-on", "warning", "s"}, "sample.img"},
      {{"portolan", "run", "--arch", ""}, "ia32 x64"},
      // The services --fail can fail, each ending in its colon; bash breaks the word there.
      {{"portolan", "run", "--fail", ""}, "AllocatePool: CreateHob: FfsFindNextVolume: InstallPpi: SetBootMode:"},
      {{"portolan", "run", "--fail", "Cr"}, "CreateHob:"},
      {{"portolan", "run", "--fail", "=", "In"}, "InstallPpi:"},
      {{"portolan", "run", "--fail", "CreateHob", ":", ""}, ""},
      {{"portolan", "run", "--fail", "CreateHob", ":", "3", ":", "EFI"}, ""},
      {{"portolan", "run", "--get", "Name", ":", ""}, ""},
      // Addresses, numbers and GUIDs are the user's to type.
      {{"portolan", "inspect", "--flash-base", ""}, ""},
      {{"portolan", "run", "--get", ""}, ""},
      {{"portolan", "insert", "sample.img", "--volume", ""}, ""},
      {{"portolan", "frob", ""}, ""},
  };
  for (const Case &C : Cases) {
    std::string Line;
    for (const std::string &W : C.Words) Line += " [" + W + "]";
    SCOPED_TRACE(Line);
    EXPECT_EQ(Offered(C.Words), C.Offered);
  }
}

}  // namespace
}  // namespace portolan
