// SPDX-License-Identifier: Apache-2.0
// The portolan command against input made to break it: files that are not
// files, numbers no field can hold, nesting that would exhaust the stack,
// layouts that ask for gigabytes, images that would make gigabytes of report.
// Each must end with exit status 2 and one line on stderr naming the problem,
// or succeed with output of bounded size; never a crash, a hang or an abort.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "PiFirmwareVolume.h"
#include "FlashMap.h"
#include "image/ImageBuilder.h"
#include "layout/Layout.h"
#include "fixtures/Command.h"
#include "fixtures/FlashMapFiles.h"
#include "fixtures/Sanitized.h"
#include "fixtures/ScratchFiles.h"
#include "workload/Workloads.h"

namespace portolan {
namespace {

namespace fs = std::filesystem;

// An unoptimised sanitizer build on a busy two-core machine needs minutes for the largest floods; the bound
// still tells a hang from slow work.
constexpr const char *kHangSeconds = test::kSanitized ? "300" : "60";

const fs::path kBuild = PORTOLAN_BINARY_DIR;

std::string Nested(int Depth) { return std::string(Depth, '[') + std::string(Depth, ']'); }

// A 16 MiB part whose primary store holds 100,000 live records: every lookup
// copies each of them into pool, one pool HOB per copy.
std::string ManyRecordsImage() {
  image::Image Img(16u << 20);
  Img.Place(0xFF000000, workload::FilledStore(0x400000, 100001, u"V"));
  Img.AddVolume(test::MapVolume(0xFF9B0000, {{gConfigStoreAreaGuid, FLASH_MAP_KIND_AREA, 2, 0xFF000000, 0x400000}}));
  Img.AddVolume(test::BootVolume());
  const image::Bytes Bytes = Img.Build();
  return std::string(Bytes.begin(), Bytes.end());
}

const EFI_GUID kKept = {0x4d0c2a11, 0x7e35, 0x4b8f, {0x9a, 0x60, 0x1c, 0x5e, 0x33, 0x80, 0x2d, 0x01}};
const EFI_GUID kAdded = {0x4d0c2a11, 0x7e35, 0x4b8f, {0x9a, 0x60, 0x1c, 0x5e, 0x33, 0x80, 0x2d, 0x02}};
const EFI_GUID kImageFile = {0x4d0c2a11, 0x7e35, 0x4b8f, {0x9a, 0x60, 0x1c, 0x5e, 0x33, 0x80, 0x2d, 0x03}};

// A raw firmware file named Name of 8 KiB of varied bytes, so that the layout
// of an image holding it is as large as the image.
image::FfsFile RawFile(const EFI_GUID &Name) {
  image::FfsFile F;
  F.Name = Name;
  F.Type = EFI_FV_FILETYPE_RAW;
  F.Body = image::Bytes(0x2000);
  for (std::size_t I = 0; I < F.Body->size(); ++I) (*F.Body)[I] = static_cast<std::uint8_t>(I * 7 + I / 256);
  return F;
}

std::string Text(const image::Bytes &Bytes) { return std::string(Bytes.begin(), Bytes.end()); }

// An FV image file whose volume image section holds 0xA0 bytes of a volume
// that claims 0x8000: its header, and none of what it claims.
image::FfsFile PastSectionFile() {
  image::Image Inner(0x8000);
  Inner.AddVolume(image::Volume{.Base = Inner.Base(), .Length = 0x8000});
  const image::Bytes Claimed = Inner.Build();
  image::FfsFile File;
  File.Name = kImageFile;
  File.Type = EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE;
  File.Sections = {{EFI_SECTION_FIRMWARE_VOLUME_IMAGE, image::Bytes(Claimed.begin(), Claimed.begin() + 0xA0)}};
  return File;
}

// The inputs of the table by file name, each made only when a case names it.
std::string Input(const std::string &Name) {
  if (Name == "small.img") {
    // A 64 KiB part: one volume holding one file (kKept).
    image::Image Img(0x10000);
    image::Volume V = test::BootVolume();
    V.Files = {RawFile(kKept)};
    Img.AddVolume(V);
    return Text(Img.Build());
  }
  if (Name == "past-section.img") {
    image::Image Img(0x10000);
    image::Volume V = test::BootVolume();
    V.Files = {PastSectionFile(), RawFile(kKept)};
    Img.AddVolume(V);
    return Text(Img.Build());
  }
  if (Name == "past-section.ffs") return Text(image::FileBytes(PastSectionFile()));
  if (Name == "kept.ffs") return Text(image::FileBytes(RawFile(kKept)));
  if (Name == "added.ffs") return Text(image::FileBytes(RawFile(kAdded)));
  if (Name == "empty.json") return R"({"size": "64KiB"})";
  if (Name == "huge-number.json") return R"({"size": 1e400})";
  if (Name == "huge-length.json") {
    return R"({"size": 4096, "raw": [{"address": "0xFFFFF000", "content": {"fill": 0, "length": -1e400}}]})";
  }
  if (Name == "fraction.json") return R"({"size": 4096.5})";
  if (Name == "deep-comment.json") return R"({"size": 4096, "stores": [{"comment": )" + Nested(100000) + "}]}";
  if (Name == "deep-polarity.json") {
    return R"({"size": 65536, "volumes": [{"base": "0xFFFF0000", "length": "0x10000", "erase_polarity": )" +
           Nested(100000) + "}]}";
  }
  if (Name == "deep-concat.json") {
    std::string Concat;
    for (int I = 0; I < 20000; ++I) Concat += R"({"concat": [)";
    Concat += R"({"u8": 1})";
    for (int I = 0; I < 20000; ++I) Concat += "]}";
    return R"({"size": 4096, "raw": [{"address": "0xFFFFF000", "content": )" + Concat + "}]}";
  }
  if (Name == "budget.json") {
    // 3.2 GB of fills asked for by a 7 KB layout.
    std::string Fills;
    for (int I = 0; I < 200; ++I) Fills += std::string(I ? ", " : "") + R"({"fill": 0, "length": "16MiB"})";
    return R"({"size": "16MiB", "raw": [{"address": "0xFF000000", "content": {"concat": [)" + Fills + "]}}]}";
  }
  if (Name == "many-keys.json") {
    // A million keys, then one given twice: found in one pass, not by a rescan per key.
    std::string Keys;
    for (int I = 0; I < 1000000; ++I) Keys += "\"k" + std::to_string(I) + "\": 0, ";
    return R"({"size": 4096, "stores": [{"comment": {)" + Keys + R"("k7": 1}}]})";
  }
  if (Name == "many-objects.json") {
    std::string Objects;
    for (int I = 0; I < 300000; ++I) Objects += R"({"k": 0}, )";
    return R"({"size": 4096, "comment": [)" + Objects + R"({}], "size": 8192})";
  }
  if (Name == "names-fifo.json") {
    return R"({"size": 4096, "raw": [{"address": "0xFFFFF000", "content": {"file": "fifo"}}]})";
  }
  if (Name == "newline-key.json") return "{\"size\": 4096, \"bad\\nkey\": 1}";
  if (Name == "many-records.img") return ManyRecordsImage();
  if (Name == "signatures.img") {
    // 104,858 "_FLASH_MAP" signatures, each a table of 18,015 entries that run past the image.
    std::string Flood;
    while (Flood.size() < (1u << 20)) Flood += "_FLASH_MAP";
    return Flood.substr(0, 1u << 20);
  }
  if (Name == "header-flood.img") {
    // A 16 MiB volume of 24-byte header-invalid files (State 0xDF reads as header invalid
    // under erase polarity 1): the walk steps over 699,000 of them.
    const image::Bytes Bytes =
        layout::BuildLayout(R"({"size": "16MiB", "volumes": [{"base": "0xFF000000", "length": "16MiB"}],
                               "patches": [{"address": "0xFF000048", "content": {"fill": "0xDF", "length": 16777144}}]})",
                            "header-flood.json", ".")
            .Build();
    return std::string(Bytes.begin(), Bytes.end());
  }
  return {};  // an output, or the FIFO
}

class HostileInput : public testing::Test {
 protected:
  void SetUp() override {
    Dir = Scratch_.emplace("hostile").Dir;
    ASSERT_EQ(mkfifo((Dir / "fifo").c_str(), 0600), 0);
  }

  // Dir/Name, made from Input(Name) when the table has it.
  fs::path Make(const std::string &Name) {
    if (std::string Text = Input(Name); !Text.empty()) std::ofstream(Dir / Name, std::ios::binary) << Text;
    return Dir / Name;
  }

  std::optional<test::Scratch> Scratch_;
  fs::path Dir;
};

struct Case {
  const char *Name;
  std::vector<std::string> Args;  // "@NAME" is the file NAME of the table's folder
  int Exit;                       // 2: refused; else the run's own status
  const char *Message;            // refused: what the one line on stderr says
  std::size_t MaxOut = 0;         // not refused: stdout at most this many bytes
  const char *OutHas = "";        // not refused: and holding this
};

void PrintTo(const Case &C, std::ostream *Out) { *Out << C.Name; }

const Case kCases[] = {
    {"inspect_fifo", {"inspect", "@fifo"}, 2, "fifo: not a regular file"},
    {"inspect_json_fifo", {"inspect", "--json", "@fifo"}, 2, "fifo: not a regular file"},
    {"map_fifo", {"map", "@fifo", "-o", "@map.svg"}, 2, "fifo: not a regular file"},
    {"run_fifo", {"run", "@fifo"}, 2, "fifo: not a regular file"},
    {"build_fifo_layout", {"build", "@fifo", "-o", "@out.img"}, 2, "fifo: not a regular file"},
    {"build_layout_names_fifo",
     {"build", "@names-fifo.json", "-o", "@out.img"},
     2,
     "raw[0].content.file: cannot read \""},
    {"number_1e400",
     {"build", "@huge-number.json", "-o", "@out.img"},
     2,
     "huge-number.json: size: number 1e400 is out of range"},
    {"length_minus_1e400",
     {"build", "@huge-length.json", "-o", "@out.img"},
     2,
     "raw[0].content.length: number -1e400 is out of range"},
    {"fractional_size",
     {"build", "@fraction.json", "-o", "@out.img"},
     2,
     "size: expected a number or a numeric string, got 4096.5"},
    {"deep_comment",
     {"build", "@deep-comment.json", "-o", "@out.img"},
     2,
     "stores[0].comment[0][0][0][0][0]...: nesting deeper than 100 levels"},
    {"deep_erase_polarity",
     {"build", "@deep-polarity.json", "-o", "@out.img"},
     2,
     "volumes[0].erase_polarity[0][0][0][0][0]...: nesting deeper than 100 levels"},
    {"deep_concat",
     {"build", "@deep-concat.json", "-o", "@out.img"},
     2,
     "raw[0].content.concat[0].concat[0].concat...: nesting deeper than 100 levels"},
    {"content_budget",
     {"build", "@budget.json", "-o", "@out.img"},
     2,
     "raw[0].content.concat[4].length: the layout makes more than 64 MiB of content"},
    {"duplicate_among_a_million_keys",
     {"build", "@many-keys.json", "-o", "@out.img"},
     2,
     "stores[0].comment.k7: duplicate key"},
    {"duplicate_after_many_objects",
     {"build", "@many-objects.json", "-o", "@out.img"},
     2,
     "many-objects.json: size: duplicate key"},
    {"newline_in_a_key", {"build", "@newline-key.json", "-o", "@out.img"}, 2, "bad\\nkey: unknown key"},
    // A ten-byte buffer, where octal would have made it eight.
    {"get_size_is_decimal_not_octal",
     {"run", "--json", "--get", "BootTimeout:010"},
     0,
     nullptr,
     64 << 10,
     "\"size_in\": 10,"},
    // Two lookups of the last of 100,000 records: 400,000 pool HOBs and AllocatePool calls, each run summarised.
    {"pool_records_summarised",
     {"run", "@many-records.img", "--heap", "256M", "--json", "--get", "V49999"},
     0,
     nullptr,
     64 << 10,
     "\"get\": \"V49999\""},
    // Without caps: 13 GB of JSON for the first, 330 MB for the second.
    {"flash_map_signature_flood",
     {"inspect", "--json", "@signatures.img"},
     1,
     nullptr,
     2 << 20,
     "\"flash_maps_not_listed\": 104793"},
    {"file_header_flood",
     {"inspect", "--json", "@header-flood.img"},
     1,
     nullptr,
     4 << 20,
     "\"files_not_listed\": 698023"},
    // Each value a lookup of its own over a store of 100,001 records, beside a
    // volume of 699,000 headers: the comparison stays bounded too.
    {"diff_of_floods",
     {"diff", "@many-records.img", "@header-flood.img", "--flash-base", "0xFF000000"},
     1,
     nullptr,
     1 << 20,
     "value \"V0000\": GetConfigValue: EFI_OUT_OF_RESOURCES -> no configuration PPI"},
    {"fail_call_too_large",
     {"run", "--fail", "CreateHob:1000001"},
     2,
     "--fail \"CreateHob:1000001\": call number 1000001 is too large (at most 1000000)"},
    {"fail_call_past_64_bits",
     {"run", "--fail", "AllocatePool:99999999999999999999"},
     2,
     "is too large (at most 1000000)"},
    {"get_size_past_64_bits", {"run", "--get", "A:0x10000000000000000"}, 2, "size 0x10000000000000000 is over"},
    // An output that is a FIFO would block the write until a reader came.
    {"build_to_fifo", {"build", "@empty.json", "-o", "@fifo"}, 2, "fifo: not a regular file"},
    {"sample_to_fifo", {"sample", "-o", "@fifo"}, 2, "fifo: not a regular file"},
    {"map_to_fifo", {"map", "@small.img", "-o", "@fifo"}, 2, "fifo: not a regular file"},
    {"layout_to_fifo", {"layout", "@small.img", "-o", "@fifo"}, 2, "fifo: not a regular file"},
    {"extract_to_fifo",
     {"extract", "@small.img", "--volume", "0xFFFF0000", "-o", "@fifo"},
     2,
     "fifo: not a regular file"},
    {"insert_to_fifo",
     {"insert", "@small.img", "@added.ffs", "--volume", "0xFFFF0000", "-o", "@fifo"},
     2,
     "fifo: not a regular file"},
    {"replace_to_fifo",
     {"replace", "@small.img", "--file", "4d0c2a11-7e35-4b8f-9a60-1c5e33802d01", "@kept.ffs", "-o", "@fifo"},
     2,
     "fifo: not a regular file"},
    {"remove_to_fifo",
     {"remove", "@small.img", "--file", "4d0c2a11-7e35-4b8f-9a60-1c5e33802d01", "-o", "@fifo"},
     2,
     "fifo: not a regular file"},
    {"diff_of_a_fifo", {"diff", "@small.img", "@fifo"}, 2, "fifo: not a regular file"},
    // Written past its section, the volume would spill into the file after it.
    {"insert_into_volume_past_its_section",
     {"insert", "@past-section.img", "@added.ffs", "--volume", "4d0c2a11-7e35-4b8f-9a60-1c5e33802d03", "-o",
      "@out.img"},
     2,
     "volume 0xFFFF0064 in file 4d0c2a11-7e35-4b8f-9a60-1c5e33802d03: FvLength 0x8000 runs past its volume image "
     "section, which holds 0xA0 bytes"},
    // Nor may an insert bring one in.
    {"insert_a_volume_past_its_section",
     {"insert", "@small.img", "@past-section.ffs", "--volume", "0xFFFF0000", "-o", "@out.img"},
     2,
     "the edited image would hold what cannot be read soundly: volume 0xFFFF207C in file "
     "4d0c2a11-7e35-4b8f-9a60-1c5e33802d03: FvLength 0x8000 runs past its volume image section"},
    {"inspect_volume_past_its_section",
     {"inspect", "--json", "@past-section.img"},
     1,
     nullptr,
     64 << 10,
     "\"code\": \"nested-volume-past-section\""},
    {"output_is_a_folder", {"sample", "-o", "@."}, 2, ": not a regular file"},
    {"output_in_a_missing_folder",
     {"map", "@small.img", "-o", "/nonexistent/dir/x.svg"},
     2,
     "cannot write /nonexistent/dir/x.svg: No such file or directory"},
};

class HostileInputCase : public HostileInput, public testing::WithParamInterface<Case> {};

TEST_P(HostileInputCase, EndsInOneLineOrBoundedOutput) {
  const Case &C = GetParam();
  // A hang would be a failure of its own: timeout ends it and says so.
  std::vector<std::string> Argv = {"timeout", kHangSeconds, (kBuild / "portolan").string()};
  for (const std::string &A : C.Args) Argv.push_back(A[0] == '@' ? Make(A.substr(1)).string() : A);
  const test::CommandResult R = test::RunCommand(Argv, Dir / (std::string(C.Name) + ".err"));
  ASSERT_NE(R.Exit, 124) << "timed out";
  EXPECT_EQ(R.Exit, C.Exit) << R.Err;
  if (C.Exit == 2) {
    EXPECT_NE(R.Err.find(C.Message), std::string::npos) << R.Err;
    EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 1) << R.Err;
    EXPECT_TRUE(R.Out.empty()) << R.Out.substr(0, 200);
  } else {
    EXPECT_TRUE(R.Err.empty()) << R.Err;
    EXPECT_LE(R.Out.size(), C.MaxOut);
    EXPECT_NE(R.Out.find(C.OutHas), std::string::npos) << R.Out.substr(0, 2000);
  }
  EXPECT_FALSE(fs::exists(Dir / "out.img"));
}

INSTANTIATE_TEST_SUITE_P(Table, HostileInputCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &I) { return std::string(I.param.Name); });

// A write that fails part way (here a file size limit of a few KiB, as a full
// disk would) leaves the target as it was, bytes and mode, also when the
// target is the input itself, and leaves nothing else in its folder.
TEST_F(HostileInput, FailedWriteLeavesTheTargetAsItWas) {
  const std::vector<std::vector<std::string>> Commands = {
      {"insert", "@target.img", "@added.ffs", "--volume", "0xFFFF0000", "-o", "@target.img"},
      {"replace", "@target.img", "--file", "4d0c2a11-7e35-4b8f-9a60-1c5e33802d01", "@kept.ffs", "-o", "@target.img"},
      {"extract", "@target.img", "--volume", "0xFFFF0000", "-o", "@target.img"},
      {"layout", "@target.img", "-o", "@target.img"},
      {"build", "@empty.json", "-o", "@target.img"},
      {"sample", "-o", "@target.img"},
  };
  const std::string Before = Input("small.img");
  for (const std::vector<std::string> &Args : Commands) {
    SCOPED_TRACE(Args.front());
    for (const char *Name : {"added.ffs", "kept.ffs", "empty.json"}) Make(Name);
    std::ofstream(Dir / "target.img", std::ios::binary) << Before;
    fs::permissions(Dir / "target.img", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Each output is at least 64 KiB; the limit is 4 KiB (dash counts 512-byte blocks, bash KiB).
    std::vector<std::string> Argv = {"sh", "-c", "ulimit -f 8 && exec \"$@\"", "sh", (kBuild / "portolan").string()};
    for (const std::string &A : Args) Argv.push_back(A[0] == '@' ? (Dir / A.substr(1)).string() : A);
    const test::CommandResult R = test::RunCommand(Argv, Dir / "err");
    EXPECT_EQ(R.Exit, 2) << R.Err;
    EXPECT_NE(R.Err.find("cannot write " + (Dir / "target.img").string() + ": File too large"), std::string::npos)
        << R.Err;
    EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 1) << R.Err;
    EXPECT_TRUE(test::ReadText(Dir / "target.img") == Before) << "the target changed";
    EXPECT_EQ(fs::status(Dir / "target.img").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    std::vector<std::string> Left;
    for (const auto &E : fs::directory_iterator(Dir)) Left.push_back(E.path().filename().string());
    std::sort(Left.begin(), Left.end());
    EXPECT_EQ(Left, (std::vector<std::string>{"added.ffs", "empty.json", "err", "fifo", "kept.ffs", "target.img"}));
  }
}

}  // namespace
}  // namespace portolan
