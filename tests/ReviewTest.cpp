// SPDX-License-Identifier: Apache-2.0
// The inspector's verdicts: a sound image has nothing to say; each planted
// problem is found, with its level and region; malformed images are read
// without a fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>
#include <cstdio>
#include <functional>
#include <map>
#include <random>

#include <nlohmann/json.hpp>

#include "PiFirmwareVolume.h"
#include "flash/FirmwareWindow.h"
#include "flash/FlashWindow.h"
#include "guid/GuidText.h"
#include "image/ImageBuilder.h"
#include "image/Pe32Image.h"
#include "image/PeimPlacement.h"
#include "review/Review.h"
#include "review/SvgMap.h"
#include "layout/Layout.h"
#include "run/Run.h"
#include "fixtures/Pe32Writer.h"
#include "fixtures/SmallFlashLayout.h"
#include "fixtures/XmlCheck.h"
#include "text/HexText.h"

namespace portolan {
namespace {

using inspect::Level;
using nlohmann::json;

// The path, inside the layout's JSON, to the entries of the flash map. The tests index it to
// change single areas: [0] is the primary store's, [2] the main one.
const json::json_pointer &kEntries = test::kSmallFlashEntries;

// Returns a new layout on each call, so a test can spoil its copy freely. Its volumes are not in
// address order: [0] is the flash-map volume at 0xFFFE0000, [1] the main volume at 0xFFF80000, [2]
// the boot volume at 0xFFFF0000. The report sorts them, so layout volume [1] is report volume [0].
json Sound() { return test::SmallFlashLayout(); }

// Goes through the real builder, so a planted problem has to be something the layout format can
// express. "case.json" names the layout and "." is the directory it is built in.
inspect::Report Inspect(const json &Layout) {
  const image::Bytes Image = layout::BuildLayout(Layout.dump(), "case.json", ".").Build();
  return inspect::InspectImage(Image, {}, "case");
}

// One line for each finding, used as the failure text, so that a failed check shows what was found
// instead.
std::string Dump(const inspect::Report &R) {
  std::string Out;
  for (const inspect::Finding &F : R.Findings) {
    Out += std::string(inspect::LevelName(F.Severity)) + " " + F.Region + ": " + F.Message + "\n";
  }
  return Out;
}

// The level must match exactly, while Region and Message are matched as substrings. A test can
// thus name "store primary" without its address, or give the address to tell two regions apart.
bool Has(const inspect::Report &R, Level L, const std::string &Region, const std::string &Message) {
  for (const inspect::Finding &F : R.Findings) {
    if (F.Severity == L && F.Region.find(Region) != std::string::npos && F.Message.find(Message) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The baseline for the tests that plant a problem: they blame what they find on the plant, which
// holds only while the unspoiled layout yields no finding.
TEST(Inspect, SoundImageHasNothingToReport) {
  const inspect::Report R = Inspect(Sound());
  EXPECT_TRUE(R.Findings.empty()) << Dump(R);
  EXPECT_EQ(R.Verdict, Level::Ok);
  ASSERT_EQ(R.Volumes.size(), 3u);  // in address order
  EXPECT_EQ(R.Volumes[0].Base, 0xFFF80000u);
  ASSERT_EQ(R.Volumes[0].Files.size(), 2u);
  EXPECT_EQ(R.Volumes[0].Files[0].State, EFI_FILE_DATA_VALID);
  EXPECT_TRUE(R.Volumes[0].Files[0].HeaderChecksumOk);
  EXPECT_EQ(R.Volumes[0].SoundByModule, true);
  EXPECT_EQ(R.Volumes[1].TableInFile, R.ModuleTable);
  ASSERT_EQ(R.Tables.size(), 1u);
  EXPECT_TRUE(R.Tables[0].UsedByModule);
  EXPECT_EQ(R.Tables[0].Areas.size(), 5u);
  ASSERT_EQ(R.Stores.size(), 2u);
  EXPECT_EQ(R.Stores[0].Role, "primary");
  // The store's single setting takes three records. [1] holds its name and [2] its value, the
  // 16-bit number 5 in little-endian order.
  ASSERT_EQ(R.Stores[0].Records.size(), 3u);
  EXPECT_EQ(R.Stores[0].Records[1].Name, std::u16string(u"Primary"));
  EXPECT_EQ(R.Stores[0].Records[2].Value, (std::vector<std::uint8_t>{5, 0}));
  EXPECT_EQ(R.Stores[1].Role, "fallback");
  // The fallback store lies in the flash-map file's data, so its base has to agree with the
  // address the module finds that file's data at.
  EXPECT_EQ(R.Stores[1].Base, R.FileDataBase);
}

// The module's checks see only the flash window the firmware reads: what lies
// in the image below the flash base is reported as out of its reach, and the
// main area there sends the boot to recovery as it does on the firmware.
TEST(Inspect, ChecksOnlyWhatTheFlashWindowHolds) {
  const image::Bytes Image = layout::BuildLayout(Sound().dump(), "case.json", ".").Build();
  inspect::InspectOptions O;
  const inspect::Report Default = inspect::InspectImage(Image, O, "case");
  EXPECT_EQ(Default.FlashBase, host::FirmwareFlashBase());
  // The window starts at the higher of the flash base and the image base: 0xFF800000 and
  // 0xFFF00000 give 0xFFF00000.
  EXPECT_EQ(Default.WindowBase, 0xFFF00000u) << "a 1 MiB part lies wholly inside the IA-32 window";
  // Compared as plain json, whose objects are equal whatever order their keys were written in.
  EXPECT_EQ(
      json(inspect::InspectJson(Default)["flash_window"]),
      (json{{"base", "0xFFF00000"}, {"size", 0x100000}, {"flash_base", "0xFF800000"}, {"image_base", "0xFFF00000"}}));

  O.FlashBase = 0xFFF80000;  // the store and the spare area fall out of the window
  const inspect::Report Cut = inspect::InspectImage(Image, O, "case");
  // The main volume starts exactly here, so it is still readable in full, and the verdict below
  // stays at Warning.
  EXPECT_EQ(Cut.WindowBase, 0xFFF80000u);
  EXPECT_TRUE(Has(Cut, Level::Warning, "store primary", "below the flash window 0xFFF80000-0xFFFFFFFF")) << Dump(Cut);
  EXPECT_FALSE(Cut.Stores.at(0).Opens);
  EXPECT_EQ(Cut.Verdict, Level::Warning) << Dump(Cut);
  EXPECT_NE(inspect::InspectText(Cut).find("flash window 0xFFF80000-0xFFFFFFFF (flash base 0xFFF80000)"),
            std::string::npos);

  // The window now starts 64 KiB into the main volume, so the volume's header is out of reach
  // although most of its bytes are not.
  O.FlashBase = 0xFFF90000;  // and the main volume too
  const inspect::Report NoMain = inspect::InspectImage(Image, O, "case");
  EXPECT_TRUE(Has(NoMain, Level::Error, "area [2]", "lies below the flash window 0xFFF90000-0xFFFFFFFF"))
      << Dump(NoMain);
  EXPECT_TRUE(Has(NoMain, Level::Warning, "volume 0xFFF80000", "the module cannot read it")) << Dump(NoMain);
  EXPECT_FALSE(NoMain.Volumes.at(0).SoundByModule) << "not walked: the firmware cannot";
  EXPECT_EQ(NoMain.ModuleTable, Default.ModuleTable) << "the table's volume is still in reach";

  // This base is 0x800 past a 4 KiB boundary, unlike the others here. It is refused with an
  // exception and not rounded.
  O.FlashBase = 0xFFF80800;
  EXPECT_THROW(inspect::InspectImage(Image, O, "case"), host::FlashWindowError);
}

// A PEIM whose image is off its SectionAlignment (as PEIM files were once laid
// out), its data off the boundary its attributes ask for, is named twice; the
// same PEIM placed by the builder is not.
TEST(Inspect, NamesAPeimOffItsSectionAlignment) {
  // The PEIM is as small as it can be for this test: one 0x100-byte code section filled with
  // return instructions, and one relocation.
  portolan::testing::Pe32Plan Plan;
  Plan.Sections.push_back(
      {".text", image::Bytes(0x100, 0xC3), image::kPe32ScnCode | image::kPe32ScnMemExecute | image::kPe32ScnMemRead});
  Plan.Relocations = {{0, 0x10}};
  const image::Bytes Pe32 = portolan::testing::WritePe32(Plan).Image;
  for (bool Aligned : {true, false}) {
    SCOPED_TRACE(Aligned ? "placed by the builder" : "the old layout");
    image::Image Img(0x100000);
    image::Volume V{.Base = 0xFFF00000, .Length = 0x10000};
    V.Files.push_back(image::PeimFile(Pe32));
    if (Aligned) {
      image::PlacePeim(V, 0);
    } else {
      image::FfsFile &F = V.Files[0];
      // Erasing the pad section moves the PE32 section forward, so its address has to be worked
      // out by hand below.
      F.Sections.erase(F.Sections.begin() + 1);  // the pad section
      F.Offset = 0x48;                           // its 128-byte data alignment kept in the attributes, but not honoured
      // The address the PE32 image lands on: the file at 0xFFF00048, 24 bytes of file header, 8
      // for the section in front and 4 for the PE32 section's own header give 0xFFF0006C. That is
      // 0x0C past a multiple of 0x20. The file's data starts at offset 0x60, which is no multiple
      // of 0x80 either.
      F.Sections.back().Data = image::RebasePe32(Pe32, 0xFFF00048 + 24 + 8 + 4);
    }
    Img.AddVolume(V);
    const inspect::Report R = inspect::InspectImage(Img.Build(), {}, "peim");
    const std::string File = "file " + text::HexText(R.Volumes.at(0).Files.at(0).Address, 8);
    // Both warnings are compared with !Aligned, so each has to appear in the old layout and stay
    // away from the builder's.
    EXPECT_EQ(Has(R, Level::Warning, File, "not on a multiple of its SectionAlignment 0x20"), !Aligned) << Dump(R);
    EXPECT_EQ(Has(R, Level::Warning, File, "is not on the 0x80-byte boundary its attributes ask for"), !Aligned)
        << Dump(R);
  }
}

// One problem: Plant spoils a sound layout, and the other fields say which finding must come of
// it. What also becomes part of the test's name, so it may hold only letters, digits and
// underscores and must be unique in the list below.
struct Planted {
  const char *What;
  std::function<void(json &)> Plant;
  Level Severity;
  const char *Region;
  const char *Message;
};

// Appends behind the five areas of the sound layout, so the first entry added is area [5].
void AddEntry(json &L, std::uint16_t Kind, std::uint8_t Type, const char *Base, const char *Length) {
  L[kEntries].push_back({{"kind", Kind}, {"area_type", Type}, {"base", Base}, {"length", Length}});
}

// GoogleTest finds this by argument lookup and prints the case's name. Without it the parameter
// would be shown as raw bytes.
void PrintTo(const Planted &P, std::ostream *Os) { *Os << P.What; }

class InspectVerdicts : public ::testing::TestWithParam<Planted> {};

// Spoils a sound layout, builds and inspects it, then checks two things: the expected finding is
// there, and the verdict, which is the worst level found, is no higher than that finding's.
TEST_P(InspectVerdicts, FindThePlantedProblem) {
  const Planted &C = GetParam();
  json L = Sound();
  C.Plant(L);
  const inspect::Report R = Inspect(L);
  EXPECT_TRUE(Has(R, C.Severity, C.Region, C.Message)) << "findings:\n" << Dump(R);
  // Nothing worse than what was planted.
  EXPECT_EQ(R.Verdict, C.Severity) << Dump(R);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InspectVerdicts,
    ::testing::Values(
        Planted{"volume_header_checksum", [](json &L) { L["volumes"][1]["bad_header_checksum"] = true; },
                Level::Warning, "volume 0xFFF80000", "header checksum is wrong"},
        Planted{"volume_shorter_than_its_header", [](json &L) { L["volumes"][1]["fv_length"] = "0x40"; },
                Level::Error, "volume 0xFFF80000", "FvLength 0x40 is shorter than the header (HeaderLength 0x48)"},
        Planted{"ext_header_size_past_4gib",
                [](json &L) {
                  // The extended header puts a pad file at 0x48, the first place after the volume
                  // header, and that file is what the patch aims at.
                  L["volumes"][1]["ext_header"] = true;
                  // 0x48 + 24 bytes of file header + 16 bytes of FvName = 0x70. The size becomes
                  // 0xFFFFFFFF, which from that address runs past 4 GiB.
                  L["patches"] = {{{"address", "0xFFF80070"}, {"content", {{"hex", "FFFFFFFF"}}}}};  // ExtHeaderSize, in the pad file at 0x48
                },
                Level::Error,
                "volume 0xFFF80000", "past 4 GiB: the module finds the volume corrupted"},
        Planted{"deleted_file_header_checksum",
                [](json &L) {
                  // The deleted bit is the highest one set, so the file no longer counts as live.
                  // The same wrong checksum in a data valid file makes the volume unsound, as
                  // main_volume_corrupted shows, while here it is only worth an Info.
                  L["volumes"][1]["files"][0]["state"] = json::array({"header_construction", "header_valid", "data_valid", "deleted"});
                  L["volumes"][1]["files"][0]["bad_header_checksum"] = true;
                },
                Level::Info, "file 0xFFF80048", "deleted file with a wrong header checksum"},
        Planted{"file_checksum", [](json &L) { L["volumes"][1]["files"][0]["bad_file_checksum"] = true; },
                Level::Warning, "file 0xFFF80048", "file checksum is wrong"},
        Planted{"bytes_after_free_space",
                [](json &L) { L["patches"] = {{{"address", "0xFFF90000"}, {"content", {{"hex", "00"}}}}}; },
                Level::Warning, "volume 0xFFF80000", "bytes at 0xFFF90000 after the free space"},
        Planted{"areas_overlap", [](json &L) { L[kEntries][1]["length"] = "0x78000"; }, Level::Error, "area [2]",
                "overlaps area [1] at 0xFFF80000-0xFFF87FFF without lying inside it"},
        Planted{"area_nested", [](json &L) { AddEntry(L, 0, 5, "0xFFF20000", "0x1000"); }, Level::Info, "area [5]",
                "lies inside area [1]"},
        Planted{"area_past_4gib", [](json &L) { AddEntry(L, 0, 5, "0xFFFFF000", "0x2000"); }, Level::Error,
                "area [5]", "runs past 4 GiB"},
        Planted{"area_below_window", [](json &L) { AddEntry(L, 0, 5, "0xFF000000", "0x1000"); }, Level::Error,
                "area [5]", "lies outside the image"},
        Planted{"area_unaligned", [](json &L) { AddEntry(L, 0, 5, "0xFFF20010", "0x100"); }, Level::Warning,
                "area [5]", "not aligned to 4 KiB erase blocks"},
        Planted{"gap", [](json &L) { L[kEntries][1]["length"] = "0x60000"; }, Level::Info, "flash map",
                "no area covers 0xFFF70000-0xFFF7FFFF"},
        Planted{"main_area_without_volume", [](json &L) { L["volumes"].erase(1); }, Level::Error, "area [2]",
                "holds no sound firmware volume"},
        Planted{"main_volume_corrupted", [](json &L) { L["volumes"][1]["files"][1]["bad_header_checksum"] = true; },
                Level::Error, "area [2]", "holds no sound firmware volume"},
        Planted{"no_main_area", [](json &L) { L[kEntries][2]["kind"] = 1; }, Level::Warning, "flash map",
                "no Kind 0 entry of area type 1"},
        Planted{"store_area_missing", [](json &L) { L[kEntries][0]["area_guid"] = "gFlashMapPpiGuid"; },
                Level::Warning, "flash map", "no Kind 1 entry named gConfigStoreAreaGuid"},
        Planted{"unpublished_kind", [](json &L) { L[kEntries][4]["kind"] = 7; }, Level::Info, "area [4]",
                "Kind 7 is neither 0 nor 1"},
        Planted{"mixed_polarity", [](json &L) { L["volumes"][2]["erase_polarity"] = false; }, Level::Warning,
                "volume 0xFFFF0000", "erase polarity 0 differs"},
        Planted{"store_record_checksum", [](json &L) { L["stores"][0]["records"][2]["bad_checksum"] = true; },
                Level::Warning, "store primary 0xFFF00000 record +0x0040", "record checksum is wrong"},
        Planted{"store_record_size_zero",
                [](json &L) { L["stores"][0]["records"].push_back({{"kind", "raw"}, {"type", "0x41"}, {"size", 0}}); },
                Level::Error, "store primary", "record length is 0: opening the store fails with EFI_CRC_ERROR"},
        Planted{"store_name_unterminated",
                [](json &L) {
                  // The body is the index 1 and one UTF-16 unit, both little-endian: 01 00, then
                  // 41 00 for "A". It ends there, so no 0x0000 closes the name.
                  L["stores"][0]["records"].push_back({{"kind", "raw"}, {"type", "0x42"}, {"body", {{"hex", "01004100"}}}});
                },
                Level::Warning, "store primary", "without a terminating 0x0000 inside it: the reader leaves it out"},
        Planted{"store_value_dangling",
                [](json &L) { L["stores"][0]["records"][2]["name_index"] = 7; }, Level::Warning, "store primary",
                "no live name record has index 7"},
        Planted{"table_unreachable",
                [](json &L) {
                  // The table's content has to be copied before its section is erased in the next
                  // step.
                  json Table = L["volumes"][0]["files"][0]["sections"][1]["content"];
                  L["volumes"][0]["files"][0]["sections"].erase(1);
                  // The same table as plain bytes in the image, outside any volume's files. The
                  // inspector's scan for the signature still meets it there, while a search that
                  // goes through files does not.
                  L["raw"] = {{{"address", "0xFFF30003"}, {"content", Table}}};
                },
                Level::Error, "flash map 0xFFF30003", "the module's search does not find this table"},
        Planted{"no_table", [](json &L) { L["volumes"][0]["files"][0]["sections"].erase(1); }, Level::Error, "image",
                "no \"_FLASH_MAP\" table anywhere"},
        Planted{"table_past_image",
                [](json &L) { L["volumes"][0]["files"][0]["sections"][1]["content"]["flash_map"]["num_entries"] = 0xFFFF; },
                Level::Error, "flash map", "NumEntries 65535 runs past the image"}),
    [](const ::testing::TestParamInfo<Planted> &Info) { return std::string(Info.param.What); });

TEST(Inspect, ReportsAsJsonAndSvg) {
  json L = Sound();
  // Stretches area [1] from 0xFFF10000 to 0xFFF88000, 32 KiB into area [2], so that the reports
  // have an error to show.
  L[kEntries][1]["length"] = "0x78000";
  const inspect::Report R = Inspect(L);
  const auto J = inspect::InspectJson(R);
  for (const char *Key :
       {"image", "boot_fv", "volumes", "flash_maps", "module_flash_map", "stores", "findings", "verdict"}) {
    EXPECT_TRUE(J.contains(Key)) << Key;
  }
  EXPECT_EQ(J["verdict"], "error");
  EXPECT_EQ(J["flash_maps"][0]["areas"][2]["verdict"], "error");
  EXPECT_EQ(J["volumes"][0]["files"][0]["state"], "data valid");

  const std::string Svg = inspect::FlashMapSvg(R);
  // Tests for a prefix: the picture begins with its svg element, so it can be put into a page as
  // it is.
  EXPECT_EQ(Svg.rfind("<svg ", 0), 0u);
  EXPECT_NE(Svg.find("area [2] main (type 0x01) (error)"), std::string::npos);
  EXPECT_NE(Svg.find("primary store, 3 records"), std::string::npos);
  // 0x60000 is 393,216 bytes, or 384 KiB.
  EXPECT_NE(Svg.find("0xFFF80000 + 0x60000 (384 KiB)"), std::string::npos);
}

// Each state reads as the walk reads it: its highest bit, named.
TEST(Inspect, FileStatesAreNamedByTheirHighestBit) {
  // The second case also sets the lower bits, as a file in use has them, so only a reading by the
  // highest bit gives "marked for update". The last sets no bit at all.
  const std::pair<json, const char *> Cases[] = {
      {json::array({"header_construction"}), "header construction"},
      {json::array({"header_construction", "header_valid", "data_valid", "marked_for_update"}), "marked for update"},
      {json::array(), "no state bit"},
  };
  for (const auto &[State, Name] : Cases) {
    json L = Sound();
    L["volumes"][1]["files"][0]["state"] = State;
    const auto J = inspect::InspectJson(Inspect(L));
    EXPECT_EQ(J["volumes"][0]["files"][0]["state"], Name) << State.dump();
  }
}

// An image's file name need not be UTF-8; the picture must still parse as XML.
TEST(Inspect, SvgTakesAnyImageName) {
  inspect::Report R = Inspect(Sound());
  // Two literals, because a hex escape takes in all the hex digits that follow it: "\xC3b" in one
  // piece would be read as a single, too large escape.
  R.ImageName =
      "a\xFF\xC3"
      "b<&\x01\xE2\x82\xAC.img";
  const std::string Svg = inspect::FlashMapSvg(R);
  // The byte 0xFF never occurs in UTF-8, 0xC3 lacks its second byte, and 0x01 is not allowed in
  // XML 1.0, so each becomes U+FFFD, the bytes EF BF BD. The euro sign E2 82 AC is valid and
  // stays, while < and & are escaped.
  EXPECT_NE(Svg.find("a\xEF\xBF\xBD\xEF\xBF\xBD"
                     "b&lt;&amp;\xEF\xBF\xBD\xE2\x82\xAC.img: flash window"),
            std::string::npos);
  // No control byte but the newline may be left, and no 0xFF.
  EXPECT_TRUE(std::none_of(Svg.begin(), Svg.end(), [](char C) {
    const auto B = static_cast<unsigned char>(C);
    return (B < 0x20 && C != '\n') || B == 0xFF;
  }));
  EXPECT_EQ(test::XmlProblem(Svg), "");
}

// Images no builder would make: planted signatures with random fields. The
// flash window's guard pages and the sanitizers catch any read outside.
TEST(Inspect, MalformedImagesAreReadWithoutFault) {
  // A fixed seed, and a generator whose output the C++ standard prescribes, so the round number in
  // a failure message is enough to get the same image again.
  std::mt19937 Rng(12345);
  for (int Round = 0; Round < 32; ++Round) {
    std::vector<std::uint8_t> Image(0x10000);
    // Rounds alternate between the erased bytes of both polarities, so free space is met in either
    // form.
    const std::uint8_t Fill = Round % 2 ? 0xFF : 0x00;
    std::fill(Image.begin(), Image.end(), Fill);
    for (int Plant = 0; Plant < 12; ++Plant) {
      // Spots are drawn independently, so a later plant may overwrite part of an earlier one,
      // which gives cut-off structures too.
      const std::size_t At = Rng() % Image.size();
      const int What = Rng() % 4;
      // "_FVH" stands 0x28 bytes into a volume header, after the 16-byte zero vector, the 16-byte
      // GUID and the 8-byte length. Hence it is planted 0x28 past a 4 KiB boundary, so that the
      // header itself starts on one. The table's signature may stand anywhere.
      const char *Text = What == 0 ? "_FVH" : What == 1 ? "_FLASH_MAP" : nullptr;
      if (Text) {
        // A signature at a volume's or a table's spot, fields around it random.
        std::size_t Start = What == 0 ? (At & ~std::size_t{0xFFF}) + 0x28 : At;
        // Starts at the header's first byte, or at 0 when the signature lies too near the image's
        // start, and is cut at the image's end.
        for (std::size_t I = Start >= 0x28 ? Start - 0x28 : 0; I < std::min(Image.size(), Start + 0x80); ++I) {
          Image[I] = static_cast<std::uint8_t>(Rng());
        }
        // Written after the random bytes, which would otherwise overwrite it. Near the image's end
        // the signature may be cut short.
        for (std::size_t I = 0; Text[I] && Start + I < Image.size(); ++I) Image[Start + I] = Text[I];
      } else {
        for (std::size_t I = At; I < std::min(Image.size(), At + 64); ++I) Image[I] = static_cast<std::uint8_t>(Rng());
      }
    }
    // There is no expected content for random images. The reports are made in each form so that
    // their code, too, runs on whatever the inspector read.
    const inspect::Report R = inspect::InspectImage(Image, {}, "random");
    (void)inspect::InspectText(R);
    (void)inspect::InspectJson(R).dump();
    EXPECT_EQ(test::XmlProblem(inspect::FlashMapSvg(R)), "") << "round " << Round;
  }
}

// A store area that runs past 4 GiB: the reader stops at the window's end and
// still answers from the records inside, so the inspector lists them too.
TEST(Inspect, StoreRunningPastTheImageIsReadUpToItsEnd) {
  // The area claims 0xFFFF8000 + 0x20000 = 0x100018000, so 0x8000 bytes of it lie in the image and
  // 0x18000 past 4 GiB. The store's few records are all in the first part.
  const image::Bytes Image = layout::BuildLayout(R"({
    "size": "1MiB",
    "volumes": [
      {"base": "0xFFFD0000", "length": "0x10000", "files": [{"name": "gFlashMapFileGuid", "sections": [
        {"content": {"flash_map": {"entries": [
          {"kind": 1, "area_guid": "gConfigStoreAreaGuid", "area_type": 2, "base": "0xFFFF8000", "length": "0x20000"}]}}}]}]},
      {"base": "0xFFFE0000", "length": "0x10000"}],
    "stores": [{"address": "0xFFFF8000", "values": [{"name": "Near", "data": {"u16": 7}}]}]
  })",
                                                 "past.json", ".")
                                 .Build();
  const inspect::Report R = inspect::InspectImage(Image, {}, "past");
  ASSERT_FALSE(R.Stores.empty());
  const inspect::StoreInfo &S = R.Stores[0];
  EXPECT_EQ(S.Role, "primary");
  EXPECT_TRUE(S.Opens);
  // The three records of one setting, as in a store that fits: the claimed length neither hides
  // them nor adds any.
  ASSERT_EQ(S.Records.size(), 3u) << Dump(R);
  EXPECT_EQ(S.Records[1].Name, std::u16string(u"Near"));
  EXPECT_EQ(S.Records[2].Value, (std::vector<std::uint8_t>{7, 0}));
  EXPECT_TRUE(
      Has(R, Level::Error, "store primary 0xFFFF8000", "runs past the image: the reader stops at the image's end"))
      << Dump(R);

  // The module reads the same value from there.
  run::RunOptions O;
  // Runs the module itself on the same image, so the inspector's statement that the store opens is
  // checked against what a caller gets.
  O.Queries = {run::GetQuery{u"Near", std::nullopt, false}};
  const run::RunReport Run = run::RunImage(Image, O, "past");
  const auto &Get = std::get<run::GetAnswer>(Run.Answers.at(0));
  EXPECT_EQ(Get.Final.Status, EFI_SUCCESS);
  EXPECT_EQ(Get.Final.Data, (std::vector<std::uint8_t>{7, 0}));
}

// One pool allocation holds at most 65,520 bytes (a pool HOB's 16-bit
// HobLength, 8-aligned, less its header): a record the reader cannot copy is
// warned of, one that just fits is read by the module.
TEST(Inspect, RecordLargerThanOnePoolAllocationIsWarnedOf) {
  // The two sizes on either side of the limit: with the 12 bytes a value record takes around its
  // data, they make records of 65,520 and 65,521 bytes.
  for (const std::uint32_t Data : {65508u, 65509u}) {
    SCOPED_TRACE(Data);
    const std::uint32_t Length = 12 + Data;
    json L = Sound();
    // The store's area grows to 128 KiB so that the large record lies inside it. The next area
    // gives up the same 64 KiB at its start and still ends at 0xFFF80000, so no overlap or gap
    // adds a finding.
    L[kEntries][0]["length"] = "0x20000";
    L[kEntries][1]["base"] = "0xFFF20000";
    L[kEntries][1]["length"] = "0x60000";
    // Index 1, since the sound store's own name record already has index 0.
    L["stores"][0]["records"].push_back({{"kind", "name"}, {"index", 1}, {"name", "Big"}});
    L["stores"][0]["records"].push_back(
        {{"kind", "value"}, {"guid_index", 0}, {"name_index", 1}, {"data", {{"fill", 7}, {"length", Data}}}});
    const image::Bytes Image = layout::BuildLayout(L.dump(), "big.json", ".").Build();
    const inspect::Report R = inspect::InspectImage(Image, {}, "big");
    // Where the large record starts: the last record of the sound store is at 0x40 and 14 bytes
    // long, and the name record "Big" after it takes 14 more, so 0x40 + 14 + 14 = 0x5C.
    const bool Warned =
        Has(R, Level::Warning, "store primary 0xFFF00000 record +0x005C",
            "record of " + std::to_string(Length) + " bytes is larger than one pool allocation can hold (65520 bytes");
    EXPECT_EQ(Warned, Length > 65520) << Dump(R);

    run::RunOptions O;
    O.Queries = {run::GetQuery{u"Big", std::nullopt, false}};
    const run::RunReport Run = run::RunImage(Image, O, "big");
    const auto &Get = std::get<run::GetAnswer>(Run.Answers.at(0));
    // The module must fail exactly where the inspector warns; a warning that disagreed with the
    // firmware would mislead.
    EXPECT_EQ(Get.Final.Status == EFI_SUCCESS, Length <= 65520);
  }
  // A name record too large to copy names nothing: a value that refers to its
  // index refers to no record the reader keeps.
  json L = Sound();
  L[kEntries][0]["length"] = "0x20000";
  L[kEntries][1]["base"] = "0xFFF20000";
  L[kEntries][1]["length"] = "0x60000";
  // A name record takes 6 bytes and two for each character and the terminator: 6 + 2 * 32762 =
  // 65,530, ten over the limit.
  L["stores"][0]["records"].push_back({{"kind", "name"}, {"index", 9}, {"name", std::string(32761, 'N')}});
  L["stores"][0]["records"].push_back(
      {{"kind", "value"}, {"guid_index", 0}, {"name_index", 9}, {"data", {{"fill", 7}, {"length", 4}}}});
  const inspect::Report R = inspect::InspectImage(layout::BuildLayout(L.dump(), "long.json", ".").Build(), {}, "long");
  EXPECT_TRUE(Has(R, Level::Warning, "store primary", "larger than one pool allocation can hold")) << Dump(R);
  EXPECT_TRUE(Has(R, Level::Warning, "store primary", "no live name record has index 9")) << Dump(R);
}

// A hostile image must not make a report of hostile size: past the caps,
// tables, files and records are counted, not listed, and their findings stay.
TEST(Inspect, ListsAreCappedAndWhatIsLeftOutCounted) {
  json L = Sound();
  std::string Signatures;
  // The signatures follow each other without a gap, so each is counted as a table of its own, with
  // the next one's bytes standing where its fields would be.
  for (int I = 0; I < 200; ++I) Signatures += "_FLASH_MAP";
  L["raw"] = {{{"address", "0xFFF20000"}, {"content", {{"text", Signatures}}}}};
  char Name[40];
  for (int I = 0; I < 5000; ++I) {
    // A GUID in text is 36 characters, which with the terminator fits the buffer. The twelve
    // digits give each file a name of its own.
    std::snprintf(Name, sizeof(Name), "5a11f11e-0000-0000-0000-%012d", I);
    L["volumes"][1]["files"].push_back({{"name", Name}, {"type", "raw"}, {"body", {{"hex", ""}}}});
  }
  for (int I = 0; I < 5000; ++I) L["stores"][0]["records"].push_back({{"kind", "raw"}, {"type", "0x53"}});
  // The one faulty record comes last, far past the cap. Its finding below shows that the cap holds
  // for the listing and not for the checks.
  L["stores"][0]["records"].push_back({{"kind", "value"}, {"guid_index", 0}, {"name_index", 9}, {"data", {{"u8", 1}}}});
  const inspect::Report R = Inspect(L);

  ASSERT_EQ(R.Tables.size(), inspect::kListedTables + 1);  // and the module's, past the cap
  EXPECT_TRUE(R.Tables.back().UsedByModule);
  // 201 tables in all, the module's among them. 64 are listed by the cap and the module's in
  // addition, which leaves the 136 the text report speaks of.
  EXPECT_EQ(R.TablesNotListed, 200 - inspect::kListedTables);
  ASSERT_EQ(R.Volumes[0].Base, 0xFFF80000u);
  EXPECT_EQ(R.Volumes[0].Files.size(), inspect::kListedFilesPerVolume);
  // The main volume had two files of its own, hence 5002. The cap counts for each volume
  // separately, so the boot volume loses nothing.
  EXPECT_EQ(R.Volumes[0].FilesNotListed, 5002 - inspect::kListedFilesPerVolume);
  EXPECT_EQ(R.Volumes[2].Files.size(), 1u);  // the boot volume's file is still listed
  const inspect::StoreInfo &S = R.Stores.at(0);
  EXPECT_EQ(S.Records.size(), inspect::kListedRecords);
  // Three records of the sound store, the 5000 added and the faulty one make 5004.
  EXPECT_EQ(S.RecordsNotListed, 5004 - inspect::kListedRecords);
  EXPECT_TRUE(Has(R, Level::Warning, "store primary", "no live name record has index 9")) << Dump(R);

  const auto J = inspect::InspectJson(R);
  EXPECT_EQ(J["flash_maps_not_listed"], 200 - inspect::kListedTables);
  EXPECT_EQ(J["volumes"][0]["files_not_listed"], 5002 - inspect::kListedFilesPerVolume);
  EXPECT_EQ(J["volumes"][1]["files_not_listed"], 0);
  EXPECT_EQ(J["stores"][0]["records_not_listed"], 5004 - inspect::kListedRecords);
  const std::string Text = inspect::InspectText(R);
  for (const std::string Line : {"Flash map tables (201)", "... 136 more tables not listed",
                                 "... 3978 more files not listed", "5004 records", "... 908 more records not listed"}) {
    EXPECT_NE(Text.find(Line), std::string::npos) << Line;
  }
}

// The module publishes every entry of its table, so every one is checked;
// only the listing stops at kListedAreas, and what lies past it still decides
// the verdicts.
TEST(Inspect, EveryEntryOfTheModulesTableIsCheckedPastTheListing) {
  constexpr int kEntriesInTable = 5000;
  json L = test::LargeTableLayout(kEntriesInTable);  // past [2], nested in the spare area: information only
  // A reference into L, so the two assignments change the layout that Inspect is given.
  json &Entries = L[test::kLargeTableEntries];
  Entries[4500] = {{"kind", 0}, {"area_type", 9}, {"base", "0xFF900000"}, {"length", "0x20000"}};  // crosses [2]
  Entries[4700] = {{"kind", 0}, {"area_type", 9}, {"base", "0xFFFF0000"}, {"length", "0x20000"}};  // past 4 GiB
  const inspect::Report R = Inspect(L);

  const inspect::TableInfo *Used = nullptr;
  for (const inspect::TableInfo &T : R.Tables) {
    if (T.UsedByModule) Used = &T;
  }
  // The pointer is dereferenced from here on, so the test stops if no table is marked as the
  // module's.
  ASSERT_NE(Used, nullptr) << Dump(R);
  ASSERT_EQ(Used->Areas.size(), std::size_t{kEntriesInTable});
  EXPECT_EQ(Used->Areas[4500].Verdict, Level::Error);
  EXPECT_EQ(Used->Areas[4700].Verdict, Level::Error);
  // The last entry, nested as the layout made it: its Info verdict shows that the check reaches
  // the end of the table and marks only what is wrong.
  EXPECT_EQ(Used->Areas[4999].Verdict, Level::Info);
  EXPECT_EQ(R.Verdict, Level::Error);
  EXPECT_FALSE(Has(R, Level::Warning, "flash map", "entries are checked"));

  const auto J = inspect::InspectJson(R);
  // Guards the loop below, whose checks would pass without running if no table in the JSON were
  // the module's.
  bool Listed = false;
  for (const auto &T : J["flash_maps"]) {
    if (!T["used_by_module"]) continue;
    Listed = true;
    EXPECT_EQ(T["areas"].size(), inspect::kListedAreas);
    EXPECT_EQ(T["entries_in_image"], kEntriesInTable);
  }
  EXPECT_TRUE(Listed);
  EXPECT_NE(inspect::InspectText(R).find("... " + std::to_string(kEntriesInTable - inspect::kListedAreas) + " more\n"),
            std::string::npos);
}

TEST(Inspect, TableAtTheVeryEndOfTheImage) {
  image::Image Img(0x10000);
  // Ten bytes of signature and the 16-bit count 3 in little-endian order: 0xFFFFFFF4 + 12 =
  // 0x100000000, so the table's header ends exactly with the image.
  Img.Place(0xFFFFFFF4, {'_', 'F', 'L', 'A', 'S', 'H', '_', 'M', 'A', 'P', 0x03, 0x00});
  const image::Bytes Bytes = Img.Build();
  const inspect::Report R = inspect::InspectImage(Bytes, {0xFFFF0000}, "end");
  ASSERT_EQ(R.Tables.size(), 1u);
  EXPECT_EQ(R.Tables[0].NumEntries, 3);
  // The count is reported as found, but there is not one byte for an entry, so none may be read.
  EXPECT_TRUE(R.Tables[0].Areas.empty());
  EXPECT_EQ(R.Verdict, Level::Error);
}

// The expected value each checksum finding prints is the one that makes the
// image sound: written back, the finding is gone.
TEST(Inspect, ExpectedChecksumsRepairTheImage) {
  // A way to spoil one checksum, and a way to find in the report where it lies and what it should
  // be. The repair uses nothing but the report.
  struct Case {
    const char *What;
    std::function<void(json &)> Plant;
    // The checksum's address, width, and expected value, from the report.
    std::function<std::tuple<std::uint32_t, unsigned, std::uint32_t>(const inspect::Report &)> Where;
    const char *Message;
  };
  const Case Cases[] = {
      {"volume header", [](json &L) { L["volumes"][1]["bad_header_checksum"] = true; },
       [](const inspect::Report &R) {
         // The volume header's checksum is the 16-bit field at 0x32, after the signature at 0x28,
         // the attributes at 0x2C and the header length at 0x30.
         return std::tuple{R.Volumes[0].Base + 0x32u, 2u, std::uint32_t{R.Volumes[0].HeaderChecksumExpected}};
       },
       "header checksum is wrong: 0x"},
      {"file header", [](json &L) { L["volumes"][1]["files"][1]["bad_header_checksum"] = true; },
       [](const inspect::Report &R) {
         const inspect::FileInfo &F = R.Volumes[0].Files[1];
         // The header checksum is the first byte after the 16-byte file name, and the file
         // checksum is the next one, at 17.
         return std::tuple{F.Address + 16u, 1u, std::uint32_t{F.HeaderChecksumExpected}};
       },
       "header checksum is wrong in a data valid file (0x"},
      {"file data", [](json &L) { L["volumes"][1]["files"][0]["bad_file_checksum"] = true; },
       [](const inspect::Report &R) {
         const inspect::FileInfo &F = R.Volumes[0].Files[0];
         // The header checksum is computed with this byte taken as zero, so writing it does not
         // make the header's sum wrong.
         return std::tuple{F.Address + 17u, 1u, std::uint32_t{F.FileChecksumExpected}};
       },
       "file checksum is wrong: 0x"},
      {"store record", [](json &L) { L["stores"][0]["records"][2]["bad_checksum"] = true; },
       [](const inspect::Report &R) {
         const inspect::StoreInfo &S = R.Stores[0];
         // A record's checksum is its second byte. Records[2].Offset counts from the store's base,
         // so both are added to get the address.
         return std::tuple{S.Base + S.Records[2].Offset + 1, 1u, std::uint32_t{S.Records[2].ChecksumExpected}};
       },
       "record checksum is wrong: 0x"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    json L = Sound();
    C.Plant(L);
    image::Bytes Image = layout::BuildLayout(L.dump(), "case.json", ".").Build();
    const inspect::Report Bad = inspect::InspectImage(Image, {}, "case");
    ASSERT_NE(Bad.Verdict, Level::Ok);
    // Named copies, not a structured binding: clang 14 cannot capture a binding in the lambda below.
    const auto Where = C.Where(Bad);
    const auto Address = std::get<0>(Where);
    const auto Width = std::get<1>(Where);
    const auto Expected = std::get<2>(Where);
    // Both texts have to stand in the same finding. The value is printed with two hex digits for
    // each byte, so a 16-bit checksum is looked for with four.
    const bool Said = std::any_of(Bad.Findings.begin(), Bad.Findings.end(), [&](const inspect::Finding &F) {
      return F.Message.find(C.Message) != std::string::npos &&
             F.Message.find("expected " + text::HexText(Expected, 2 * Width)) != std::string::npos;
    });
    EXPECT_TRUE(Said) << Dump(Bad);
    // Writes the value lowest byte first, as the fields are stored. The image is 1 MiB and ends at
    // 4 GiB, so its base is 0xFFF00000.
    for (unsigned I = 0; I < Width; ++I)
      Image[Address - 0xFFF00000u + I] = static_cast<std::uint8_t>(Expected >> (8 * I));
    const inspect::Report Fixed = inspect::InspectImage(Image, {}, "case");
    EXPECT_EQ(Fixed.Verdict, Level::Ok) << Dump(Fixed);
  }
}

// "_FLASH_MAP" bytes in code (a PEIM's PE32 and TE sections, the volume top
// file, walked or stranded past the free space) are no table; the same bytes
// in data are still listed.
TEST(Inspect, SignaturesInCodeAreNotTables) {
  json L = Sound();
  // Text that stands for machine code with the signature as an operand, placed below in each kind
  // of code the inspector has to recognise.
  const json Code = {{"text", "mov eax, _FLASH_MAP"}};
  json &Boot = L["volumes"][2]["files"];
  Boot.push_back({{"name", "aa7eb332-2e6f-4faa-81bb-ddd0dcd53bc5"},
                  {"type", "peim"},
                  {"sections", {{{"type", "pe32"}, {"content", Code}}, {{"type", "te"}, {"content", Code}}}}});
  // The counterpart: a raw section is data, so the signature in it has to be listed as a table
  // even though no sound one follows.
  Boot.push_back({{"name", "4e246045-ed89-43f7-b853-d53b50e7cd1d"},
                  {"sections", {{{"type", "raw"}, {"content", {{"text", "data _FLASH_MAP"}}}}}}});
  Boot.push_back({{"name", "1ba0062e-c779-4582-8566-336ae8f78f09"}, {"type", "raw"}, {"body", Code}});
  // The copy is taken after the three files were added, so it holds them too. Boot still refers to
  // L, and what is added to Stranded does not reach L.
  json Stranded = L;
  // The volume top file of the flash-map volume, past its free space.
  Stranded["volumes"][0]["files"].push_back(
      {{"name", "1ba0062e-c779-4582-8566-336ae8f78f09"}, {"type", "raw"}, {"offset", "0xFFD0"}, {"body", Code}});
  // The file lies at 0xFFD0 and has to end with the 64 KiB volume, so it is 0x30 bytes long. Less
  // 24 of header and 19 for the text that leaves 5 spaces in front: 24 + 5 + 19 = 48.
  Stranded["volumes"][0]["files"].back()["body"]["text"] = std::string(0x30 - 24 - 19, ' ') + "mov eax, _FLASH_MAP";
  for (const json *Layout : {&L, &Stranded}) {
    const inspect::Report R = Inspect(*Layout);
    std::vector<std::string> Inside;
    for (const inspect::CodeSignature &S : R.SignaturesInCode) {
      // Keeps only the kind of code and drops the file or address after it, which follows " at "
      // for a volume top file and " of " for the others.
      Inside.push_back(S.Inside.substr(0, S.Inside.find(S.Inside.rfind("volume", 0) == 0 ? " at " : " of ")));
    }
    // The signatures come in address order, so the stranded file, in the flash-map volume at
    // 0xFFFE0000, precedes those in the boot volume.
    const std::vector<std::string> Want =
        Layout == &L ? std::vector<std::string>{"PE32 image", "TE image", "volume top file"}
                     : std::vector<std::string>{"volume top file", "PE32 image", "TE image", "volume top file"};
    EXPECT_EQ(Inside, Want) << Dump(R);
    ASSERT_EQ(R.Tables.size(), 2u) << Dump(R);  // the module's, and the one in data
    EXPECT_TRUE(R.Tables[1].UsedByModule || R.Tables[0].UsedByModule);
    EXPECT_TRUE(Has(R, Level::Info, "signature ",
                    "inside the PE32 image of file aa7eb332-2e6f-4faa-81bb-ddd0dcd53bc5 at 0xFFFF"))
        << Dump(R);
    // The stranded file stands after the volume's free space, which is worth a Warning of its own.
    // Without it, nothing here may be worse than Info.
    EXPECT_LE(R.Verdict, Layout == &L ? Level::Info : Level::Warning) << Dump(R);
  }
}

// The bootable sample: the PEIM and the boot stub both carry the signature in
// their code, and neither is shown as a table.
TEST(Inspect, BootableSampleShowsNoFalseTable) {
  const std::filesystem::path Firmware = std::filesystem::path(PORTOLAN_BINARY_DIR) / "firmware";
  if (!std::filesystem::exists(Firmware / "portolan.efi")) GTEST_SKIP() << "the firmware build is off";
  // The layout takes the firmware binaries from this directory, so it is set for the build only
  // and cleared before the inspection.
  setenv("PORTOLAN_FIRMWARE_DIR", Firmware.c_str(), 1);
  const std::filesystem::path Examples = std::filesystem::path(PORTOLAN_SOURCE_DIR) / "examples";
  std::ifstream In(Examples / "sample-boot-layout.json");
  std::stringstream Text;
  Text << In.rdbuf();
  // Examples is passed along as the directory of the layout, since its text was read here and
  // carries no path of its own.
  const image::Bytes Image = layout::BuildLayout(Text.str(), "sample-boot-layout.json", Examples).Build();
  unsetenv("PORTOLAN_FIRMWARE_DIR");
  const inspect::Report R = inspect::InspectImage(Image, {}, "sample-boot");
  ASSERT_EQ(R.Tables.size(), 1u) << Dump(R);
  EXPECT_TRUE(R.Tables[0].UsedByModule);
  // At least one in the PEIM and one in the boot stub; how often a compiled binary holds the bytes
  // is left open.
  EXPECT_GE(R.SignaturesInCode.size(), 2u);
  EXPECT_EQ(inspect::InspectText(R).find("16128 entries"), std::string::npos);
}

// Where the store area shares flash with a volume or the flash-map file, and
// where the main area misses its volume, the finding names the other side.
TEST(Inspect, FindingsNameTheOtherRegion) {
  // These reuse the struct of the parameterised test but go through a plain loop, and the verdict
  // is not checked, since a moved area can raise further findings.
  const Planted Cases[] = {
      {"store_over_volume", [](json &L) { L[kEntries][0]["length"] = "0x90000"; }, Level::Warning, "area [0]",
       "the primary store's area 0xFFF00000-0xFFF8FFFF overlaps volume 0xFFF80000 (0xFFF80000-0xFFFDFFFF)"},
      {"store_over_flash_map_file",
       [](json &L) {
         // Moves the primary store's area onto the flash-map volume, whose file starts after the
         // 0x48-byte volume header, at 0xFFFE0048. The layout's own stores are removed along with
         // it.
         L[kEntries][0]["base"] = "0xFFFE0000";
         L.erase("stores");
       },
       Level::Warning, "area [0]", "overlaps the flash-map file at 0xFFFE0048 (0xFFFE0048-"},
      {"main_area_misses_its_volume", [](json &L) { L[kEntries][2]["base"] = "0xFFF70000"; }, Level::Error, "area [2]",
       "holds no sound firmware volume: the module switches the boot to recovery; the nearest sound volume is at "
       "0xFFF80000, 64 KiB above the area's base"},
      // The damage itself, not a sound volume elsewhere, when the volume is there.
      {"main_volume_damaged", [](json &L) { L["volumes"][1]["files"][1]["bad_header_checksum"] = true; }, Level::Error,
       "area [2]",
       "recovery; the volume at its base is damaged: file b5f9916b-969b-49d3-8cc6-7cb5766a988c at "
       "0xFFF80068 (State 0xFB, data valid): header checksum 0x01, expected 0x00"},
      {"main_area_misses_its_damaged_volume",
       [](json &L) {
         // Both plants at once: the area starts 64 KiB below the main volume, and that volume has
         // a damaged file. The finding then has to give the distance and the damage together.
         L[kEntries][2]["base"] = "0xFFF70000";
         L["volumes"][1]["files"][1]["bad_header_checksum"] = true;
       },
       Level::Error, "area [2]",
       "recovery; the nearest volume, at 0xFFF80000, 64 KiB above the area's base, is damaged: file "
       "b5f9916b-969b-49d3-8cc6-7cb5766a988c at 0xFFF80068"},
  };
  for (const Planted &C : Cases) {
    SCOPED_TRACE(C.What);
    json L = Sound();
    C.Plant(L);
    const inspect::Report R = Inspect(L);
    EXPECT_TRUE(Has(R, C.Severity, C.Region, C.Message)) << Dump(R);
  }
}

// One lookup's pool on each store, on IA-32, as docs/MODULE.md works it out
// for the sample; past the budget, a warning.
TEST(Inspect, PoolPerLookupAgainstTheBudget) {
  const image::Bytes Image = layout::BuildLayout(R"({"size": "1MiB", "volumes": [
      {"base": "0xFFFF0000", "length": "0x10000"},
      {"base": "0xFFFE0000", "length": "0x10000", "files": [{"name": "gFlashMapFileGuid", "sections": [
        {"type": "raw", "content": {"config_store": {"values": [{"name": "A", "data": {"u8": 1}}]}}},
        {"type": "raw", "content": {"flash_map": {"entries": [
          {"kind": 1, "area_guid": "gConfigStoreAreaGuid", "area_type": 2, "base": "0xFFF00000", "length": "0x10000"}]}}}]}]}],
    "stores": [{"address": "0xFFF00000", "records": [
      {"kind": "guid", "index": 0, "guid": "gConfigVendorGuid"},
      {"kind": "name", "index": 0, "name": "Big"},
      {"kind": "value", "guid_index": 0, "name_index": 0, "data": {"fill": 0, "length": 3000}},
      {"kind": "value", "guid_index": 0, "name_index": 0, "data": {"u8": 2}, "type": "0x53"},
      {"kind": "raw", "type": "0x42", "body": {"hex": "01004100"}}]}]})",
                                                 "pool.json", ".")
                                 .Build();
  // The options are kept, as the same image is inspected three times and only the budget changes.
  inspect::InspectOptions O;
  const inspect::Report R = inspect::InspectImage(Image, O, "pool");
  ASSERT_EQ(R.Stores.size(), 2u) << Dump(R);
  // The context (36 bytes on IA-32, docs/MODULE.md); GUID record 22, name
  // record 14, value record 3012: each a 12-byte node and its copy. The
  // superseded record and the unterminated name cost nothing.
  const inspect::PoolCost &P = R.Stores[0].Pool;
  // 36 for the context, 36 for three nodes and 3048 for the copies make 3120 bytes asked for. The
  // allocations are the context and, for each of the three records, a node and a copy.
  EXPECT_EQ(P.Bytes, 36u + 3 * 12 + 22 + 14 + 3012);
  EXPECT_EQ(P.Allocations, 7u);
  // On the heap each allocation is rounded up to 8 bytes and has an 8-byte header: 36 becomes 48,
  // 12 becomes 24, 22 becomes 32, 14 becomes 24 and 3012 becomes 3024. The sum is 3200.
  EXPECT_EQ(P.Heap, 48u + 3 * 24 + (8 + 24) + (8 + 16) + (8 + 3016));
  EXPECT_FALSE(Has(R, Level::Warning, "store", "budget")) << Dump(R);

  // One byte less than the lookup needs, the nearest budget that must raise the warning.
  O.PoolBudget = P.Heap - 1;
  const inspect::Report Tight = inspect::InspectImage(Image, O, "pool");
  EXPECT_TRUE(Has(Tight, Level::Warning, "store primary 0xFFF00000",
                  "one lookup that opens this store takes " + std::to_string(P.Heap) + " bytes of PEI heap"))
      << Dump(Tight);
  O.PoolBudget = P.Heap + 1;  // alone it fits; with the fallback it does not
  // A lookup that goes on to the fallback store has both stores' memory in use, so the sum is what
  // counts, and the finding is about the stores together.
  EXPECT_TRUE(Has(inspect::InspectImage(Image, O, "pool"), Level::Warning, "stores",
                  "opens the fallback store too and takes " + std::to_string(P.Heap + R.Stores[1].Pool.Heap)));
  EXPECT_EQ(inspect::InspectJson(Tight)["stores"][0]["pool_per_lookup"]["heap"], P.Heap);
}

// The overlap check against the plain pairwise one it replaces, on random
// tables: the same finding for every area.
TEST(Inspect, OverlapFindingsMatchThePairwiseCheck) {
  // Fixed, so that a failing round can be repeated from its number.
  std::mt19937 Rng(2024);
  for (int Round = 0; Round < 40; ++Round) {
    json L = Sound();
    // End is the first address after the area. It can be 0x100000000, so both ends need 64 bits.
    struct Span {
      std::uint64_t Base, End;
      std::size_t Index;
    };
    std::vector<Span> Spans;
    // Starts with the layout's own areas, since their findings are in the report as well and have
    // to be expected too.
    for (std::size_t I = 0; I < L[kEntries].size(); ++I) {
      const std::uint64_t Base = std::stoull(L[kEntries][I]["base"].get<std::string>(), nullptr, 16);
      Spans.push_back({Base, Base + std::stoull(L[kEntries][I]["length"].get<std::string>(), nullptr, 16), I});
    }
    while (Spans.size() < 40) {
      // Starts are drawn from the 256 pages of the 1 MiB image and lengths from 1 to 48 pages.
      // That is dense enough for nested, crossing and separate areas to occur, and whole pages
      // raise no alignment finding.
      const std::uint64_t Base = 0xFFF00000u + (Rng() % 256) * 0x1000u;
      const std::uint64_t End = std::min<std::uint64_t>(Base + (1 + Rng() % 48) * 0x1000u, 0x100000000ULL);
      // Two identical areas would each lie inside the other, and the order in which the sort
      // leaves them would decide which one is named. They are drawn again.
      if (std::any_of(Spans.begin(), Spans.end(), [&](const Span &S) { return S.Base == Base && S.End == End; }))
        continue;
      // Index is the entry's place in the layout, kept because the sort below reorders the spans
      // while the findings go by the entry's number. The span and the entry must therefore be
      // added together.
      Spans.push_back({Base, End, Spans.size()});
      L[kEntries].push_back(
          {{"kind", 0}, {"area_type", 9}, {"base", text::HexText(Base)}, {"length", text::HexText(End - Base)}});
    }
    std::map<std::string, std::string> Want;
    // By start, and the longer first among equal starts, so that an area comes after any that
    // could hold it. The inner loop then has to look only at earlier ones.
    std::sort(Spans.begin(), Spans.end(),
              [](const Span &A, const Span &B) { return A.Base != B.Base ? A.Base < B.Base : A.End > B.End; });
    for (std::size_t J = 1; J < Spans.size(); ++J) {
      std::optional<std::size_t> Holder, Crossed;
      // Stops at the first area that is crossed, because crossing outweighs nesting. A holder
      // found before does not end the search.
      for (std::size_t I = 0; I < J && !Crossed; ++I) {
        // An area that ends where the next begins does not overlap it: 0xFFF00000-0xFFF0FFFF has
        // its End at 0xFFF10000, which is not above a Base of 0xFFF10000.
        if (Spans[I].End <= Spans[J].Base) continue;
        if (Spans[J].End <= Spans[I].End) {
          // The first holder in sorted order is kept, so with several nested around an area the
          // one that starts lowest is named.
          if (!Holder) Holder = I;
        } else {
          Crossed = I;
        }
      }
      const std::string Region = "area [" + std::to_string(Spans[J].Index) + "]";
      if (Crossed) Want[Region] = "overlaps area [" + std::to_string(Spans[*Crossed].Index) + "]";
      else if (Holder) Want[Region] = "lies inside area [" + std::to_string(Spans[*Holder].Index) + "]";
    }
    std::map<std::string, std::string> Got;
    for (const inspect::Finding &F : Inspect(L).Findings) {
      for (const char *Kind : {"overlaps area [", "lies inside area ["}) {
        // Cuts the message after the area's number, so that the comparison depends on which area
        // is named and not on the address range behind it.
        if (F.Message.rfind(Kind, 0) == 0) Got[F.Region] = F.Message.substr(0, F.Message.find(']') + 1);
      }
    }
    // Comparing the maps as a whole shows a finding too many as well as one that is absent.
    EXPECT_EQ(Got, Want) << "round " << Round;
  }
}

// The files listed and where the walk ends are the module's own walk's: a
// volume that claims to run past 4 GiB is walked only up to the window's end,
// as the module walks it, not read past the image.
TEST(Inspect, TheWalkEndsWhereTheModulesWalkEnds) {
  json L = Sound();
  L["volumes"][2]["fv_length"] = "0x20000";
  // The file fills the volume's real 64 KiB: 0x48 of volume header, 24 of file header, and the
  // rest as its body. It therefore ends exactly at 4 GiB, where the walk has to stop although
  // FvLength promises 0x10000 more.
  L["volumes"][2]["files"] = {{{"name", "6efee322-4c20-40fb-bf7f-5a69796aa748"},
                               {"type", "raw"},
                               {"body", {{"fill", 17}, {"length", 0x10000 - 0x48 - 24}}}}};
  const inspect::Report R = Inspect(L);
  ASSERT_EQ(R.Volumes.size(), 3u);
  const inspect::VolumeInfo &V = R.Volumes[2];
  ASSERT_EQ(V.Files.size(), 1u);
  EXPECT_EQ(V.WalkEnd, "end of volume at 0x100000000");
  EXPECT_EQ(V.SoundByModule, true);
  EXPECT_TRUE(Has(R, Level::Error, "volume 0xFFFF0000", "FvLength 0x20000 runs past 4 GiB")) << Dump(R);
  // The length is the one problem here. If the inspector walked on past the window, a second
  // finding about the volume or the walk would appear.
  EXPECT_EQ(std::count_if(R.Findings.begin(), R.Findings.end(),
                          [](const inspect::Finding &F) {
                            return F.Address == 0xFFFF0000u || F.Code.find("walk") != std::string::npos;
                          }),
            1)
      << Dump(R);
}

// A volume of Length bytes, built alone, whose one file is a firmware volume
// image file of volume image sections, one around each of Inner.
image::Bytes VolumeOfVolumes(const std::vector<image::Bytes> &Inner) {
  // The length is computed first because the volume has to be exactly as long as its content: 0x48
  // of volume header and 24 of file header, then a section for each inner volume. With nothing
  // inside it is 96 bytes.
  std::size_t Length = 0x48 + 24;
  // Each section has a 4-byte header, and the next one starts on a multiple of 4. One 96-byte
  // volume inside therefore gives 96 + 4 + 96 = 196, rounded up to 200 below.
  for (const image::Bytes &V : Inner) Length += 4 + (V.size() + 3) / 4 * 4;
  Length = (Length + 7) / 8 * 8;
  // The image itself is made in whole 4 KiB units; what is too much is cut off at the end.
  image::Image Img(static_cast<std::uint32_t>((Length + 0xFFF) / 0x1000 * 0x1000));
  // Blocks of 8 bytes, since the volume's length has to be a whole number of blocks and is rounded
  // to 8 only.
  image::Volume V{.Base = Img.Base(), .Length = Length, .BlockSize = 8};
  // With nothing to hold there is no file either, and the result is an empty volume, the innermost
  // of a chain.
  if (!Inner.empty()) {
    image::FfsFile File;
    File.Name = guid::ParseGuid("7a9354d9-0468-444a-81ce-0bf617d890df");
    File.Type = EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE;
    for (const image::Bytes &Each : Inner) File.Sections.push_back({EFI_SECTION_FIRMWARE_VOLUME_IMAGE, Each});
    V.Files.push_back(File);
  }
  Img.AddVolume(V);
  image::Bytes Bytes = Img.Build();
  // Drops the erased bytes behind the volume, so that it can be nested without padding that would
  // add up at each level.
  Bytes.resize(Length);
  return Bytes;
}

// Volume image sections nest at a hundred bytes a level and may stand by the
// thousand in one file: the search for nested volumes stops at its bounds and
// the report says where, as a warning.
TEST(Inspect, NestedVolumesAreBoundedInDepthAndCount) {
  struct Case {
    const char *What;
    image::Bytes Nested;  // what the flash volume holds
    std::size_t Listed;
    const char *Message;
  };
  image::Bytes Chain = VolumeOfVolumes({});
  // One empty volume wrapped ten times makes eleven, and the flash volume placed below is one more
  // around them.
  for (int Level = 0; Level < 10; ++Level) Chain = VolumeOfVolumes({Chain});
  const std::vector<image::Bytes> Many(1100, VolumeOfVolumes({}));
  // In the first case the flash volume and the 7 listed make up the 8 levels allowed. In the
  // second, the volume that holds the 1,100 is itself nested and takes one of the 1024 places.
  const Case Cases[] = {
      {"eleven volumes deep", Chain, 7, "lies 8 volumes deep: not looked into (at most 8)"},
      {"1,100 side by side", VolumeOfVolumes(Many), 1024,
       "and any after it: 1024 nested volumes found already, the most that are looked into"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    image::Image Img(0x100000);
    const image::Bytes Outer = VolumeOfVolumes({C.Nested});
    Img.Place(0xFFF00000, Outer);
    const inspect::Report R = inspect::InspectImage(Img.Build(), {}, "nested");
    EXPECT_EQ(R.NestedVolumes.size(), C.Listed);
    EXPECT_TRUE(Has(R, Level::Warning, "nested volumes", C.Message)) << Dump(R);
    // Reaching a bound is reported once, not again for each volume left out, or the report itself
    // would grow with the image.
    EXPECT_EQ(std::count_if(R.Findings.begin(), R.Findings.end(),
                            [](const inspect::Finding &F) { return F.Code == "nested-volumes-capped"; }),
              1);
    // The same message has to be in the list of things not opened, so a reader of that list learns
    // of the gap without going through the findings.
    EXPECT_NE(std::find_if(R.NotOpened.begin(), R.NotOpened.end(),
                           [&](const std::string &N) { return N.find(C.Message) != std::string::npos; }),
              R.NotOpened.end());
  }
}

}  // namespace
}  // namespace portolan
