// portolan_query_ffs: a built image's query file as a firmware file of its
// own, for the observer under OVMF. The file it writes carries the image's
// queries; bad input is one line and exit 2, with nothing written.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "boot/BootImage.h"
#include "image/ImageBuilder.h"
#include "fixtures/Command.h"
#include "fixtures/ScratchFiles.h"

namespace {

namespace fs = std::filesystem;
using namespace portolan;

const fs::path kTool = fs::path(PORTOLAN_BINARY_DIR) / "portolan_query_ffs";

using test::ReadBytes;

// A skip in SetUp keeps the test body from running, so the tests may rely on kTool existing and
// Dir being set.
class QueryFfs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kTool)) GTEST_SKIP() << kTool << " not built (the firmware build is off)";
    Dir = Scratch_.emplace("queryffs").Dir;
  }
  // An 8 MiB image whose top volume holds Files.
  fs::path ImageWith(const std::vector<image::FfsFile> &Files, const std::string &Name = "image.bin") {
    image::Image Img(8u << 20);
    image::Volume V;
    V.Base = 0xFFFE0000;
    // 0xFFFE0000 + 0x20000 is exactly 4 GiB, so the volume fills the last 128 KiB of the image.
    V.Length = 0x20000;
    V.Files = Files;
    Img.AddVolume(V);
    // A repeated Name writes to the same path again, which is why the malformed image gets a name
    // of its own.
    const fs::path Path = Dir / Name;
    Img.Save(Path.string());
    return Path;
  }
  std::optional<test::Scratch> Scratch_;
  fs::path Dir;
};

TEST_F(QueryFfs, WritesTheImagesQueriesAsTheBuilderMakesThem) {
  const std::vector<run::Query> Queries = {run::AreaQuery{1}, boot::ParseBootQuery("get:BootTimeout:2:null"),
                                           boot::ParseBootQuery("get:Language")};
  // The empty list comes first and stands for an image without a query file, where the tool is
  // expected to write a file of zero queries and not to fail.
  for (const auto &Asked : {std::vector<run::Query>{}, Queries}) {
    const fs::path Image = ImageWith(Asked.empty() ? std::vector<image::FfsFile>{}
                                                   : std::vector<image::FfsFile>{boot::BootQueryFile(Asked)});
    const test::CommandResult R =
        test::RunCommand({kTool.string(), Image.string(), "-o", (Dir / "q.ffs").string()}, Dir / "err.txt");
    // Both turns write q.ffs, so a failed second run must stop here before the first turn's output
    // is read as its own.
    ASSERT_EQ(R.Exit, 0) << R.Err;
    EXPECT_EQ(ReadBytes(Dir / "q.ffs"), image::FileBytes(boot::BootQueryFile(Asked)))
        << Asked.size() << " queries; none when the image has no query file";
  }
}

TEST_F(QueryFfs, RefusesBadInputInOneLine) {
  // The temporary stream creates a zero-length file and closes it at the end of the statement.
  std::ofstream(Dir / "empty.bin");
  image::FfsFile Broken = boot::BootQueryFile({});
  // The file keeps the query file's name and section, but its data starts with a signature one
  // letter off PQRY, so the tool finds it and has to reject the content.
  Broken.Sections[0].Data = {'X', 'Q', 'R', 'Y', 0, 0, 0, 0};
  const fs::path Malformed = ImageWith({Broken}, "malformed.bin");
  // Opening a FIFO to read blocks until a writer appears, so the tool has to look at the file type
  // first or this case would hang.
  ASSERT_EQ(mkfifo((Dir / "fifo").c_str(), 0600), 0);
  const std::string Out = (Dir / "out.ffs").string();
  struct Bad {
    std::vector<std::string> Argv;
    const char *Message;
  };
  // The malformed image also serves the option errors: if the tool read its input before checking
  // its arguments, the PQRY message would appear instead. The unwritable output needs a sound
  // image, since that run must get as far as writing.
  const Bad Cases[] = {
      {{kTool.string()}, "an input image and -o FILE are required"},
      {{kTool.string(), Malformed.string(), "-o"}, "-o needs a value"},
      {{kTool.string(), Malformed.string(), "--name", "x", "-o", Out}, "unknown option --name"},
      {{kTool.string(), Malformed.string(), Malformed.string(), "-o", Out}, "more than one input"},
      {{kTool.string(), (Dir / "missing.bin").string(), "-o", Out}, "missing.bin: no such file"},
      {{kTool.string(), (Dir / "fifo").string(), "-o", Out}, "fifo: not a regular file"},
      {{kTool.string(), Dir.string(), "-o", Out}, ": not a regular file"},
      {{kTool.string(), (Dir / "empty.bin").string(), "-o", Out}, "is not between 1 byte and 16 MiB"},
      {{kTool.string(), Malformed.string(), "-o", Out}, "PQRY"},
      {{kTool.string(), ImageWith({}).string(), "-o", (Dir / "no" / "dir" / "q.ffs").string()}, "cannot be written"},
  };
  for (const Bad &C : Cases) {
    const test::CommandResult R = test::RunCommand(C.Argv, Dir / "err.txt");
    EXPECT_EQ(R.Exit, 2) << C.Message << ": " << R.Err;
    EXPECT_NE(R.Err.find(C.Message), std::string::npos) << R.Err;
    // The first newline must be the last character. Empty output would also pass, as npos equals 0
    // - 1, but the message check above already fails on it.
    EXPECT_EQ(R.Err.find('\n'), R.Err.size() - 1) << "one line: " << R.Err;
    // Nothing in the test creates Out, and the cases share it, so a file found here was written by
    // a refused run.
    EXPECT_FALSE(fs::exists(Out)) << C.Message << ": a refused run left its output behind";
  }
}

}  // namespace
