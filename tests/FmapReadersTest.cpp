// SPDX-License-Identifier: Apache-2.0
// The FMAPs we write, as the readers of coreboot's and ChromeOS's world read
// them: dump_fmap lists what inspect lists, flashrom reads each area as
// extract does, fwupd parses the same areas. On the sample, a 16 MiB image, an
// image whose flash map holds entries no FMAP can, and one whose FMAP is
// damaged. Each reader's test skips, saying which package it needs, when that
// reader is not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/Fmap.h"
#include "fixtures/Command.h"
#include "fixtures/FmapReaders.h"
#include "fixtures/ScratchFiles.h"

namespace portolan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ReaderArea;

const fs::path kPortolan = fs::path(PORTOLAN_BINARY_DIR) / "portolan";
const fs::path kSource = PORTOLAN_SOURCE_DIR;
const json::json_pointer kSampleEntries{"/volumes/0/files/0/sections/1/content/flash_map/entries"};

struct Case {
  std::string Name;
  fs::path Image;                            // carries an FMAP, placed by the layout key
  fs::path File;                             // layout --fmap of Image: the flash map as an FMAP
  std::vector<ReaderArea> Listed;            // inspect's listing of the FMAP in Image
  std::vector<ReaderArea> Export;            // the flash map's areas as the file holds them
  std::map<std::string, std::size_t> Index;  // area name -> index in the flash map, for extract --area
  bool Damaged = false;                      // the FMAP in Image is not the flash map's
  std::string Stderr;                        // of the build
};

json SampleLayout() {
  std::ifstream In(kSource / "examples/sample-layout.json");
  return json::parse(In);
}

json Entry(int Kind, const std::string &Type, const std::string &Base, const std::string &Length,
           const std::string &Guid = "") {
  json E = {{"kind", Kind}, {"area_type", Type}, {"base", Base}, {"length", Length}};
  if (!Guid.empty()) E["area_guid"] = Guid;
  return E;
}

class FmapReaders : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(fs::exists(kPortolan)) << kPortolan << " is not built";
    Work_.emplace("fmap-readers");
    const json Sample = SampleLayout();

    json WithFmap = Sample;
    WithFmap["fmap"] = {{"address", "0xFF820000"}};  // the spare area, erased

    // 16 MiB: the sample in the upper half, below it an area of a GUID the
    // system does not know and one of type 5 that holds the FMAP, and an
    // area nested in the main one.
    json Big = Sample;
    Big["size"] = "16MiB";
    Big[kSampleEntries].push_back(Entry(1, "3", "0xFF000000", "0x700000", "0b7a1c6e-4c3d-4f3a-9e2d-5a1b2c3d4e5f"));
    Big[kSampleEntries].push_back(Entry(0, "5", "0xFF700000", "0x100000"));
    Big[kSampleEntries].push_back(Entry(0, "0x10", "0xFF9C1000", "0x1000"));
    Big["fmap"] = {{"address", "0xFF780000"}};

    // Entries no FMAP can hold (outside the image, empty, straddling the
    // flash-map and main volumes), and the main volume's header checksum off.
    json Bad = WithFmap;
    Bad[kSampleEntries].push_back(Entry(0, "6", "0xFE000000", "0x1000"));
    Bad[kSampleEntries].push_back(Entry(0, "7", "0xFF900000", "0"));
    Bad[kSampleEntries].push_back(Entry(0, "8", "0xFF9B8000", "0x10000"));
    Bad["patches"] = json::array({{{"address", "0xFF9C0032"}, {"content", {{"u16", "0x1234"}}}}});

    // That image's FMAP damaged: area [1] runs past the image's end.
    json BadFmap = Bad;
    const std::size_t SizeOfArea1 = sizeof(image::FmapHeaderRecord) + sizeof(image::FmapAreaRecord) + 4;
    BadFmap["patches"].push_back(
        {{"address", std::to_string(0xFF820000u + SizeOfArea1)}, {"content", {{"u32", "0x7F0000"}}}});

    for (const auto &[Name, Layout] : std::vector<std::pair<std::string, json>>{
             {"sample", WithFmap}, {"16MiB", Big}, {"damaged", Bad}, {"damaged-fmap", BadFmap}}) {
      Cases_.push_back(Make(Name, Layout));
      if (HasFatalFailure()) return;
    }
    Cases_.back().Damaged = true;
  }
  static void TearDownTestSuite() {
    Cases_.clear();
    Work_.reset();
  }

  static test::CommandResult Portolan(std::vector<std::string> Args) {
    Args.insert(Args.begin(), kPortolan.string());
    return test::RunCommand(Args, Work_->Dir / "portolan.err");
  }

  static Case Make(const std::string &Name, const json &Layout) {
    Case C;
    C.Name = Name;
    const fs::path Dir = Work_->Dir;
    std::ofstream(Dir / (Name + ".json")) << Layout.dump(1);
    C.Image = Dir / (Name + ".img");
    C.File = Dir / (Name + ".fmap");
    const test::CommandResult Built = Portolan({"build", (Dir / (Name + ".json")).string(), "-o", C.Image.string()});
    EXPECT_EQ(Built.Exit, 0) << Built.Err;
    C.Stderr = Built.Err;
    const test::CommandResult Exported = Portolan(
        {"layout", C.Image.string(), "-o", (Dir / (Name + ".layout.json")).string(), "--fmap", C.File.string()});
    EXPECT_EQ(Exported.Exit, 0) << Exported.Err;
    const test::CommandResult Inspected = Portolan({"inspect", "--json", C.Image.string()});
    const json R = json::parse(Inspected.Out);
    for (const json &F : R.at("fmaps")) {
      if (!F.at("compared").get<bool>()) continue;
      for (const json &A : F.at("areas")) {
        C.Listed.push_back(ReaderArea{A.at("name"), std::stoull(A.at("offset").get<std::string>(), nullptr, 16),
                                      std::stoull(A.at("size").get<std::string>(), nullptr, 16)});
      }
    }
    const std::uint64_t Base = 0x100000000ull - R.at("image").at("size").get<std::uint64_t>();
    for (const json &T : R.at("flash_maps")) {
      if (!T.at("used_by_module").get<bool>()) continue;
      for (const json &A : T.at("areas")) {
        const std::uint64_t At = std::stoull(A.at("base").get<std::string>(), nullptr, 16);
        const std::uint64_t Length = std::stoull(A.at("length").get<std::string>(), nullptr, 16);
        C.Index[A.at("name")] = A.at("index");
        // The entries that lie in the image and nest or stay apart, as the export keeps them.
        if (Length == 0 || At < Base || At + Length > 0x100000000ull || A.at("area_type") == 8) continue;
        C.Export.push_back(ReaderArea{A.at("name"), At - Base, Length});
      }
    }
    return C;
  }

  // The bytes of flash map area N, as portolan extract writes them.
  static image::Bytes Extract(const Case &C, std::size_t N) {
    const fs::path Out = Work_->Dir / (C.Name + ".area" + std::to_string(N));
    const test::CommandResult R =
        Portolan({"extract", C.Image.string(), "--area", std::to_string(N), "-o", Out.string()});
    EXPECT_EQ(R.Exit, 0) << R.Err;
    return test::ReadBytes(Out);
  }

  static inline std::optional<test::Scratch> Work_;
  static inline std::vector<Case> Cases_;
};

TEST_F(FmapReaders, OurOwnWorkAgrees) {
  // What every reader is held to: inspect lists in the image what the export
  // wrote, area for area, and the embedded FMAP is the file byte for byte.
  for (const Case &C : Cases_) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(C.Listed.size(), C.Export.size());
    if (!C.Damaged) {
      EXPECT_EQ(C.Listed, C.Export);
      const image::Bytes File = test::ReadBytes(C.File), Image = test::ReadBytes(C.Image);
      const auto At = std::search(Image.begin(), Image.end(), File.begin(), File.end());
      EXPECT_NE(At, Image.end()) << "the file's bytes are not in the image";
    }
  }
  // The sample as built, and the export of the plain sample, are one FMAP.
  const fs::path Plain = Work_->Dir / "plain.img", PlainFmap = Work_->Dir / "plain.fmap";
  ASSERT_EQ(Portolan({"sample", "-o", Plain.string()}).Exit, 0);
  ASSERT_EQ(
      Portolan({"layout", Plain.string(), "-o", (Work_->Dir / "plain.json").string(), "--fmap", PlainFmap.string()})
          .Exit,
      0);
  EXPECT_EQ(test::ReadBytes(PlainFmap), test::ReadBytes(Cases_[0].File));
  // The build names each entry it leaves out.
  const std::string &Warned = Cases_[2].Stderr;
  for (const char *Left : {"area [5] type_06 0xFE000000", "area [6] type_07 0xFF900000: Length is 0",
                           "area [7] type_08 0xFF9B8000-0xFF9C7FFF: overlaps area [2] flash_map"}) {
    EXPECT_NE(Warned.find(std::string("fmap: left out of the FMAP: ") + Left), std::string::npos) << Warned;
  }
}

TEST_F(FmapReaders, DumpFmapListsWhatInspectLists) {
  if (!test::FindReader("dump_fmap")) GTEST_SKIP() << "dump_fmap is absent (Debian package vboot-utils)";
  for (const Case &C : Cases_) {
    SCOPED_TRACE(C.Name);
    const test::ReaderListing InImage = test::DumpFmapAreas(C.Image);
    EXPECT_EQ(InImage.Exit, 0) << InImage.Messages;
    EXPECT_EQ(InImage.Areas, C.Listed) << InImage.Messages;
    const test::ReaderListing InFile = test::DumpFmapAreas(C.File);
    EXPECT_EQ(InFile.Exit, 0) << InFile.Messages;
    EXPECT_EQ(InFile.Areas, C.Export) << InFile.Messages;
    // Its hierarchy view refuses areas that straddle: the export leaves them out.
    const test::CommandResult Tree = test::DumpFmapHierarchy(C.File);
    EXPECT_EQ(Tree.Exit, 0) << Tree.Out << Tree.Err;
  }
}

TEST_F(FmapReaders, FlashromReadsEachAreaAsExtractDoes) {
  if (!test::FindReader("flashrom")) GTEST_SKIP() << "flashrom is absent (Debian package flashrom)";
  for (const Case &C : Cases_) {
    SCOPED_TRACE(C.Name);
    for (const ReaderArea &A : C.Export) {
      SCOPED_TRACE(A.Name);
      const image::Bytes Want = Extract(C, C.Index.at(A.Name));
      ASSERT_EQ(Want.size(), A.Size);
      const fs::path Out = Work_->Dir / (C.Name + "." + A.Name + ".flashrom");
      // The file beside the image, then the FMAP inside it.
      for (const std::optional<fs::path> &File : {std::optional<fs::path>(C.File), std::optional<fs::path>()}) {
        fs::remove(Out);
        const test::CommandResult R = test::FlashromReadArea(C.Image, File, A.Name, Out, Work_->Dir);
        const bool Refused = C.Damaged && !File && A.Name == "area_type_fe";
        if (Refused) {
          // The area inspect finds past the image: flashrom will not read it.
          EXPECT_NE(R.Exit, 0) << R.Out;
          EXPECT_NE((R.Out + R.Err).find("exceeds the current chip's address space"), std::string::npos) << R.Out;
          continue;
        }
        EXPECT_EQ(R.Exit, 0) << R.Out << R.Err;
        EXPECT_TRUE(test::ReadBytes(Out) == Want) << (File ? "--fmap-file" : "--fmap");
      }
    }
  }
}

TEST_F(FmapReaders, FwupdParsesTheSameAreas) {
  if (!test::FindReader("fwupdtool")) GTEST_SKIP() << "fwupdtool is absent (Debian package fwupd)";
  // fwupd's parser takes an FMAP inside the flash it describes, whose size
  // the stream must have; the images carry the file's bytes (above).
  for (const Case &C : Cases_) {
    SCOPED_TRACE(C.Name);
    const test::ReaderListing R = test::FwupdFmapAreas(C.Image);
    if (C.Damaged) {
      // It gives up on the area inspect finds past the image.
      EXPECT_NE(R.Exit, 0);
      EXPECT_NE(R.Messages.find("failed to cut FMAP area"), std::string::npos) << R.Messages;
      continue;
    }
    EXPECT_EQ(R.Exit, 0) << R.Messages;
    EXPECT_EQ(R.Areas, C.Listed) << R.Messages;
  }
}

}  // namespace
}  // namespace portolan
