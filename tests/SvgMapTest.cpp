// SPDX-License-Identifier: Apache-2.0
// The flash map picture: small regions stay legible, overlapping areas get
// lanes of their own, every box sits between the ticks of its own edges, the
// legend names only what is drawn, and a region in error says why.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "image/ImageBuilder.h"
#include "layout/Layout.h"
#include "review/Review.h"
#include "review/SvgMap.h"
#include "fixtures/SmallFlashLayout.h"
#include "fixtures/XmlCheck.h"

namespace portolan {
namespace {

using nlohmann::json;

const json::json_pointer &kEntries = test::kSmallFlashEntries;

// The small flash image with a 384 KiB main volume, a 448 KiB spare area, a
// 4 KiB area inside it (in place of the boot area, which the flash-map
// volume's area widens to take) and a 64 KiB primary store.
json MapLayout() {
  json L = test::SmallFlashLayout();
  L[kEntries][3]["length"] = "0x20000";
  L[kEntries][4] = {{"kind", 0}, {"area_type", 5}, {"base", "0xFFF20000"}, {"length", "0x1000"}};
  return L;
}

struct Box {
  double X, Y, W, H;
};

struct Picture {
  std::string Svg;
  std::map<std::string, Box> Boxes;  // by the title's text up to ":"
  std::vector<double> Ticks;         // y of every tick on the address axis
};

Picture Draw(const json &Layout, const inspect::InspectOptions &Options = {}) {
  const image::Bytes Image = layout::BuildLayout(Layout.dump(), "map.json", ".").Build();
  Picture P;
  P.Svg = inspect::FlashMapSvg(inspect::InspectImage(Image, Options, "map"));
  const std::regex Rect(
      R"re(<rect x="([0-9.]+)" y="([0-9.]+)" width="([0-9.]+)" height="([0-9.]+)"[^>]*><title>([^:<]*):)re");
  for (auto It = std::sregex_iterator(P.Svg.begin(), P.Svg.end(), Rect); It != std::sregex_iterator(); ++It) {
    const std::smatch &M = *It;
    P.Boxes[M[5]] = Box{std::stod(M[1]), std::stod(M[2]), std::stod(M[3]), std::stod(M[4])};
  }
  const std::regex Tick(R"re(<line x1="120.0" y1="([0-9.]+)")re");
  for (auto It = std::sregex_iterator(P.Svg.begin(), P.Svg.end(), Tick); It != std::sregex_iterator(); ++It) {
    P.Ticks.push_back(std::stod((*It)[1]));
  }
  return P;
}

bool OnATick(const Picture &P, double Y) {
  return std::any_of(P.Ticks.begin(), P.Ticks.end(), [&](double T) { return std::abs(T - Y) < 0.11; });
}

// Each box runs from the tick of its base to the tick of its end: nothing is
// drawn below its base or past its end.
void ExpectBoxesOnTheirEdges(const Picture &P) {
  ASSERT_FALSE(P.Boxes.empty());
  for (const auto &[Title, B] : P.Boxes) {
    EXPECT_TRUE(OnATick(P, B.Y)) << Title << " top " << B.Y;
    EXPECT_TRUE(OnATick(P, B.Y + B.H)) << Title << " bottom " << B.Y + B.H;
  }
}

bool Disjoint(const Box &A, const Box &B) { return A.X + A.W <= B.X + 0.01 || B.X + B.W <= A.X + 0.01; }

TEST(SvgMap, SmallRegionsStayLegibleAndSitOnTheirEdges) {
  const Picture P = Draw(MapLayout());
  EXPECT_EQ(test::XmlProblem(P.Svg), "");
  ExpectBoxesOnTheirEdges(P);
  const Box &Small = P.Boxes.at("area [4] type_05 (type 0x05)");  // 4 KiB of 1 MiB
  const Box &Main = P.Boxes.at("area [2] main (type 0x01)");
  const Box &Store = P.Boxes.at("primary store, 3 records");
  EXPECT_GE(Small.H, 18.0);
  EXPECT_GE(Store.H, 18.0);
  // Larger stays larger.
  EXPECT_GT(Main.H, Store.H);
  EXPECT_GT(Store.H, Small.H);
  // The labels carry the true sizes.
  EXPECT_NE(P.Svg.find("0xFFF20000 + 0x1000 (4 KiB)"), std::string::npos);
}

TEST(SvgMap, OverlappingAreasAreDrawnInSeparateLanes) {
  json L = MapLayout();
  L[kEntries][1]["length"] = "0x78000";  // the spare area now runs into the main area
  const Picture P = Draw(L);
  EXPECT_EQ(test::XmlProblem(P.Svg), "");
  ExpectBoxesOnTheirEdges(P);
  const Box &Spare = P.Boxes.at("area [1] area_type_fe (type 0xFE)");
  EXPECT_TRUE(Disjoint(Spare, P.Boxes.at("area [2] main (type 0x01)")));
  EXPECT_TRUE(Disjoint(Spare, P.Boxes.at("area [4] type_05 (type 0x05)")));  // nested in it
  // Areas that meet end to end share a lane.
  EXPECT_EQ(P.Boxes.at("area [0] config_store_area (Kind 1, type 0x02)").X, Spare.X);
}

TEST(SvgMap, LegendNamesOnlyWhatIsDrawn) {
  json L = MapLayout();
  const Picture Sound = Draw(L);
  for (const char *Name : {">main (type 1)<", ">type 0<", ">type 0xFE<", ">primary store area<", ">other area<",
                           ">firmware volume<", ">configuration store<"}) {
    EXPECT_NE(Sound.Svg.find(Name), std::string::npos) << Name;
  }
  for (const char *Name : {">other Kind 1 area<", "red outline", "orange outline"}) {
    EXPECT_EQ(Sound.Svg.find(Name), std::string::npos) << Name;
  }
  L[kEntries].erase(3);  // the boot area: no type 0 area any more
  L["volumes"][1]["files"][0]["bad_header_checksum"] = true;
  const Picture Damaged = Draw(L);
  EXPECT_EQ(Damaged.Svg.find(">type 0<"), std::string::npos);
  EXPECT_NE(Damaged.Svg.find(">red outline: error<"), std::string::npos);
}

TEST(SvgMap, RegionsInErrorSayWhy) {
  json L = MapLayout();
  L["volumes"][1]["files"][0]["bad_header_checksum"] = true;
  L[kEntries].push_back({{"kind", 0}, {"area_type", 6}, {"base", "0xFF000000"}, {"length", "0x1000"}});
  const Picture P = Draw(L);
  EXPECT_EQ(test::XmlProblem(P.Svg), "");
  // Beside the label, as text of its own, not only in a tooltip.
  for (const char *Text : {">main area 0xFFF80000-0xFFFDFFFF holds no sound firmware volume: the",
                           ">file 0xFFF80048: header checksum is wrong in a data valid file (0x",
                           "area [5] type_06 (type 0x06): 0xFF000000 + 0x1000 (4 KiB), outside the image"}) {
    EXPECT_NE(P.Svg.find(Text), std::string::npos) << Text << "\n" << P.Svg;
  }
}

// The window is the one the module reads: what lies below it is drawn, but
// greyed, under a band that starts at the window's base.
TEST(SvgMap, DrawsTheWindowTheModuleReadsAndGreysWhatLiesBelow) {
  const std::regex Band(R"re(<rect x="[0-9.]+" y="([0-9.]+)" width="[0-9.]+" height="([0-9.]+)" fill="#bdbdbd">)re");
  const std::string Legend = ">below the flash window: the module cannot read it<";
  inspect::InspectOptions Cut;
  Cut.FlashBase = 0xFFF80000;  // the main volume's base: the store and the spare area lie below
  const Picture P = Draw(MapLayout(), Cut);
  EXPECT_EQ(test::XmlProblem(P.Svg), "");
  ExpectBoxesOnTheirEdges(P);
  EXPECT_NE(P.Svg.find(">map: flash window 0xFFF80000-0xFFFFFFFF (512 KiB)</text>"), std::string::npos) << P.Svg;
  EXPECT_NE(P.Svg.find(">1 MiB image 0xFFF00000-0xFFFFFFFF, flash base 0xFFF80000; verdict: "), std::string::npos);
  std::smatch M;
  ASSERT_TRUE(std::regex_search(P.Svg, M, Band)) << P.Svg;
  const double Top = std::stod(M[1]), Bottom = Top + std::stod(M[2]);
  const Box &Main = P.Boxes.at("area [2] main (type 0x01)");
  const Box &Store = P.Boxes.at("area [0] config_store_area (Kind 1, type 0x02)");
  EXPECT_NEAR(Top, Main.Y + Main.H, 0.11) << "the band starts where the window does";
  EXPECT_NEAR(Bottom, Store.Y + Store.H, 0.11) << "and reaches the image's base";
  EXPECT_TRUE(OnATick(P, Top));
  for (const char *Below : {"area [0] config_store_area", "area [1] area_type_fe", "primary store"}) {
    EXPECT_TRUE(std::regex_search(P.Svg, std::regex(std::string(R"re(fill-opacity="0.3"[^>]*><title>)re") +
                                                    std::regex_replace(Below, std::regex(R"([\[\]])"), R"(\$&)"))))
        << Below << " is greyed";
  }
  EXPECT_TRUE(std::regex_search(P.Svg, std::regex(R"re(fill-opacity="0.85"[^>]*><title>area \[2\] main)re")));
  EXPECT_NE(P.Svg.find(Legend), std::string::npos);

  // Where the window is the whole image there is no band; a flash base below
  // the image leaves the window at the image's base.
  inspect::InspectOptions Low;
  Low.FlashBase = 0xFF800000;
  for (const inspect::InspectOptions &O : {inspect::InspectOptions{}, Low}) {
    const Picture Whole = Draw(MapLayout(), O);
    EXPECT_NE(Whole.Svg.find(">map: flash window 0xFFF00000-0xFFFFFFFF (1 MiB)</text>"), std::string::npos);
    EXPECT_FALSE(std::regex_search(Whole.Svg, Band));
    EXPECT_EQ(Whole.Svg.find(Legend), std::string::npos);
  }
  EXPECT_NE(Draw(MapLayout(), Low).Svg.find("flash base 0xFF800000 (below the image); verdict"), std::string::npos);
}

// A table of thousands of areas: a bounded picture that still parses and
// says how much it leaves out.
TEST(SvgMap, HugeTablesGiveABoundedPicture) {
  json L = MapLayout();
  for (std::uint32_t I = 0; I < 1000; ++I) {
    L[kEntries].push_back({{"kind", 0}, {"area_type", 7}, {"base", 0xFFF10000u + I * 0x40u}, {"length", "0x40"}});
  }
  const Picture P = Draw(L);
  EXPECT_EQ(test::XmlProblem(P.Svg), "");
  ExpectBoxesOnTheirEdges(P);
  EXPECT_NE(P.Svg.find("more regions not drawn"), std::string::npos);
  EXPECT_LT(P.Svg.size(), 1u << 20);
}

TEST(XmlCheck, FindsWhatAViewerRefuses) {
  const std::pair<const char *, const char *> Cases[] = {
      {"<a><b/></a>", ""},
      {"<a x=\"1\">&amp;&#38;&#x26;</a>", ""},
      {"<a><b></a>", "does not close"},
      {"<a>", "never closed"},
      {"<a x=1/>", "unquoted"},
      {"<a x=\"<\"/>", "'<' in an attribute"},
      {"<a>&nbsp;</a>", "bad character reference"},
      {"<a>\x01</a>", "control character"},
      {"<a>\xFF</a>", "invalid UTF-8"},
      {"<a/><b/>", "second root"},
      {"<a x=\"1\" x=\"2\"/>", "given twice"},
  };
  for (auto [Text, Problem] : Cases) {
    const std::string Got = test::XmlProblem(Text);
    if (*Problem == 0) {
      EXPECT_EQ(Got, "") << Text;
    } else {
      EXPECT_NE(Got.find(Problem), std::string::npos) << Text << ": " << Got;
    }
  }
}

}  // namespace
}  // namespace portolan
