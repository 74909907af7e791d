// SPDX-License-Identifier: Apache-2.0
// What run says beyond the calls' results: why the main-volume check passes
// or sends the boot to recovery, at which address, and which store and record
// answer each value. The fixtures come from the builder, which also says where
// every file and record landed.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <utility>
#include <variant>

#include "image/ConfigStoreWriter.h"
#include "image/ImageBuilder.h"
#include "run/ReportOut.h"
#include "run/Run.h"
#include "fixtures/FlashMapFiles.h"
#include "text/HexText.h"

namespace portolan {
namespace {

using image::Bytes;

// Builds 1 MiB flash images with known contents, runs each through the run library and compares
// the report with the layout the builder returned, so expected addresses are mostly read back
// rather than written out. The main-volume cases damage one file or leave the volume out, then
// check the verdict, the address and the boot mode of the same run against each other. The value
// cases lay a primary and a fallback store into one image and check which of them, and which
// record offset, is credited. Layouts have to be taken as the volumes are added, before the image
// is turned into bytes.
constexpr std::uint32_t kMain = 0xFFF00000;
constexpr std::uint32_t kMapVolume = 0xFFFE0000;

// Main stays empty when no main volume was placed, so it must be tested before its file addresses
// are read.
struct Built {
  Bytes Image;
  std::optional<image::VolumeLayout> Main;
};

// A 1 MiB part: the flash-map volume below the boot volume, whose table holds
// Entries; Main (when given) at kMain.
Built PartWith(const std::vector<image::FlashMapEntry> &Entries, std::optional<image::Volume> Main) {
  // An image ends at 4 GiB, so 1 MiB starts at 0xFFF00000 and kMain is its very first byte.
  image::Image Img(1u << 20);
  Img.AddVolume(test::MapVolume(kMapVolume, Entries));
  Img.AddVolume(test::BootVolume());
  Built B;
  if (Main) B.Main = Img.AddVolume(*Main);
  B.Image = Img.Build();
  return B;
}

// The body follows a 24-byte header, so Raw(40) takes 64 bytes in the volume. Files from here all
// carry the same name, which is why the cases tell them apart by index.
image::FfsFile Raw(std::size_t Length) {
  image::FfsFile F;
  F.Name = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  F.Type = EFI_FV_FILETYPE_RAW;
  F.Body = Bytes(Length, 0x5A);
  return F;
}

// Damage runs last, once the three files are in place, so it can change them by index. A null
// Damage leaves the volume sound.
image::Volume MainVolume(std::function<void(image::Volume &)> Damage, bool Polarity = true) {
  image::Volume V;
  V.Base = kMain;
  V.Length = 0x10000;
  V.ErasePolarity = Polarity;
  V.Files = {Raw(40), Raw(100), Raw(8)};
  if (Damage) Damage(V);
  return V;
}

// One row of the table: the volume to place, the flash-map entry that describes it, and the
// verdict expected. Sound keeps its default of false for an area that is not tested, so Tested has
// to be read first.
struct MainCase {
  const char *What;
  std::optional<image::Volume> Main;
  std::uint16_t Kind = 0;
  std::uint32_t AreaLength = 0x10000;
  bool Tested = true;
  bool Sound = false;
  std::optional<int> FailingFile;  // index in the main volume; else Address is Main + 0x28 when not sound
  const char *Reason = "";
};

// Found by googletest through the parameter's namespace, so a failing case prints its name instead
// of the raw bytes of the struct.
void PrintTo(const MainCase &C, std::ostream *Os) { *Os << C.What; }

class MainVolumeReason : public testing::TestWithParam<MainCase> {};

TEST_P(MainVolumeReason, NamesWhatFailedAndWhere) {
  const MainCase &C = GetParam();
  const Built B = PartWith({{EFI_GUID{}, C.Kind, 1, kMain, C.AreaLength}}, C.Main);
  const run::RunReport R = run::RunImage(B.Image, {}, "main.img");
  const run::MainVolumeCheck &M = R.MainVolume;
  EXPECT_EQ(M.Tested, C.Tested);
  // Only a fragment is matched; the full text is streamed so that a mismatch shows what was said.
  EXPECT_NE(M.Reason.find(C.Reason), std::string::npos) << M.Reason;
  // The explanation agrees with what the module did in the run.
  EXPECT_EQ(R.BootModeAfter == BOOT_IN_RECOVERY_MODE, C.Tested && !M.Sound) << M.Reason;
  // An untested area has no verdict to compare; the checks above already required that it did not
  // cause recovery.
  if (!C.Tested) return;
  EXPECT_EQ(M.Base, kMain);
  EXPECT_EQ(M.Sound, C.Sound) << M.Reason;
  if (C.Sound) {
    EXPECT_FALSE(M.Address);
  } else if (C.FailingFile) {
    // Stops the test before the dereference below if a row names a failing file but supplies no
    // volume.
    ASSERT_TRUE(B.Main);
    EXPECT_EQ(M.Address, B.Main->Files[*C.FailingFile].Address) << M.Reason;
  } else {
    // 0x28 is the offset of the "_FVH" signature in a firmware volume header, so a missing volume
    // is reported at 0xFFF00028.
    EXPECT_EQ(M.Address, kMain + 0x28) << M.Reason;
  }
  const auto J = run::ReportJson(R)["main_volume"];
  EXPECT_EQ(J["sound"], C.Sound);
  EXPECT_EQ(J["reason"], M.Reason);
}

// The short area length is worked out from the layout: a 0x48-byte volume header, 24 + 40 = 64 for
// the first file, 24 + 100 = 124 padded to 128 for the second, and 24 for the third file's header.
// The area thus ends at 0x120, before the third file's body, and the bad checksum there must not
// count. Changing the lengths in MainVolume means redoing this sum.
INSTANTIATE_TEST_SUITE_P(
    Cases, MainVolumeReason,
    testing::Values(
        MainCase{"Sound", MainVolume(nullptr), 0, 0x10000, true, true, {}, "sound"},
        MainCase{"NoVolume", std::nullopt, 0, 0x10000, true, false, {}, "no \"_FVH\" at 0xFFF00028"},
        MainCase{"BadHeaderChecksumInTheSecondFile",
                 MainVolume([](image::Volume &V) { V.Files[1].BadHeaderChecksum = true; }), 0, 0x10000, true, false, 1,
                 "data valid): header checksum"},
        MainCase{"StateTheWalkRefuses", MainVolume([](image::Volume &V) {
                   // Without the data-valid bit the highest state reached is header valid, which
                   // is the state the reason names.
                   V.Files[2].State = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID;
                 }),
                 0, 0x10000, true, false, 2, "header valid): a state the walk refuses"},
        MainCase{"SizeZero", MainVolume([](image::Volume &V) { V.Files[1].SizeOverride = 0; }), 0, 0x10000, true, false,
                 1, "Size 0"},
        MainCase{"PolarityZeroWithAnExtensionHeader",
                 MainVolume(
                     [](image::Volume &V) {
                       // The extension header moves the first file away from its usual place, so
                       // its address can only come from the builder's layout.
                       V.ExtHeader = true;
                       V.Files[0].BadHeaderChecksum = true;
                     },
                     false),
                 0, 0x10000, true, false, 0, "header checksum"},
        MainCase{"DeletedFileWithABadChecksumIsPassedOver",
                 MainVolume([](image::Volume &V) {
                   V.Files[1].BadHeaderChecksum = true;
                   // The deleted bit is added on top of the earlier ones, and the highest bit
                   // decides the state; the walk then steps over the file without judging its
                   // checksum.
                   V.Files[1].State =
                       EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID | EFI_FILE_DELETED;
                 }),
                 0,
                 0x10000,
                 true,
                 true,
                 {},
                 "sound"},
        MainCase{"DamageBeyondTheAreasLengthIsNotLookedAt",
                 MainVolume([](image::Volume &V) { V.Files[2].BadHeaderChecksum = true; }),
                 0,
                 0x48 + 64 + 128 + 24,
                 true,
                 true,
                 {},
                 "sound"},
        MainCase{"KindOneMainAreaIsNeverTested", MainVolume(nullptr), 1, 0x10000, false, false, {}, "of Kind 1"}),
    [](const testing::TestParamInfo<MainCase> &I) { return std::string(I.param.What); });

// The expected checksum the reason gives is the one the builder writes.
TEST(MainVolumeReason, ExpectedChecksumIsTheSoundOne) {
  const Built Sound = PartWith({{EFI_GUID{}, 0, 1, kMain, 0x10000}}, MainVolume(nullptr));
  const Built Bad = PartWith({{EFI_GUID{}, 0, 1, kMain, 0x10000}},
                             MainVolume([](image::Volume &V) { V.Files[1].BadHeaderChecksum = true; }));
  const std::uint32_t File = Sound.Main->Files[1].Address;
  // Turns a flash address into an image index: the image's base is 4 GiB minus its size, here
  // 0xFFF00000. The header checksum follows the 16-byte name GUID, hence the 16.
  const std::size_t At = File - (0x100000000ULL - Sound.Image.size()) + 16;
  char Want[8];
  std::snprintf(Want, sizeof(Want), "0x%02X", Sound.Image[At]);
  char Have[8];
  std::snprintf(Have, sizeof(Have), "0x%02X", Bad.Image[At]);
  const std::string Reason = run::RunImage(Bad.Image, {}).MainVolume.Reason;
  EXPECT_NE(Reason.find(std::string("header checksum ") + Have + ", expected " + Want), std::string::npos) << Reason;
}

// A HOB shortage leaves the first main entry without its HOB: the second
// entry's record is what every other module is handed, so its volume is tested,
// and the left-out entry's volume from the table as well. Either one missing or
// damaged sends the boot to recovery, and run names the one that failed.
TEST(MainVolumeReason, AfterAHobShortageThePublishedRecordAndTheLeftOutEntryAreTested) {
  constexpr std::uint32_t kSecond = 0xFFF40000;  // erased: no volume
  struct Case {
    const char *What;
    std::uint32_t First, Second;  // the two main entries' bases, in table order
    std::uint32_t Failed;         // the area run names
    const char *Reason;
  } Cases[] = {
      {"published record's volume missing", kMain, kSecond, kSecond, "no \"_FVH\" at 0xFFF40028"},
      {"left-out entry's volume missing", kSecond, kMain, kSecond, "its entry got no HOB: tested from the table"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    const Built B =
        PartWith({{EFI_GUID{}, 0, 1, C.First, 0x10000}, {EFI_GUID{}, 0, 1, C.Second, 0x10000}}, MainVolume(nullptr));
    run::RunOptions Options;
    Options.Faults.push_back({host::Service::CreateHob, 1, EFI_OUT_OF_RESOURCES});  // the first entry's HOB
    Options.Queries.emplace_back(std::in_place_type<run::AreaQuery>, FLASH_AREA_TYPE_MAIN);
    const run::RunReport R = run::RunImage(B.Image, Options);
    EXPECT_EQ(R.BootModeAfter, static_cast<EFI_BOOT_MODE>(BOOT_IN_RECOVERY_MODE));
    const auto *Area = std::get_if<run::AreaAnswer>(&R.Answers.at(0));
    ASSERT_NE(Area, nullptr);
    ASSERT_EQ(Area->Status, EFI_SUCCESS);
    ASSERT_TRUE(Area->Entry);
    EXPECT_EQ(Area->Entry->Base, C.Second) << "FindAreaEntries answers with the published record";
    EXPECT_TRUE(R.MainVolume.Tested);
    EXPECT_FALSE(R.MainVolume.Sound);
    EXPECT_EQ(R.MainVolume.Base, C.Failed);
    EXPECT_NE(R.MainVolume.Reason.find(C.Reason), std::string::npos) << R.MainVolume.Reason;
  }
}

// A part whose primary store (at kMain) and fallback store (the flash-map
// file's first section) are the writers' stores.
struct StorePart {
  Bytes Image;
  std::uint32_t FallbackBase = 0;
};

StorePart StoresPart(const image::ConfigStoreWriter &Primary, const image::ConfigStoreWriter &Fallback) {
  image::Image Img(1u << 20);
  image::Volume Map = test::MapVolume(kMapVolume, {{gConfigStoreAreaGuid, 1, 2, kMain, 0x10000}});
  auto &Sections = Map.Files.at(0).Sections;
  // Inserted at the front, and before the volume is added, so that the file's DataAddress in the
  // layout is that of the fallback store.
  Sections.insert(Sections.begin(), {EFI_SECTION_RAW, Fallback.Finish(), false});
  const image::VolumeLayout L = Img.AddVolume(Map);
  Img.AddVolume(test::BootVolume());
  Img.Place(kMain, Primary.Finish());
  return {Img.Build(), L.Files[0].DataAddress};
}

// Low byte first, as the stores hold it: 0x0102 becomes 02 01.
Bytes U16(std::uint16_t V) { return {static_cast<std::uint8_t>(V), static_cast<std::uint8_t>(V >> 8)}; }

TEST(ValueSources, NameTheStoreAndTheRecordThatAnswer) {
  image::ConfigStoreWriter Primary;
  // Records are numbered in the order of these calls: the GUID is 0, the names 1 and 2, the values
  // 3 and 4. The offsets expected below rely on that, so a call added in between shifts them.
  Primary.Guid(0, gConfigVendorGuid).Name(0, u"Both").Name(1, u"Long").Value(0, 0, U16(1)).Value(0, 1, Bytes(40, 7));
  image::ConfigStoreWriter Fallback;
  Fallback.Guid(0, gConfigVendorGuid).Name(0, u"Both").Name(1, u"Spare").Value(0, 0, U16(2)).Value(0, 1, U16(3));
  const StorePart P = StoresPart(Primary, Fallback);
  run::RunOptions O;
  O.Queries = {run::GetQuery{u"Both", std::nullopt, false}, run::AreaQuery{1},
               run::GetQuery{u"Spare", std::nullopt, false}, run::GetQuery{u"Long", 4, false},
               run::GetQuery{u"None", std::nullopt, false}};
  const run::RunReport R = run::RunImage(P.Image, O);
  // Five queries give four sources because the area query adds none; from there on "Spare" is
  // source 1, not 2.
  ASSERT_EQ(R.Sources.size(), 4u) << "one per value query";
  // An empty Fallback means the fallback store was not asked. That separates "Long", where the
  // primary's record ends the search although it does not fit, from "None", where both stores were
  // tried.
  const struct {
    const char16_t *Name;
    std::optional<std::string> Store;
    std::optional<std::uint32_t> Base, Offset;
    std::optional<EFI_STATUS> Fallback;
  } Want[] = {
      {u"Both", "primary", kMain, Primary.Records()[3].Offset, std::nullopt},
      {u"Spare", "fallback", P.FallbackBase, Fallback.Records()[4].Offset, EFI_SUCCESS},
      {u"Long", "primary", kMain, Primary.Records()[4].Offset,
       std::nullopt},  // too long for 4 bytes: still the primary's
      {u"None", std::nullopt, std::nullopt, std::nullopt, EFI_NOT_FOUND},
  };
  for (std::size_t I = 0; I < R.Sources.size(); ++I) {
    const run::ValueSource &V = R.Sources[I];
    SCOPED_TRACE(I);
    EXPECT_EQ(V.Name, Want[I].Name);
    EXPECT_EQ(V.Store, Want[I].Store);
    EXPECT_EQ(V.StoreBase, Want[I].Base);
    EXPECT_EQ(V.RecordOffset, Want[I].Offset);
    EXPECT_EQ(V.FallbackStatus, Want[I].Fallback);
  }
  const auto J = run::ReportJson(R)["value_sources"];
  EXPECT_EQ(J[1]["store"], "fallback");
  EXPECT_EQ(J[1]["primary_status"], "0x8000000E");
  EXPECT_EQ(J[3]["store"], nullptr);
  const std::string Text = run::ReportText(R);
  EXPECT_NE(Text.find("[from the fallback store at "), std::string::npos) << Text;
  EXPECT_NE(Text.find("[in neither store: primary EFI_NOT_FOUND"), std::string::npos) << Text;
}

// A store that does not answer says why, in the reader's terms: the region
// below the flash window, a record that runs past its end or never moves the
// parse on, no value of the name. The fallback answers each time.
TEST(ValueSources, SayWhyAStoreDidNotAnswer) {
  image::ConfigStoreWriter Fallback;
  Fallback.Guid(0, gConfigVendorGuid).Name(0, u"Key").Value(0, 0, U16(2));
  auto Base = [] {
    image::ConfigStoreWriter W;
    W.Guid(0, gConfigVendorGuid).Name(0, u"Key");
    return W;
  };
  image::ConfigStoreWriter Sound = Base(), PastEnd = Base(), Zero = Base(), Other = Base();
  Sound.Value(0, 0, U16(1));
  PastEnd.Record(0x41, Bytes(16, 0), 0xFFFF);  // a live GUID record of 65,535 bytes in a 64 KiB region
  Zero.Guid(1, gConfigVendorGuid, {.Size = 0});
  Other.Name(1, u"Other").Value(0, 1, U16(1));
  // Where the writer put the last record, as the reason names it.
  auto Last = [](const image::ConfigStoreWriter &W) { return "+" + text::HexText(W.Records().back().Offset, 4); };
  struct Case {
    const char *What;
    const image::ConfigStoreWriter &Primary;
    std::optional<std::uint32_t> FlashBase;
    std::string Reason;
  };
  const Case Cases[] = {
      {"below the window", Sound, kMain + 0x10000,
       "its region at 0xFFF00000 starts below the flash window 0xFFF10000-0xFFFFFFFF: the module cannot read it"},
      {"record past the end", PastEnd, std::nullopt,
       "the live record at " + Last(PastEnd) + " (Type 0x41, 65535 bytes) runs past the region's end at +0x10000"},
      {"length zero", Zero, std::nullopt,
       "the record at " + Last(Zero) + " (Type 0x41) has a length of 0, which would never move the parse on"},
      {"no such value", Other, std::nullopt, "it holds no value of that name under gConfigVendorGuid"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    run::RunOptions O;
    O.FlashBase = C.FlashBase;
    O.Queries = {run::GetQuery{u"Key", std::nullopt, false}};
    const run::RunReport R = run::RunImage(StoresPart(C.Primary, Fallback).Image, O);
    ASSERT_EQ(R.Sources.size(), 1u);
    const run::ValueSource &V = R.Sources[0];
    EXPECT_EQ(V.Store, "fallback");
    EXPECT_EQ(V.PrimaryReason, C.Reason);
    EXPECT_EQ(V.FallbackReason, "");
    const auto J = run::ReportJson(R)["value_sources"][0];
    EXPECT_EQ(J["primary_reason"], C.Reason);
    EXPECT_EQ(J["fallback_reason"], nullptr);
    const std::string Text = run::ReportText(R);
    EXPECT_NE(Text.find("; the primary answered " +
                        std::string(C.What == std::string("no such value") ? "EFI_NOT_FOUND (0x8000000E): "
                                                                           : "EFI_CRC_ERROR (0x8000001B): ") +
                        C.Reason + "]"),
              std::string::npos)
        << Text;
  }
}

// The record is the one the reader answers with, not the first bytes that
// look like it: a copy of it inside an earlier value's data, and an identical
// later record, leave the offset where the reader's record is.
TEST(ValueSources, RecordOffsetIsTheReadersRecordAmongLookAlikes) {
  // The decoy value is written before the target, so a search for matching bytes would meet the
  // copy first. The target is record 4 with or without the twin, which comes after it.
  auto Store = [](const Bytes &Decoy, bool Twice) {
    image::ConfigStoreWriter W;
    W.Guid(0, gConfigVendorGuid).Name(0, u"Target").Name(1, u"Decoy").Value(0, 1, Decoy).Value(0, 0, U16(7));
    if (Twice) W.Value(0, 0, U16(7));
    return W;
  };
  // Serves only to obtain the target record's bytes, which then become the decoy's data in the
  // stores under test.
  const image::ConfigStoreWriter Plain = Store(Bytes(4, 0), false);
  const Bytes PlainBytes = Plain.Finish();
  const image::StoreRecordLayout Target = Plain.Records()[4];
  const Bytes TargetBytes(PlainBytes.begin() + Target.Offset, PlainBytes.begin() + Target.Offset + Target.Length);
  for (bool Twice : {false, true}) {
    SCOPED_TRACE(Twice);
    const image::ConfigStoreWriter W = Store(TargetBytes, Twice);
    const StorePart P = StoresPart(W, image::ConfigStoreWriter().Guid(0, gConfigVendorGuid));
    run::RunOptions O;
    O.Queries = {run::GetQuery{u"Target", std::nullopt, false}};
    const run::RunReport R = run::RunImage(P.Image, O);
    ASSERT_EQ(R.Sources.size(), 1u);
    EXPECT_EQ(R.Sources[0].Store, "primary");
    // Taken from W and not from Plain, since a decoy of another length moves the target.
    EXPECT_EQ(R.Sources[0].RecordOffset, W.Records()[4].Offset);
  }
}

}  // namespace
}  // namespace portolan
