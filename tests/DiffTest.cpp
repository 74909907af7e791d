// SPDX-License-Identifier: Apache-2.0
// portolan diff: each change to an image is said in the module's terms (what
// the entry does, areas, stores, values, volumes, files, findings), never
// only as bytes; the same image has nothing to say; the exit status is
// diff(1)'s.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "flash/FlashWindow.h"
#include "layout/Layout.h"
#include "review/Diff.h"
#include "fixtures/Command.h"
#include "fixtures/ScratchFiles.h"
#include "fixtures/SmallFlashLayout.h"

namespace portolan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A JSON pointer, so L[kEntries][4] is the fifth element of the array at that path in the layout.
const json::json_pointer &kEntries = test::kSmallFlashEntries;

// The layout goes through its text form, so an edited case is parsed just as a layout read as text
// would be.
image::Bytes Build(const json &Layout) { return layout::BuildLayout(Layout.dump(), "case.json", ".").Build(); }

inspect::DiffReport Diff(const json &A, const json &B) {
  // Both images are named locals because the windows are made from them and the comparison must
  // finish while they exist. They are gone when this returns, so the report has to stand on its
  // own.
  const image::Bytes IA = Build(A), IB = Build(B);
  return inspect::DiffImages(host::FlashWindow::FromBuffer(IA, "a"), host::FlashWindow::FromBuffer(IB, "b"), {}, "a",
                             "b");
}

std::string Dump(const inspect::DiffReport &R) { return inspect::DiffText(R); }

struct Expected {
  // Kind and Field must match exactly, while Where may be any part of the reported place: "file "
  // and a GUID is enough without the volume.
  std::string Kind, Where, Field;   // Where: a part of it
  std::optional<std::string> A, B;  // the start of each; empty: absent on that side
};

bool Has(const inspect::DiffReport &R, const Expected &E) {
  // Both sides absent, or both present with Want as a prefix of Got. So "0x" accepts any
  // hexadecimal checksum, but an absent value never matches a present one.
  auto Starts = [](const std::optional<std::string> &Got, const std::optional<std::string> &Want) {
    return Got.has_value() == Want.has_value() && (!Got || Got->rfind(*Want, 0) == 0);
  };
  for (const inspect::Difference &D : R.Differences) {
    // One single difference has to meet all five conditions. Parts found in separate differences
    // do not add up to a match.
    if (D.Kind == E.Kind && D.Where.find(E.Where) != std::string::npos && D.Field == E.Field && Starts(D.A, E.A) &&
        Starts(D.B, E.B))
      return true;
  }
  return false;
}

TEST(Diff, AnImageIsTheSameAsItself) {
  const inspect::DiffReport R = Diff(test::SmallFlashLayout(), test::SmallFlashLayout());
  EXPECT_TRUE(R.Same());
  EXPECT_TRUE(R.Differences.empty()) << Dump(R);
  EXPECT_EQ(R.BytesDiffering, 0u);
  EXPECT_NE(Dump(R).find("the images are the same"), std::string::npos);
}

struct Change {
  const char *What;
  std::function<void(json &)> Make;
  // A lower bound: each entry must be in the report, and further differences beside them do not
  // fail the case.
  std::vector<Expected> Said;
};

TEST(Diff, EachChangeIsSaidInTheModulesTerms) {
  const std::string Main = "b5f9916b-969b-49d3-8cc6-7cb5766a988c";
  // Make edits by index, so these cases depend on the order of volumes, files, records and entries
  // in the small layout. The expected addresses depend on its sizes too. An image ends at 4 GiB,
  // which is why doubling it to 2 MiB moves its base from 0xFFF00000 to 0xFFE00000.
  const Change Changes[] = {
      {"a damaged main volume",
       [](json &L) { L["volumes"][1]["files"][1]["bad_header_checksum"] = true; },
       {{"module", "module", "boot mode after the entry", "0x0", "0x20 (recovery)"},
        {"module", "module", "main volume", "sound", "damaged: file " + Main + " at 0xFFF80068"},
        {"file", "file " + Main + " in volume 0xFFF80000", "header checksum", "ok", "0x"},
        {"volume", "volume 0xFFF80000", "module", "sound", "corrupted"},
        {"finding", "finding main-area-not-sound@0xFFF80000", "", std::nullopt, "error: area [2]: main area"}}},
      {"a value changed",
       [](json &L) {
         // A u16 is stored low byte first, so 5 is reported as 0500 and 6 as 0600.
         L["stores"][0]["records"][2]["data"] = {{"u16", 6}};
       },
       {{"value", "value \"Primary\"", "GetConfigValue", "0500 (2 bytes, from the primary store)",
         "0600 (2 bytes, from the primary store)"}}},
      {"a value gone",
       [](json &L) { L["stores"][0]["records"].erase(2); },
       {{"value", "value \"Primary\"", "GetConfigValue", "0500", "EFI_NOT_FOUND"},
        {"store", "store primary", "records", "3", "2"}}},
      {"an area moved",
       [](json &L) { L[kEntries][4]["length"] = "0x8000"; },
       {{"area", "area type_04", "length", "0x10000", "0x8000"}}},
      {"a file added, with its name",
       [](json &L) {
         // The new file takes 0x30 bytes: a 24-byte file header, a 4-byte section header and 20
         // bytes for nine UTF-16 characters and their terminator. That moves the free space from
         // 0xFFF800E8 to 0xFFF80118.
         L["volumes"][1]["files"].push_back(
             {{"name", "3c1e0a52-64b8-4c3e-9d1a-510f7e229011"},
              {"type", "driver"},
              {"sections", {{{"type", "user_interface"}, {"content", {{"utf16", "NewDriver"}}}}}}});
       },
       {{"file", "file 3c1e0a52-64b8-4c3e-9d1a-510f7e229011 \"NewDriver\" in volume 0xFFF80000", "", std::nullopt,
         "driver (0x07), data valid"},
        {"volume", "volume 0xFFF80000", "walk", "free space at 0xFFF800E8", "free space at 0xFFF80118"}}},
      {"a file's contents, its size kept",
       [](json &L) { L["volumes"][1]["files"][1]["sections"][0]["content"]["fill"] = 8; },
       {{"file", "file " + Main, "contents", "body crc32 0x", "body crc32 0x"}}},
      {"a file deleted",
       [](json &L) {
         // The list replaces the whole state. State bits are stored inverted here, so 0x01, 0x02,
         // 0x04 and 0x10 cleared from 0xFF leave 0xE8.
         L["volumes"][1]["files"][0]["state"] =
             json::array({"header_construction", "header_valid", "data_valid", "deleted"});
       },
       {{"file", "file 4e246045-ed89-43f7-b853-d53b50e7cd1c", "state", "data valid (State 0xFB)",
         "deleted (State 0xE8)"}}},
      {"a larger image, the same contents at the top",
       [](json &L) { L["size"] = "2MiB"; },
       {{"image", "image", "size", "1024 KiB at 0xFFF00000", "2048 KiB at 0xFFE00000"}}},
  };
  for (const Change &C : Changes) {
    SCOPED_TRACE(C.What);
    // Each case edits a fresh copy of the layout, so no change carries over into the next one.
    json B = test::SmallFlashLayout();
    C.Make(B);
    const inspect::DiffReport R = Diff(test::SmallFlashLayout(), B);
    EXPECT_FALSE(R.Same());
    for (const Expected &E : C.Said)
      EXPECT_TRUE(Has(R, E)) << E.Kind << " " << E.Where << " " << E.Field << "\n" << Dump(R);
  }
}

// A change the module and the inspector cannot see is still a difference: the
// bytes say so.
TEST(Diff, BytesNoOtherListingShowsStillDiffer) {
  json B = test::SmallFlashLayout();
  // Two neighbouring bytes and a lone one 0x1000 further on: three differing bytes in two runs,
  // since the equal bytes between them split the runs.
  B["raw"] = {{{"address", "0xFFF40000"}, {"content", {{"hex", "0102"}}}},
              {{"address", "0xFFF41000"}, {"content", {{"hex", "03"}}}}};
  const inspect::DiffReport R = Diff(test::SmallFlashLayout(), B);
  EXPECT_FALSE(R.Same());
  EXPECT_EQ(R.BytesDiffering, 3u);
  ASSERT_EQ(R.Runs.size(), 2u);
  EXPECT_EQ(R.Runs[0].Address, 0xFFF40000u);
  EXPECT_EQ(R.Runs[0].Length, 2u);
  // A run is printed with its last address included, and a run of one byte as that address alone.
  EXPECT_NE(Dump(R).find("bytes: 3 bytes differ: 0xFFF40000-0xFFF40001, 0xFFF41000"), std::string::npos) << Dump(R);
}

// Runs the built portolan program on image files, so argument handling, output and exit status are
// tested along with the comparison.
class DiffCommand : public testing::Test {
 protected:
  void SetUp() override {
    // The scratch directory is made here and held by the fixture, so it lasts as long as the test
    // that uses its files.
    Dir = Scratch_.emplace("diff").Dir;
    test::WriteBytes(Dir / "a.img", Build(test::SmallFlashLayout()));
    json B = test::SmallFlashLayout();
    B["volumes"][1]["files"][1]["bad_header_checksum"] = true;
    test::WriteBytes(Dir / "b.img", Build(B));
  }
  // Args is taken by value because the program's path is put in front of the caller's arguments.
  test::CommandResult Portolan(std::vector<std::string> Args) {
    Args.insert(Args.begin(), (fs::path(PORTOLAN_BINARY_DIR) / "portolan").string());
    return test::RunCommand(Args, Dir / "stderr");
  }
  std::string Path(const char *Name) const { return (Dir / Name).string(); }

  std::optional<test::Scratch> Scratch_;
  fs::path Dir;
};

TEST_F(DiffCommand, ExitsAsDiffDoes) {
  EXPECT_EQ(Portolan({"diff", Path("a.img"), Path("a.img")}).Exit, 0);
  const test::CommandResult Differ = Portolan({"diff", Path("a.img"), Path("b.img")});
  EXPECT_EQ(Differ.Exit, 1) << Differ.Err;
  // The damage in b.img is the first case of the table above, here as the command prints it: kind,
  // field, then the old and new value.
  EXPECT_NE(Differ.Out.find("module: boot mode after the entry: 0x0 -> 0x20 (recovery)"), std::string::npos)
      << Differ.Out;
  // Trouble: one line naming it, exit 2.
  for (const std::vector<std::string> &Args :
       {std::vector<std::string>{"diff", Path("a.img"), Path("missing.img")},
        std::vector<std::string>{"diff", Path("a.img")}, std::vector<std::string>{"diff", Path("a.img"), Dir.string()},
        std::vector<std::string>{"diff", Path("a.img"), Path("b.img"), "--flash-base", "0x123"}}) {
    // The four troubles are a missing file, a missing operand, a directory in place of an image,
    // and a bad flash base with two good images. The last shows that options are checked even when
    // both files can be read.
    const test::CommandResult R = Portolan(Args);
    EXPECT_EQ(R.Exit, 2) << Args.back() << "\n" << R.Out;
    // Exactly one newline: an empty error output fails this, and so does a message followed by
    // usage text.
    EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 1) << R.Err;
  }
}

}  // namespace
}  // namespace portolan
