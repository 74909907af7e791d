// SPDX-License-Identifier: Apache-2.0
// Refusals that name the likely mistake: a layout file given where an image
// goes and the other way round, a layout given as a firmware file, a name
// the volume already has, two pieces asked of extract at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "fixtures/Command.h"
#include "fixtures/ScratchFiles.h"

namespace portolan {
namespace {

namespace fs = std::filesystem;

const fs::path kPortolan = fs::path(PORTOLAN_BINARY_DIR) / "portolan";
const fs::path kLayout = fs::path(PORTOLAN_SOURCE_DIR) / "examples/sample-layout.json";

TEST(LikelyMistake, EachRefusalNamesIt) {
  ASSERT_TRUE(fs::exists(kPortolan)) << kPortolan << " is not built";
  test::Scratch Dir("mistake");
  auto Portolan = [&](std::vector<std::string> Args) {
    Args.insert(Args.begin(), kPortolan.string());
    return test::RunCommand(Args, Dir / "err");
  };
  const std::string Image = (Dir / "sample.img").string(), Ffs = (Dir / "platform.ffs").string();
  const std::string Out = (Dir / "out").string(), Layout = kLayout.string();
  ASSERT_EQ(Portolan({"sample", "-o", Image}).Exit, 0);
  ASSERT_EQ(Portolan({"extract", Image, "--file", "4e246045-ed89-43f7-b853-d53b50e7cd1c", "-o", Ffs}).Exit, 0);
  const std::vector<std::uint8_t> Binary(5000, 0x00);
  test::WriteBytes(Dir / "odd.bin", Binary);

  const std::string AsImage = "sample-layout.json: size " + std::to_string(fs::file_size(kLayout)) +
                              " bytes is not a multiple of 4 KiB: it looks like a layout file (JSON); portolan build "
                              "LAYOUT -o IMAGE makes the image it describes";
  struct Case {
    std::vector<std::string> Args;
    std::string Message;
  };
  const Case Cases[] = {
      {{"run", Layout}, AsImage},
      {{"inspect", Layout}, AsImage},
      {{"map", Layout, "-o", Out}, AsImage},
      {{"layout", Layout, "-o", Out}, AsImage},
      {{"build", Image, "-o", Out},
       "sample.img: not a layout file (JSON) but binary, most likely a flash image; portolan layout IMAGE -o "
       "LAYOUT.json writes the layout file of an image"},
      {{"build", (Dir / "odd.bin").string(), "-o", Out}, "odd.bin: not a layout file (JSON) but binary\n"},
      {{"insert", Image, Layout, "--volume", "0xFF9C0000", "-o", Out},
       "sample-layout.json: looks like a layout file (JSON), not a firmware file (.ffs) or PE32 image; portolan "
       "build LAYOUT -o IMAGE makes the image a layout describes"},
      {{"insert", Image, Ffs, "--volume", "0xFF9C0000", "-o", Out},
       "platform.ffs needs another name; portolan replace swaps a file for one of the same name"},
      {{"extract", Image, "--file", "4e246045-ed89-43f7-b853-d53b50e7cd1c", "--area", "1", "-o", Out},
       "give only one of --file GUID, --volume VOL and --area N (--volume with --file says where the file is)"},
      {{"extract", Image, "--volume", "0xFF9C0000", "--area", "1", "-o", Out}, "give only one of --file GUID"},
      {{"extract", Image, "-o", Out}, "give one of --file GUID (with --volume to say where), --volume VOL, --area N"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Args[0] + " " + C.Args[1]);
    const test::CommandResult R = Portolan(C.Args);
    EXPECT_EQ(R.Exit, 2);
    EXPECT_EQ(R.Err.rfind("portolan " + C.Args[0] + ": ", 0), 0u) << R.Err;
    EXPECT_NE(R.Err.find(C.Message), std::string::npos) << R.Err;
    EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 1) << R.Err;
    EXPECT_TRUE(R.Out.empty()) << R.Out;
    EXPECT_FALSE(fs::exists(Out));
  }
}

}  // namespace
}  // namespace portolan
