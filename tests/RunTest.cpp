// SPDX-License-Identifier: Apache-2.0
// The run library: the boot volume it chooses, the query and fault texts it
// accepts, and what its report says about a run.
#include <gtest/gtest.h>

#include "FlashMap.h"
#include "flash/FirmwareWindow.h"
#include "guid/GuidText.h"
#include "image/ImageBuilder.h"
#include "query/QuerySyntax.h"
#include "run/ReportOut.h"
#include "run/Run.h"
#include "startup/Startup.h"
#include "text/HexText.h"
#include "workload/Workloads.h"
#include "fixtures/FlashMapFiles.h"

namespace portolan {
namespace {

using image::Bytes;

struct BootFvCase {
  const char *What;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> Volumes;  // base, length, in a 1 MiB image
  std::optional<std::uint32_t> Expected;
};

class DefaultBootFv : public testing::TestWithParam<BootFvCase> {};

TEST_P(DefaultBootFv, ChoosesAsFfsFindNextVolumeWould) {
  image::Image Img(1u << 20);
  for (auto [Base, Length] : GetParam().Volumes) {
    image::Volume V;
    V.Base = Base;
    V.Length = Length;
    Img.AddVolume(V);
  }
  EXPECT_EQ(host::DefaultBootFv(Img.Build()), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultBootFv,
    testing::Values(
        BootFvCase{"TopVolumeOverHigherAligned", {{0xFFFE0000, 0x10000}, {0xFFFF0000, 0x10000}}, 0xFFFF0000},
        BootFvCase{"TopVolumeAtA4KiBBoundary", {{0xFFFE0000, 0x10000}, {0xFFFFD000, 0x3000}}, 0xFFFFD000},
        BootFvCase{"OneVolumeCoversTheWindow", {{0xFFF00000, 0x100000}}, 0xFFF00000},
        BootFvCase{"HighestAlignedWhenNoneReachesTheTop",
                   {{0xFFF10000, 0x1000}, {0xFFF30000, 0x1000}, {0xFFF41000, 0x1000}},
                   0xFFF30000},
        BootFvCase{"NoVolume", {}, std::nullopt}),
    [](const testing::TestParamInfo<BootFvCase> &Info) { return std::string(Info.param.What); });

TEST(RunQueries, GetTextsInAllTheirForms) {
  run::GetQuery Q = query::ParseGetQuery("BootTimeout");
  EXPECT_EQ(Q.Name, u"BootTimeout");
  EXPECT_FALSE(Q.Size);
  Q = query::ParseGetQuery("Lang:0x10");
  EXPECT_EQ(Q.Name, u"Lang");
  EXPECT_EQ(Q.Size, 16u);
  EXPECT_FALSE(Q.DataNull);
  Q = query::ParseGetQuery("X:0:null");
  EXPECT_EQ(Q.Size, 0u);
  EXPECT_TRUE(Q.DataNull);
  for (const char *Bad : {"", ":1", "A:", "A:-1", "A:1:NULL", "A:1:null:2", "A:99999999999", "Na\tme"}) {
    EXPECT_THROW(query::ParseGetQuery(Bad), run::RunError) << Bad;
  }
}

TEST(RunQueries, AreaTextsInAllTheirForms) {
  struct Case {
    const char *Text;
    std::uint8_t Type;
    bool NullNumEntries, NullEntries;
  };
  for (const Case &C :
       {Case{"1", 1, false, false}, Case{"0x42:null", 0x42, true, false}, Case{"010:null-entries", 10, false, true}}) {
    const run::AreaQuery Q = query::ParseAreaQuery(C.Text);
    EXPECT_EQ(Q.AreaType, C.Type) << C.Text;
    EXPECT_EQ(Q.NullNumEntries, C.NullNumEntries) << C.Text;
    EXPECT_EQ(Q.NullEntries, C.NullEntries) << C.Text;
  }
  for (const char *Bad : {"", "256", "x", "1:", "1:NULL", "1:null:null", "1:null-num-entries", "-1"}) {
    EXPECT_THROW(query::ParseAreaQuery(Bad), run::RunError) << Bad;
  }
}

TEST(RunQueries, FaultTexts) {
  run::Fault F = query::ParseFault("SetBootMode:2");
  EXPECT_EQ(F.Which, host::Service::SetBootMode);
  EXPECT_EQ(F.Nth, 2u);
  EXPECT_EQ(F.Status, EFI_OUT_OF_RESOURCES);
  F = query::ParseFault("AllocatePool:7:0x80000007");
  EXPECT_EQ(F.Which, host::Service::AllocatePool);
  EXPECT_EQ(F.Status, EFI_DEVICE_ERROR);
  for (const char *Bad : {"CreateHob", "CreateHob:x", "CreateHob:0", "GetHobList:1", "CreateHob:1:EFI_WHATEVER",
                          "CreateHob:1:2:3", "CreateHob:1000001", "CreateHob:99999999999999999999", "CreateHob:1K"}) {
    EXPECT_THROW(query::ParseFault(Bad), run::RunError) << Bad;
  }
}

// A part whose main area is erased: the table sits in the volume one step
// below the boot volume, and the boot goes to recovery.
Bytes RecoveryImage() {
  image::Image Img(1u << 20);
  Img.AddVolume(test::MapVolume(0xFFFE0000, {{EFI_GUID{}, 0, 1, 0xFFF00000, 0x10000}}));
  Img.AddVolume(test::BootVolume());
  return Img.Build();
}

TEST(RunReport, RecoveryRunReadsAsItHappened) {
  run::RunOptions O;
  O.Queries = {run::AreaQuery{1}, run::GetQuery{u"Anything", std::nullopt, false}};
  const run::RunReport R = run::RunImage(RecoveryImage(), O, "recovery.img");
  EXPECT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.BootFv, 0xFFFF0000u);
  EXPECT_EQ(R.Found.FoundBy, run::Stage::VolumeBelowBoot);
  EXPECT_EQ(R.Found.Volume, 0xFFFE0000u);
  EXPECT_EQ(R.BootModeAfter, BOOT_IN_RECOVERY_MODE);
  ASSERT_EQ(R.Answers.size(), 2u);
  const auto &Area = std::get<run::AreaAnswer>(R.Answers[0]);
  ASSERT_TRUE(Area.HobIndex && Area.Entry);
  EXPECT_EQ(R.Hobs[*Area.HobIndex].Name.has_value(), true);
  EXPECT_EQ(Area.Entry->Base, 0xFFF00000u);
  const auto &Get = std::get<run::GetAnswer>(R.Answers[1]);
  EXPECT_FALSE(Get.PpiLocated);  // no store area: no configuration PPI
  EXPECT_EQ(Get.Final.Status, EFI_NOT_FOUND);
  EXPECT_TRUE(R.HobListProblems.empty());

  const std::string Text = run::ReportText(R);
  for (const char *Line :
       {"flash map    0xFFFE0064, found in the volume at 0xFFFE0000 below the boot volume",
        "boot mode    0x00 BOOT_WITH_FULL_CONFIGURATION -> 0x20 BOOT_IN_RECOVERY_MODE",
        "gEfiPeiBootInRecoveryModePpiGuid, flags 0x80000010, no interface",
        "GetConfigValue(\"Anything\"): configuration PPI not installed (EFI_NOT_FOUND (0x8000000E))"}) {
    EXPECT_NE(Text.find(Line), std::string::npos) << Line << "\n" << Text;
  }
}

TEST(RunReport, FaultsCountFromTheFirstCall) {
  run::RunOptions O;
  O.Faults = {{host::Service::SetBootMode, 1, EFI_DEVICE_ERROR}};
  const run::RunReport R = run::RunImage(RecoveryImage(), O);
  EXPECT_EQ(R.Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(R.BootModeAfter, R.BootModeBefore);
  EXPECT_TRUE(R.Ppis.empty());  // neither the recovery PPI nor the flash map PPI
  // The search for the report ran on its own Foundation, unaffected.
  EXPECT_EQ(R.Found.FlashMap, 0xFFFE0064u);
  EXPECT_EQ(run::ReportJson(R)["status_name"], "EFI_DEVICE_ERROR");
}

TEST(RunReport, ImageWithoutBootVolumeNeedsOne) {
  const Bytes Blank(0x10000, 0xFF);
  EXPECT_THROW(run::RunImage(Blank, {}), run::RunError);
  run::RunOptions O;
  O.BootFv = 0xFFFF0000;
  const run::RunReport R = run::RunImage(Blank, O);
  EXPECT_EQ(R.Status, EFI_NOT_FOUND);
  EXPECT_EQ(R.Found.FoundBy, run::Stage::None);
  EXPECT_EQ(run::ReportJson(R)["located"]["flash_map"], nullptr);
}

// Another module passing a null out-pointer gets EFI_INVALID_PARAMETER, and
// the pointer it did pass is left alone.
TEST(RunReport, NullOutPointersOfAnAreaQueryAreRefused) {
  run::RunOptions O;
  run::AreaQuery NullCount(1), NullEntries(1);
  NullCount.NullNumEntries = true;
  NullEntries.NullEntries = true;
  O.Queries = {NullCount, NullEntries, run::AreaQuery{1}};
  const run::RunReport R = run::RunImage(workload::TableInFixedVolume().Image, O);
  ASSERT_EQ(R.Answers.size(), 3u);
  for (std::size_t I = 0; I < 2; ++I) {
    const auto &A = std::get<run::AreaAnswer>(R.Answers[I]);
    EXPECT_TRUE(A.PpiLocated);
    EXPECT_EQ(A.Status, EFI_INVALID_PARAMETER) << I;
    EXPECT_FALSE(A.NumEntries) << I;
    EXPECT_FALSE(A.Entry) << I;
  }
  EXPECT_EQ(std::get<run::AreaAnswer>(R.Answers[2]).Status, EFI_SUCCESS);
  const auto J = run::ReportJson(R);
  EXPECT_EQ(J["queries"][0]["num_entries_null"], true);
  EXPECT_FALSE(J["queries"][0].contains("entries_null"));
  EXPECT_EQ(J["queries"][1]["entries_null"], true);
  EXPECT_EQ(J["queries"][1]["status"], "0x80000002");
  EXPECT_FALSE(J["queries"][2].contains("num_entries_null"));
  const std::string Text = run::ReportText(R);
  EXPECT_NE(Text.find("FindAreaEntries(0x01, null NumEntries): EFI_INVALID_PARAMETER"), std::string::npos) << Text;
  EXPECT_NE(Text.find("FindAreaEntries(0x01, null Entries): EFI_INVALID_PARAMETER"), std::string::npos) << Text;
}

// The summarised report says what the full one says: the same HOBs and calls
// in the same order, each run of pool HOBs or AllocatePool calls folded into
// its count and bytes, hob_index still naming the HOB *Entries points into.
// The report gives the pool requests of the PEIM --arch names, from one and
// the same host run: the instance, the store contexts and the list nodes at
// that target's sizes, a record's copy at its length on both; a refused node
// is followed by the next record's node, not by a copy. Each granted request
// is one pool HOB of 8 bytes and its size rounded up to 8.
TEST(RunReport, ArchGivesThatPeimsPoolRequests) {
  struct Request {
    std::uint64_t Size;
    bool Granted;
  };
  auto RequestsOf = [](run::Arch Target, std::vector<std::uint16_t> *PoolHobs) {
    run::RunOptions O;
    O.Target = Target;
    O.Queries = {run::GetQuery{u"BootTimeout", std::nullopt, false}};
    O.Faults = {{host::Service::AllocatePool, 3, EFI_OUT_OF_RESOURCES}};  // the first node
    const run::RunReport R = run::RunImage(workload::TableInFixedVolume().Image, O);
    EXPECT_EQ(run::ReportJson(R)["arch"], Target == run::Arch::X64 ? "x64" : "ia32");
    std::vector<Request> Out;
    for (const run::CallLogEntry &C : R.Calls) {
      if (C.Which == host::Service::AllocatePool) Out.push_back({run::PoolSizeOf(C), !EFI_ERROR(C.Status)});
    }
    for (const run::HobRecord &H : R.Hobs) {
      if (H.Type == EFI_HOB_TYPE_MEMORY_POOL) PoolHobs->push_back(H.Length);
    }
    return Out;
  };
  std::vector<std::uint16_t> X64Hobs, Ia32Hobs;
  const std::vector<Request> X64 = RequestsOf(run::Arch::X64, &X64Hobs);
  const std::vector<Request> Ia32 = RequestsOf(run::Arch::Ia32, &Ia32Hobs);
  ASSERT_EQ(X64.size(), Ia32.size());
  ASSERT_GE(X64.size(), 5u) << "the instance, a context, a refused node, a node and its copy";
  // Instance, context, the refused node, the next node: pointers, 8 bytes or 4.
  const std::uint64_t WantX64[] = {79, 60, 24, 24}, WantIa32[] = {56, 36, 12, 12};
  for (std::size_t I = 0; I < 4; ++I) {
    EXPECT_EQ(X64[I].Size, WantX64[I]) << "request " << I;
    EXPECT_EQ(Ia32[I].Size, WantIa32[I]) << "request " << I;
  }
  EXPECT_FALSE(X64[2].Granted);
  bool CopyNext = X64[3].Granted;  // request 3 is a node
  for (std::size_t I = 4; I < X64.size(); ++I) {
    const bool Node = !CopyNext;
    EXPECT_EQ(Ia32[I].Size, Node ? X64[I].Size / 2 : X64[I].Size) << "request " << I;
    CopyNext = Node && X64[I].Granted;
  }
  for (const auto &[Requests, Hobs] : {std::pair{&X64, &X64Hobs}, std::pair{&Ia32, &Ia32Hobs}}) {
    std::vector<std::uint16_t> Want;
    for (const Request &Q : *Requests) {
      if (Q.Granted) Want.push_back(static_cast<std::uint16_t>((8 + Q.Size + 7) & ~std::uint64_t{7}));
    }
    EXPECT_EQ(*Hobs, Want);
  }
}

TEST(RunReport, PoolSummaryFoldsTheFullListInOrder) {
  run::RunOptions O;
  O.Queries = {run::GetQuery{u"BootTimeout", std::nullopt, false}, run::AreaQuery{1},
               run::GetQuery{u"Language", std::nullopt, false}, run::AreaQuery{0xFE}};
  O.Faults = {{host::Service::AllocatePool, 9, EFI_OUT_OF_RESOURCES}};
  const run::RunReport R = run::RunImage(workload::TableInFixedVolume().Image, O);
  const auto Short = run::ReportJson(R);
  const auto Full = run::ReportJson(R, true);
  for (const char *Key : {"status", "located", "boot_mode", "ppis", "hob_list_problems"}) {
    EXPECT_EQ(Short[Key], Full[Key]) << Key;
  }

  // The full lists folded by hand, the bytes taken from the run itself.
  using nlohmann::ordered_json;
  auto Fold = [](const ordered_json &List, auto IsPool, auto SameRun, auto Summary) {
    ordered_json Out = ordered_json::array();
    for (std::size_t I = 0; I < List.size(); ++I) {
      std::size_t End = I;
      while (IsPool(List[I]) && End < List.size() && IsPool(List[End]) && SameRun(List[I], List[End])) ++End;
      Out.push_back(End == I ? List[I] : Summary(I, End));
      if (End > I) I = End - 1;
    }
    return Out;
  };
  const auto FoldedHobs = Fold(
      Full["hobs"], [](const auto &H) { return H.at("type") == EFI_HOB_TYPE_MEMORY_POOL; },
      [](const auto &, const auto &) { return true; },
      [&](std::size_t From, std::size_t To) {
        std::uint64_t Total = 0;
        for (std::size_t I = From; I < To; ++I) Total += R.Hobs[I].Length;
        return ordered_json{{"type", EFI_HOB_TYPE_MEMORY_POOL}, {"count", To - From}, {"bytes", Total}};
      });
  const auto FoldedCalls = Fold(
      Full["calls"], [](const auto &C) { return C.at("service") == "AllocatePool"; },
      [](const auto &A, const auto &B) { return A.at("status") == B.at("status"); },
      [&](std::size_t From, std::size_t To) {
        std::uint64_t Total = 0;
        for (std::size_t I = From; I < To; ++I) Total += std::stoull(R.Calls[I].Args.substr(5));  // "Size=N"
        return ordered_json{{"service", "AllocatePool"},
                            {"status", Full["calls"][From]["status"]},
                            {"count", To - From},
                            {"bytes", Total}};
      });
  EXPECT_EQ(Short["hobs"], FoldedHobs);
  EXPECT_EQ(Short["calls"], FoldedCalls);
  EXPECT_LT(Short["hobs"].size(), Full["hobs"].size());
  // The injected failure splits a run of AllocatePool calls by its status.
  EXPECT_NE(std::find_if(Short["calls"].begin(), Short["calls"].end(),
                         [](const auto &C) { return C.at("status") == "0x80000009" && C.at("count") == 1; }),
            Short["calls"].end());

  const auto &Area = Short["queries"][1];
  ASSERT_TRUE(Area["hob_index"].is_number());
  const auto &Hob = Short["hobs"][Area["hob_index"].get<std::size_t>()];
  EXPECT_EQ(Hob, Full["hobs"][Full["queries"][1]["hob_index"].get<std::size_t>()]);
  EXPECT_EQ(Hob["name"], guid::FormatGuid(gFlashMapHobGuid));
}

// A part of Size bytes whose flash map, at the fixed volume, puts a sound main
// volume at Main: below 0xFF800000 when the part is larger than 8 MiB.
Bytes PartWithMainAt(std::uint32_t Size, std::uint32_t Main) {
  image::Image Img(Size);
  Img.AddVolume(test::MapVolume(FIXED_FLASH_MAP_VOLUME, {{EFI_GUID{}, 0, 1, Main, 0x10000}}));
  image::Volume MainVolume;
  MainVolume.Base = Main;
  MainVolume.Length = 0x10000;
  image::FfsFile Some;
  Some.Name = {0x1234, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
  Some.Body = Bytes(40, 0x22);
  MainVolume.Files = {Some};
  Img.AddVolume(MainVolume);
  Img.AddVolume(test::BootVolume());
  return Img.Build();
}

// The window is [flash base, 4 GiB) within the image, the flash base the IA-32
// build's unless given: a part larger than that window is read only in its
// top, as the firmware reads it, and a smaller one only where it is.
TEST(RunWindow, IsTheFlashBaseWithinTheImage) {
  if (host::FirmwareFlashBase() != 0xFF800000u) {
    GTEST_SKIP() << "PORTOLAN_FLASH_BASE is " << text::HexText(host::FirmwareFlashBase(), 8)
                 << " in this build; the rows assume the default 0xFF800000";
  }
  const struct {
    std::uint32_t Size;
    std::optional<std::uint32_t> FlashBase;
    std::uint32_t WindowBase;
    std::uint8_t BootModeAfter;
  } Cases[] = {
      {16u << 20, std::nullopt, 0xFF800000, BOOT_IN_RECOVERY_MODE},  // the main volume is out of reach
      {16u << 20, 0xFF000000, 0xFF000000, BOOT_WITH_FULL_CONFIGURATION},
      {16u << 20, 0, 0xFF000000, BOOT_WITH_FULL_CONFIGURATION},
      {16u << 20, 0xFF400000, 0xFF400000, BOOT_WITH_FULL_CONFIGURATION},
      {16u << 20, 0xFF401000, 0xFF401000, BOOT_IN_RECOVERY_MODE},
      {8u << 20, std::nullopt, 0xFF800000, BOOT_IN_RECOVERY_MODE},
      {8u << 20, 0xFF000000, 0xFF800000, BOOT_IN_RECOVERY_MODE},  // nothing of the image below its bottom
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(testing::Message() << (C.Size >> 20) << " MiB, flash base "
                                    << (C.FlashBase ? text::HexText(*C.FlashBase, 8) : "default"));
    const std::uint32_t Main = C.Size == (16u << 20) ? 0xFF400000 : 0xFF7F0000;
    Bytes Part = C.Size == (16u << 20) ? PartWithMainAt(C.Size, Main) : Bytes();
    if (C.Size != (16u << 20)) {
      // 8 MiB: the main area named below the image, where nothing can be read.
      image::Image Img(C.Size);
      Img.AddVolume(test::MapVolume(FIXED_FLASH_MAP_VOLUME, {{EFI_GUID{}, 0, 1, Main, 0x10000}}));
      Img.AddVolume(test::BootVolume());
      Part = Img.Build();
    }
    run::RunOptions O;
    O.FlashBase = C.FlashBase;
    const run::RunReport R = run::RunImage(Part, O, "part.img");
    EXPECT_EQ(R.ImageBase, static_cast<std::uint32_t>(0x100000000ull - C.Size));
    EXPECT_EQ(R.FlashBase, C.FlashBase.value_or(0xFF800000));
    EXPECT_EQ(R.WindowBase, C.WindowBase);
    EXPECT_EQ(R.WindowSize, static_cast<std::uint32_t>(0x100000000ull - C.WindowBase));
    EXPECT_EQ(R.Status, EFI_SUCCESS);
    EXPECT_EQ(R.BootModeAfter, C.BootModeAfter);
    const auto J = run::ReportJson(R);
    EXPECT_EQ(J["flash_window"]["base"], text::HexText(C.WindowBase, 8));
    EXPECT_EQ(J["flash_window"]["size"], R.WindowSize);
    EXPECT_EQ(J["flash_window"]["image_base"], text::HexText(R.ImageBase, 8));
    EXPECT_NE(run::ReportText(R).find("window       " + text::HexText(C.WindowBase, 8) + "-0xFFFFFFFF"),
              std::string::npos);
  }
  run::RunOptions Odd;
  Odd.FlashBase = 0xFF800800;
  EXPECT_THROW(run::RunImage(PartWithMainAt(16u << 20, 0xFF400000), Odd), run::RunError);
}

}  // namespace
}  // namespace portolan
