// SPDX-License-Identifier: Apache-2.0
// The flash map as an FMAP: what the export writes and leaves out, the layout
// key that places it in the image, and what inspect says of an FMAP it finds,
// one planted fault at a time.
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/Fmap.h"
#include "layout/Layout.h"
#include "review/FmapExport.h"
#include "review/Review.h"
#include "run/Run.h"
#include "fixtures/SmallFlashLayout.h"
#include "text/HexText.h"

namespace portolan {
namespace {

using inspect::Level;
using nlohmann::json;

// A JSON pointer, so Layout[kEntries] reaches the entry array deep inside a layout directly, and
// the tests append entries with push_back.
const json::json_pointer &kEntries = test::kSmallFlashEntries;
constexpr std::uint32_t kFmapAt = 0xFFF10000;  // the small image's spare area, erased

// Takes the layout by value, so the key is added to a copy and a test can go on building its own
// layout without an FMAP.
json WithFmap(json Layout = test::SmallFlashLayout()) {
  Layout["fmap"] = {{"address", text::HexText(kFmapAt, 8)}};
  return Layout;
}

// The layout goes through as text, since BuildLayout parses a string. "case.json" is the name that
// then prefixes the errors the tests compare. Notes, when given, receives one line for each entry
// the build leaves out of the FMAP. A refused layout throws LayoutError from here.
image::Bytes Build(const json &Layout, std::vector<std::string> *Notes = nullptr) {
  return layout::BuildLayout(Layout.dump(), "case.json", ".", Notes).Build();
}

inspect::Report Inspect(const json &Layout) { return inspect::InspectImage(Build(Layout), {}, "case"); }

// Passed to the assertions as their failure message, so a failing check shows the whole list of
// findings instead of just the one that was looked for.
std::string Dump(const inspect::Report &R) {
  std::string Out;
  for (const inspect::Finding &F : R.Findings) {
    Out += std::string(inspect::LevelName(F.Severity)) + " " + F.Code + " " + F.Region + ": " + F.Message + "\n";
  }
  return Out;
}

// Returns the first finding whose code is equal and whose region contains the given text; an empty
// Region matches any. The pointer leads into R.Findings, so the report has to outlive it. Null
// when nothing matches.
const inspect::Finding *Find(const inspect::Report &R, const std::string &Code, const std::string &Region = "") {
  for (const inspect::Finding &F : R.Findings) {
    if (F.Code == Code && F.Region.find(Region) != std::string::npos) return &F;
  }
  return nullptr;
}

// rfind with position 0 can match only at the start, so this is a prefix test, and the bool it
// yields adds 0 or 1.
std::size_t CountFmapFindings(const inspect::Report &R) {
  std::size_t N = 0;
  for (const inspect::Finding &F : R.Findings) N += F.Code.rfind("fmap", 0) == 0;
  return N;
}

// A patch of Bytes at Offset from the start of the FMAP at Fmap.
json Patch(std::size_t Offset, const image::Bytes &Bytes, std::uint32_t Fmap = kFmapAt) {
  std::string Hex;
  // substr(2) drops the 0x prefix, leaving two digits and a space for each byte. Patch(8, {2})
  // thus becomes "02 " at address 0xFFF10008.
  for (const std::uint8_t B : Bytes) Hex += text::HexText(B, 2).substr(2) + " ";
  return {{"address", text::HexText(Fmap + Offset, 8)}, {"content", {{"hex", Hex}}}};
}
// Lowest byte first, as FMAP fields are stored: 0x200000 becomes 00 00 20 00.
image::Bytes Le32(std::uint32_t V) {
  return {static_cast<std::uint8_t>(V), static_cast<std::uint8_t>(V >> 8), static_cast<std::uint8_t>(V >> 16),
          static_cast<std::uint8_t>(V >> 24)};
}
// Zero padding to the full field width makes a patch wipe out every byte of the longer name it may
// replace. A text that fills the field by itself gets no padding, and this is how the cases
// without a NUL are made.
image::Bytes Name(const std::string &Text) {
  image::Bytes B(Text.begin(), Text.end());
  B.resize(image::kFmapNameSize, 0);
  return B;
}
// Offset from the start of the FMAP to byte Field of area record Area: 0 is the area's offset, 4
// its size, 8 its name. The records follow the header without gaps. With a 56-byte header and
// 42-byte records, AreaField(3, 4) is 56 + 3 * 42 + 4 = 186.
std::size_t AreaField(std::size_t Area, std::size_t Field) {
  return sizeof(image::FmapHeaderRecord) + Area * sizeof(image::FmapAreaRecord) + Field;
}

TEST(FmapExport, OneWholeAreaPerEntryNamedAsInspectNamesThem) {
  json Layout = test::SmallFlashLayout();
  // An area inside the main one: FMAP areas nest, so it stays.
  Layout[kEntries].push_back({{"kind", 0}, {"area_type", 5}, {"base", "0xFFF81000"}, {"length", "0x1000"}});
  const inspect::Report R = inspect::InspectImage(Build(Layout), {}, "case");
  const std::optional<inspect::FmapExport> E = inspect::FlashMapAsFmap(R);
  ASSERT_TRUE(E);
  EXPECT_TRUE(E->LeftOut.empty());
  EXPECT_EQ(E->Map.Base, 0xFFF00000u);
  EXPECT_EQ(E->Map.Size, 0x100000u);
  EXPECT_EQ(E->Map.Name, "FLASH");
  // Offsets count from the image base, so the added entry at 0xFFF81000 becomes 0x81000. It comes
  // last although it lies inside main: areas keep the order of the table and are not sorted by
  // offset.
  const std::vector<image::FmapArea> Want = {
      {0x00000, 0x10000, "config_store_area"}, {0x10000, 0x70000, "area_type_fe"}, {0x80000, 0x60000, "main"},
      {0xE0000, 0x10000, "flash_map"},         {0xF0000, 0x10000, "type_04"},      {0x81000, 0x1000, "type_05"}};
  // Fatal on a mismatch, because the loop below indexes both lists by the size of Want.
  ASSERT_EQ(E->Map.Areas.size(), Want.size());
  for (std::size_t I = 0; I < Want.size(); ++I) {
    SCOPED_TRACE(I);
    EXPECT_EQ(E->Map.Areas[I].Offset, Want[I].Offset);
    EXPECT_EQ(E->Map.Areas[I].Size, Want[I].Size);
    EXPECT_EQ(E->Map.Areas[I].Name, R.Tables[0].Areas[I].Name);
    EXPECT_EQ(E->Map.Areas[I].Name, Want[I].Name);
    EXPECT_EQ(E->Map.Areas[I].Flags, 0u);
  }
}

TEST(FmapExport, EntriesNoFmapCanHoldAreLeftOutAndNamed) {
  json Layout = test::SmallFlashLayout();
  // The small layout has entries [0] to [4], so those appended here are [5] to [8], the numbers
  // the messages quote. Each breaks a rule: [5] lies below the image base, [6] is empty, [7]
  // straddles and [8] ends at 0x100001000.
  auto &Entries = Layout[kEntries];
  Entries.push_back({{"kind", 0}, {"area_type", 6}, {"base", "0xFE000000"}, {"length", "0x1000"}});  // [5]
  Entries.push_back({{"kind", 0}, {"area_type", 7}, {"base", "0xFFF20000"}, {"length", 0}});         // [6]
  // Across the end of the main area and into the flash-map volume's: neither holds the other.
  Entries.push_back({{"kind", 0}, {"area_type", 8}, {"base", "0xFFFD8000"}, {"length", "0x10000"}});  // [7]
  Entries.push_back({{"kind", 0}, {"area_type", 9}, {"base", "0xFFFFF000"}, {"length", "0x2000"}});   // [8], past 4 GiB
  std::vector<std::string> Notes;
  // Built with the FMAP in place, so the same four omissions can be checked three ways: in the
  // build's notes, in the export, and in what inspect says of the embedded FMAP.
  const image::Bytes Image = Build(WithFmap(Layout), &Notes);
  const inspect::Report R = inspect::InspectImage(Image, {}, "case");
  const std::optional<inspect::FmapExport> E = inspect::FlashMapAsFmap(R);
  ASSERT_TRUE(E);
  EXPECT_EQ(E->Map.Areas.size(), 5u);
  ASSERT_EQ(E->LeftOut.size(), 4u);
  EXPECT_EQ(E->LeftOut[0].Address, 0xFE000000u);
  EXPECT_EQ(E->LeftOut[0].Text, "area [5] type_06 0xFE000000-0xFE000FFF: does not lie inside the image");
  // An empty entry is given by its base alone, as it has no last byte to end a range with.
  EXPECT_EQ(E->LeftOut[1].Text, "area [6] type_07 0xFFF20000: Length is 0");
  EXPECT_EQ(E->LeftOut[2].Text,
            "area [7] type_08 0xFFFD8000-0xFFFE7FFF: overlaps area [2] main 0xFFF80000-0xFFFDFFFF without either "
            "holding the other, which no FMAP can say");
  EXPECT_NE(E->LeftOut[3].Text.find("area [8] type_09"), std::string::npos);
  // The build names each one, and inspect tells them from an FMAP that lacks an area.
  ASSERT_EQ(Notes.size(), 4u);
  EXPECT_EQ(Notes[1], "fmap: left out of the FMAP: area [6] type_07 0xFFF20000: Length is 0");
  ASSERT_EQ(R.Fmaps.size(), 1u);
  EXPECT_EQ(R.Fmaps[0].Areas.size(), 5u);
  EXPECT_EQ(Find(R, "fmap-area-missing"), nullptr) << Dump(R);
  const inspect::Finding *Left = Find(R, "fmap-area-left-out");
  ASSERT_NE(Left, nullptr) << Dump(R);
  EXPECT_EQ(Left->Severity, Level::Info);
  // The finding carries the address of the first entry left out, [5].
  EXPECT_EQ(Left->Address, 0xFE000000u);
}

// Which areas the FMAP leaves out for straddling, and whom each straddles
// first, is what comparing each area with every area taken before it gives.
TEST(FmapExport, StraddlingAreasAreThoseThePairwiseCheckFinds) {
  // A fixed seed gives the same 40 rounds on every run, so a failure reported by round number can
  // be reproduced.
  std::mt19937 Rng(2027);
  for (int Round = 0; Round < 40; ++Round) {
    // The report is filled in by hand, with no image behind it, which allows many tables to be
    // tried cheaply.
    inspect::Report R;
    R.Base = 0xFFF00000;
    R.Size = 0x100000;
    inspect::TableInfo &T = R.Tables.emplace_back();
    T.UsedByModule = true;
    for (std::size_t I = 0; I < 60; ++I) {
      inspect::AreaInfo &A = T.Areas.emplace_back();
      A.Index = I;
      A.Name = "a" + std::to_string(I);
      // Bases fall on 64 pages and lengths run from 1 to 24 pages, so 60 areas crowd into the same
      // small stretch, and nested, equal, separate and straddling pairs can all come up.
      A.Base = 0xFFF00000u + (Rng() % 64) * 0x1000u;
      A.Length = (1 + Rng() % 24) * 0x1000u;
    }
    T.NumEntries = static_cast<std::uint16_t>(T.Areas.size());
    std::vector<std::string> Want;
    // Only areas that were kept are compared against. One that was left out must not cause a later
    // one to be left out too. The pointers stay good because T.Areas no longer grows.
    std::vector<const inspect::AreaInfo *> Taken;
    for (const inspect::AreaInfo &A : T.Areas) {
      const inspect::AreaInfo *Crossed = nullptr;
      for (const inspect::AreaInfo *Earlier : Taken) {
        // Testing !Crossed first keeps the earliest kept area that is straddled, which is the one
        // the export's message has to name.
        if (!Crossed && inspect::Straddle(A.Base, A.Length, Earlier->Base, Earlier->Length)) Crossed = Earlier;
      }
      if (std::uint64_t{A.Base} + A.Length > 0x100000000ULL) {
        Want.push_back(A.Name + " outside");
      } else if (Crossed) {
        Want.push_back(A.Name + " over " + Crossed->Name);
      } else {
        Taken.push_back(&A);
      }
    }
    // "area [5] a5 0x...: overlaps area [2] a2 0x... without ...": the names after each "] ".
    auto NameAfter = [](const std::string &Text, std::size_t From) {
      const std::size_t Start = Text.find("] ", From) + 2;
      return Text.substr(Start, Text.find(' ', Start) - Start);
    };
    const std::optional<inspect::FmapExport> E = inspect::FlashMapAsFmap(R);
    ASSERT_TRUE(E);
    std::vector<std::string> Got;
    for (const inspect::FmapLeftOut &L : E->LeftOut) {
      const auto Over = L.Text.find("overlaps area [");
      // Searching from Over skips the first "] " and finds the one after the second area's index,
      // so the result reads like "a5 over a2", the form used in Want.
      Got.push_back(NameAfter(L.Text, 0) +
                    (Over == std::string::npos ? " outside" : " over " + NameAfter(L.Text, Over)));
    }
    EXPECT_EQ(Got, Want) << "round " << Round;
  }
}

TEST(FmapExport, NoTableNoFmap) {
  json Layout = test::SmallFlashLayout();
  // Removes the section that holds the flash map table. The export then returns an empty optional,
  // while a layout that asks for an FMAP fails to build.
  Layout["volumes"][0]["files"][0]["sections"].erase(1);
  EXPECT_FALSE(inspect::FlashMapAsFmap(Inspect(Layout)));
  try {
    Build(WithFmap(Layout));
    // Reached only if Build returns normally; without it a build that wrongly succeeds would pass
    // the test unnoticed.
    ADD_FAILURE() << "built without a table";
  } catch (const layout::LayoutError &E) {
    EXPECT_STREQ(E.what(),
                 "case.json: fmap: the module finds no flash map table in the image, so there is no FMAP to fill");
  }
}

TEST(FmapLayoutKey, PlacesTheImagesOwnFlashMapClearOfEverythingElse) {
  const image::Bytes Image = Build(WithFmap());
  const inspect::Report R = inspect::InspectImage(Image, {}, "case");
  // Worked out again from the finished image, so the comparison also shows that embedding the FMAP
  // did not change the flash map it was made from.
  const image::Bytes Want = image::FmapBytes(inspect::FlashMapAsFmap(R)->Map);
  const std::size_t At = kFmapAt - R.Base;
  EXPECT_EQ(image::Bytes(Image.begin() + At, Image.begin() + At + Want.size()), Want);
  // Nothing else moved: the image without the key differs only there.
  image::Bytes Without = Build(test::SmallFlashLayout());
  // Copying the expected FMAP over the plain image lets one comparison cover every byte, inside
  // the FMAP and outside it.
  std::copy(Want.begin(), Want.end(), Without.begin() + At);
  EXPECT_EQ(Without, Image);
  EXPECT_TRUE(R.Findings.empty()) << Dump(R);
  ASSERT_EQ(R.Fmaps.size(), 1u);
  EXPECT_TRUE(R.Fmaps[0].Compared);
  EXPECT_EQ(R.Fmaps[0].Address, kFmapAt);
  EXPECT_EQ(R.Fmaps[0].Verdict, Level::Ok);

  struct Bad {
    json Fmap;
    const char *Message;
  };
  // The FMAP takes 266 bytes, so from 0xFFFFFF00, where 256 are left, it would run 10 bytes past 4
  // GiB. 0xFFE00000 is below the image base of 0xFFF00000. The last two cases are about the key
  // itself: one member too many, and the address absent.
  const Bad Cases[] = {
      {{{"address", "0xFFF80010"}},
       "case.json: fmap: the FMAP (5 areas, 266 bytes at 0xFFF80010): overlaps volume 1 (0xFFF80000) at 0xFFF80010"},
      {{{"address", "0xFFFFFF00"}}, "case.json: fmap: the FMAP (5 areas, 266 bytes at 0xFFFFFF00): runs past 4 GiB"},
      {{{"address", "0xFFE00000"}}, "case.json: fmap: the FMAP (5 areas, 266 bytes at 0xFFE00000): starts below"},
      {{{"address", "0xFFF00000"}}, "overlaps placement at 0xFFF00000"},
      {{{"address", "0xFFF10000"}, {"size", 4}}, "case.json: fmap.size: unknown key (expected one of: address)"},
      {json::object(), "case.json: fmap: missing key \"address\""},
  };
  for (const Bad &B : Cases) {
    SCOPED_TRACE(B.Fmap.dump());
    json Layout = test::SmallFlashLayout();
    Layout["fmap"] = B.Fmap;
    try {
      Build(Layout);
      ADD_FAILURE() << "built";
    } catch (const layout::LayoutError &E) {
      // A substring match, since some of the expected messages are given only in part.
      EXPECT_NE(std::string(E.what()).find(B.Message), std::string::npos) << E.what();
    }
  }
}

// One row of the fault table: patches laid over a good FMAP, and the finding they must lead to.
// Region is matched as a substring, so "area [2]" is enough to tell which area is blamed.
struct Planted {
  const char *What;
  std::vector<json> Patches;  // from Patch()
  const char *Code;           // the finding wanted
  const char *Region;         // where
  Level Severity;
};

class FmapFindings : public testing::TestWithParam<Planted> {};

TEST_P(FmapFindings, EachFaultIsFoundWhereItIs) {
  const Planted &P = GetParam();
  json Layout = WithFmap();
  Layout["patches"] = P.Patches;
  const inspect::Report R = Inspect(Layout);
  const inspect::Finding *F = Find(R, P.Code, P.Region);
  ASSERT_NE(F, nullptr) << Dump(R);
  EXPECT_EQ(F->Severity, P.Severity) << Dump(R);
  // The module never reads an FMAP: nothing in one is an error.
  EXPECT_LT(R.Verdict, Level::Error) << Dump(R);
  ASSERT_FALSE(R.Fmaps.empty());
  // The FMAP's own verdict follows its findings: a renamed area alone leaves it at Info, the other
  // faults raise it to Warning.
  EXPECT_EQ(R.Fmaps[0].Verdict, P.Severity == Level::Info ? Level::Info : Level::Warning);
}

// Area [4] starts at 0xF0000, so size 0x20000 ends it at 0x110000, past the 0x100000 image. Area
// [2] moved to 0x70000 cuts into [1], which ends at 0x80000. Naming [1] "main" is reported at [2],
// the second to bear the name. Halving [3] and also renaming it leaves neither name nor range to
// match it by, so it counts as unmapped and the flash map's own area as missing. A new name over
// an unchanged range is merely a rename.
const Planted kPlanted[] = {
    {"major version 2", {Patch(8, {2})}, "fmap-header", "fmap 0xFFF10000", Level::Warning},
    {"header name without NUL",
     {Patch(22, Name(std::string(32, 'N')))},
     "fmap-header",
     "fmap 0xFFF10000",
     Level::Warning},
    {"flash size not the image's", {Patch(18, Le32(0x200000))}, "fmap-window", "fmap 0xFFF10000", Level::Warning},
    {"area name without NUL",
     {Patch(AreaField(0, 8), Name(std::string(32, 'x')))},
     "fmap-area-name",
     "area [0]",
     Level::Warning},
    {"empty area name", {Patch(AreaField(0, 8), Name(""))}, "fmap-area-name", "area [0]", Level::Warning},
    {"area name of two words", {Patch(AreaField(0, 8), Name("a b"))}, "fmap-area-name", "area [0]", Level::Warning},
    {"area name repeated", {Patch(AreaField(1, 8), Name("main"))}, "fmap-area-name", "area [2]", Level::Warning},
    {"area past the image",
     {Patch(AreaField(4, 4), Le32(0x20000))},
     "fmap-area-past-image",
     "area [4]",
     Level::Warning},
    {"areas straddling", {Patch(AreaField(2, 0), Le32(0x70000))}, "fmap-area-overlap", "area [2]", Level::Warning},
    {"area moved under its name",
     {Patch(AreaField(3, 4), Le32(0x8000))},
     "fmap-area-differs",
     "area [3]",
     Level::Warning},
    {"area the flash map lacks",
     {Patch(AreaField(3, 4), Le32(0x8000)), Patch(AreaField(3, 8), Name("rw_a"))},
     "fmap-area-unmapped",
     "area [3]",
     Level::Warning},
    {"flash map area the FMAP lacks",
     {Patch(AreaField(3, 4), Le32(0x8000)), Patch(AreaField(3, 8), Name("rw_a"))},
     "fmap-area-missing",
     "fmap 0xFFF10000",
     Level::Warning},
    {"area renamed", {Patch(AreaField(2, 8), Name("COREBOOT"))}, "fmap-area-renamed", "area [2]", Level::Info},
};
INSTANTIATE_TEST_SUITE_P(Planted, FmapFindings, testing::ValuesIn(kPlanted),
                         [](const testing::TestParamInfo<Planted> &I) {
                           std::string Name;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must be unique: "major version 2" becomes
                           // major_version_2.
                           for (const char C : std::string(I.param.What)) Name += std::isalnum(C) ? C : '_';
                           return Name;
                         });

TEST(FmapFindings, AnAreaMovedIsOneFindingNotTwo) {
  json Layout = WithFmap();
  Layout["patches"] = json::array({Patch(AreaField(3, 4), Le32(0x8000))});
  const inspect::Report R = Inspect(Layout);
  // The area still pairs with its flash map entry by name, so the changed size must not also be
  // reported as an unmapped or missing area.
  EXPECT_EQ(CountFmapFindings(R), 1u) << Dump(R);
  const inspect::Finding *F = Find(R, "fmap-area-differs");
  ASSERT_NE(F, nullptr);
  EXPECT_EQ(F->Message,
            "\"flash_map\" offset 0xE0000 size 0x8000, but the flash map's \"flash_map\" is at offset 0xE0000 size "
            "0x10000");
  // The address is that of the area itself, 0xFFF00000 + 0xE0000, not that of the FMAP.
  EXPECT_EQ(F->Address, 0xFFFE0000u);
}

TEST(FmapFindings, TheFirstThatReadsIsComparedTheRestListed) {
  // A broken signature first, then the FMAP, then a copy of it further up.
  const image::Bytes Fmap = image::FmapBytes(inspect::FlashMapAsFmap(Inspect(WithFmap()))->Map);
  std::string Hex;
  for (const std::uint8_t B : Fmap) Hex += text::HexText(B, 2).substr(2);
  json Layout = WithFmap();
  // Given with the higher address first, while the report lists FMAPs by rising address:
  // 0xFFF0FF00, 0xFFF10000, 0xFFF20000.
  Layout["raw"] = {{{"address", "0xFFF20000"}, {"content", {{"hex", Hex}}}},
                   {{"address", "0xFFF0FF00"}, {"content", {{"text", "__FMAP__"}}}}};
  const inspect::Report R = Inspect(Layout);
  ASSERT_EQ(R.Fmaps.size(), 3u) << Dump(R);
  // The lone signature is listed with a fault and does not use up the comparison, which passes to
  // the next FMAP that reads.
  EXPECT_NE(R.Fmaps[0].Fault, "");
  EXPECT_FALSE(R.Fmaps[0].Compared);
  EXPECT_TRUE(R.Fmaps[1].Compared);
  EXPECT_FALSE(R.Fmaps[2].Compared);
  // The copy is still parsed in full; it is only not held against the flash map.
  EXPECT_EQ(R.Fmaps[2].Areas.size(), 5u);
  const inspect::Finding *Other = Find(R, "fmap-other");
  ASSERT_NE(Other, nullptr) << Dump(R);
  EXPECT_EQ(Other->Address, 0xFFF20000u);
  EXPECT_NE(Other->Message.find("the one at 0xFFF10000"), std::string::npos);
}

TEST(FmapFindings, ListingIsBounded) {
  // 100 signatures back to back, each an FMAP header that does not read.
  std::string Many;
  for (int I = 0; I < 100; ++I) Many += "__FMAP__";
  json Layout = test::SmallFlashLayout();
  Layout["raw"] = json::array({{{"address", "0xFFF20000"}, {"content", {{"text", Many}}}}});
  const inspect::Report R = Inspect(Layout);
  EXPECT_EQ(R.Fmaps.size(), inspect::kListedTables);
  // The signatures beyond the limit are counted but not kept. The text heading below still gives
  // all 100, and the finding's "36 more" corresponds to a limit of 64.
  EXPECT_EQ(R.FmapsNotListed, 100 - inspect::kListedTables);
  ASSERT_NE(Find(R, "fmaps-not-listed"), nullptr);
  EXPECT_NE(Find(R, "fmaps-not-listed")->Message.find("36 more"), std::string::npos);
  EXPECT_NE(inspect::InspectText(R).find("FMAPs (100)"), std::string::npos);
  EXPECT_EQ(inspect::InspectJson(R)["fmaps"].size(), inspect::kListedTables);
}

TEST(FmapFindings, EveryAreaIsCheckedTheFirst4096Listed) {
  // A table of 5000 entries, all in one FMAP: the listing stops, the checks do not.
  constexpr std::uint32_t kAt = 0xFF880000;  // in the spare area, clear of everything
  json L = test::LargeTableLayout(5000);
  L["fmap"] = {{"address", text::HexText(kAt, 8)}};
  // The address of this FMAP has to be passed, as Patch otherwise counts from kFmapAt. Only the
  // size of area 4500 changes.
  L["patches"] = json::array({Patch(AreaField(4500, 4), Le32(0x2000), kAt)});
  const inspect::Report R = Inspect(L);
  ASSERT_EQ(R.Fmaps.size(), 1u);
  EXPECT_EQ(R.Fmaps[0].Header.NumAreas, 5000u);
  // The report keeps all the areas; the limit is applied when the JSON and the text are written,
  // as the last two checks show.
  EXPECT_EQ(R.Fmaps[0].Areas.size(), 5000u);
  // The table's own findings fill the listing, so the verdicts tell.
  for (std::size_t I = 0; I < R.Fmaps[0].Areas.size(); ++I) {
    EXPECT_EQ(R.Fmaps[0].Areas[I].Verdict, I == 4500 ? Level::Warning : Level::Ok) << I;
  }
  EXPECT_EQ(R.Fmaps[0].Verdict, Level::Warning);
  EXPECT_EQ(inspect::InspectJson(R)["fmaps"][0]["areas"].size(), inspect::kListedAreas);
  EXPECT_NE(inspect::InspectText(R).find("    ... " + std::to_string(5000 - inspect::kListedAreas) + " more\n"),
            std::string::npos);
}

TEST(FmapFindings, ReportsListTheFmapWithItsNamesPrintable) {
  json Layout = WithFmap();
  // The hex escape stops at "n", which is not a hex digit, so the name holds the single control
  // byte 0x01.
  Layout["patches"] = json::array({Patch(AreaField(0, 8), Name("bad\x01name"))});
  const inspect::Report R = Inspect(Layout);
  const std::string Text = inspect::InspectText(R);
  EXPECT_NE(Text.find("FMAPs (1)\n  0xFFF10000  \"FLASH\" version 1.1, flash 0x100000 bytes at 0xFFF00000, 5 areas"),
            std::string::npos)
      << Text;
  EXPECT_NE(Text.find("    [0] bad\\x01name: offset 0x00000000 size 0x10000 (64 KiB)  [warning]"), std::string::npos)
      << Text;
  const nlohmann::ordered_json J = inspect::InspectJson(R);
  // dump throws on strings that are not valid UTF-8, so names read from an image must be made
  // printable before they get here.
  EXPECT_NO_THROW(J.dump());
  // The value itself holds a backslash, "x01" and the rest as plain characters, the same spelling
  // as in the text report.
  EXPECT_EQ(J["fmaps"][0]["areas"][0]["name"], "bad\\x01name");
  EXPECT_EQ(J["fmaps"][0]["areas"][4]["name"], "type_04");
  EXPECT_EQ(J["fmaps"][0]["areas"][4]["offset"], "0xF0000");
  EXPECT_EQ(J["fmaps"][0]["base"], "0xFFF00000");
  EXPECT_EQ(J["fmaps"][0]["compared"], true);
  // An image without an FMAP says nothing of one.
  EXPECT_EQ(inspect::InspectText(Inspect(test::SmallFlashLayout())).find("FMAP"), std::string::npos);
}

}  // namespace
}  // namespace portolan
