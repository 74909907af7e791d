// SPDX-License-Identifier: Apache-2.0
// --compare holds what a real core showed against the host's run on the same
// flash: a report made by the host stands in for the observer's, and each
// fault put into it is named in the module's terms, while the bytes the
// module leaves unwritten and what the core cannot show are not held against it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "PiHob.h"
#include "layout/Layout.h"
#include "ovmf/Compare.h"
#include "query/QuerySyntax.h"

namespace portolan {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  image::Bytes Flash;
  std::vector<run::Query> Queries;
  run::RunReport Real;  // the host's run, as the observer would report it
};

const Fixture &Sample() {
  static const Fixture F = [] {
    Fixture S;
    S.Flash = layout::BuildLayoutFile(fs::path(PORTOLAN_SOURCE_DIR) / "examples" / "sample-layout.json").Build();
    S.Queries = {query::ParseAreaQuery("1"), query::ParseGetQuery("BootTimeout"),
                 query::ParseGetQuery("RecoveryTimeout")};
    run::RunOptions O;
    O.RoundHobLengths = true;
    O.Queries = S.Queries;
    S.Real = run::RunImage(S.Flash, O, "sample");
    S.Real.Firmware = run::FirmwareSource{"a real core"};
    S.Real.Firmware->StatusWhy = "as the test says";
    return S;
  }();
  return F;
}

// The index in R.Hobs of its Nth GUID-extension HOB.
std::size_t GuidHob(const run::RunReport &R, std::size_t N) {
  for (std::size_t I = 0; I < R.Hobs.size(); ++I) {
    if (R.Hobs[I].Type == EFI_HOB_TYPE_GUID_EXTENSION && N-- == 0) return I;
  }
  return R.Hobs.size();
}

TEST(OvmfCompare, NamesEachFaultInTheModulesTerms) {
  struct Case {
    const char *Name;
    std::function<void(run::RunReport &)> Fault;
    const char *Says;  // null: no difference
  };
  const Case Cases[] = {
      {"as the host ran it", [](run::RunReport &) {}, nullptr},
      {"another status", [](run::RunReport &R) { R.Status = EFI_OUT_OF_RESOURCES; },
       "the entry's status is EFI_OUT_OF_RESOURCES under the real core (as the test says), EFI_SUCCESS on the host"},
      {"another status the core cannot show",
       [](run::RunReport &R) {
         R.Status = EFI_OUT_OF_RESOURCES;
         R.Firmware->StatusKnown = false;
       },
       nullptr},
      {"recovery", [](run::RunReport &R) { R.BootModeAfter = 0x20; },
       "the boot mode after the entry is 0x20 under the real core, 0x00 on the host"},
      {"a PPI's flags", [](run::RunReport &R) { R.Ppis[0].Flags = 0x10; },
       "the PPIs installed are gFlashMapPpiGuid (flags 0x00000010)"},
      {"a main area's base", [](run::RunReport &R) { R.Hobs[GuidHob(R, 3)].Payload[32] ^= 0x01; },
       "module HOB 3 (the flash map HOB of area type 0x01): Entries[0].Base holds 01009CFF00000000 under the real "
       "core, 00009CFF00000000 on the host"},
      {"an area HOB's reserved byte, which the module leaves unwritten",
       [](run::RunReport &R) { R.Hobs[GuidHob(R, 0)].Payload[1] = 0x5A; }, nullptr},
      {"a flash map HOB's reserved byte, which the module writes",
       [](run::RunReport &R) { R.Hobs[GuidHob(R, 1)].Payload[1] = 0x5A; },
       "module HOB 1 (the flash map HOB of area type 0xFE): a reserved byte holds 005A00 under the real core"},
      {"the file-data HOB's rounding tail, which the core fills",
       [](run::RunReport &R) { R.Hobs[GuidHob(R, 5)].Payload[13] = 0x00; }, nullptr},
      {"a HOB's length", [](run::RunReport &R) { R.Hobs[GuidHob(R, 5)].Length = 36; },
       "module HOB 5 (the file-data HOB) is 36 bytes long under the real core, 40 on the host"},
      {"a HOB left out", [](run::RunReport &R) { R.Hobs.erase(R.Hobs.begin() + static_cast<long>(GuidHob(R, 2))); },
       "the module made 5 GUID-extension HOBs under the real core, 6 on the host"},
      {"a value", [](run::RunReport &R) { (*std::get<run::GetAnswer>(R.Answers[1]).Final.Data)[0] = 9; },
       "query 1, GetConfigValue(\"BootTimeout\"): the value is 0900 under the real core, 0500 on the host"},
      {"an answer's HOB", [](run::RunReport &R) { std::get<run::AreaAnswer>(R.Answers[0]).HobIndex = GuidHob(R, 2); },
       "query 0, FindAreaEntries(0x01): *Entries is module HOB 2 under the real core, module HOB 3 on the host"},
      {"the file data", [](run::RunReport &R) { R.Found.FileDataSize += 8; },
       "the flash-map file's data is 0xFF9B0064 + 432 under the real core, 0xFF9B0064 + 424 on the host"},
      {"a pool HOB of the queries",
       [](run::RunReport &R) {
         for (auto H = R.Hobs.rbegin(); H != R.Hobs.rend(); ++H) {
           if (H->Type == EFI_HOB_TYPE_MEMORY_POOL) {
             H->Length += 8;
             break;
           }
         }
       },
       "the pool HOBs the queries made are"},
  };
  const Fixture &S = Sample();
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    run::RunReport Real = S.Real;
    C.Fault(Real);
    const ovmf::Comparison Got = ovmf::CompareWithHost(Real, S.Flash, S.Queries, run::Arch::Ia32);
    EXPECT_EQ(Got.ModuleHobs, 6u);
    if (C.Says == nullptr) {
      EXPECT_TRUE(Got.Differences.empty()) << Got.Differences.front();
      continue;
    }
    ASSERT_EQ(Got.Differences.size(), 1u) << (Got.Differences.empty() ? "" : Got.Differences.back());
    EXPECT_NE(Got.Differences[0].find(C.Says), std::string::npos) << Got.Differences[0];
  }
}

// The pool sizes are the architecture's: the IA-32 run held against the x64
// prediction differs in the pool of the queries alone.
TEST(OvmfCompare, HoldsThePoolToTheArchitecture) {
  const Fixture &S = Sample();
  const ovmf::Comparison Got = ovmf::CompareWithHost(S.Real, S.Flash, S.Queries, run::Arch::X64);
  ASSERT_EQ(Got.Differences.size(), 1u);
  EXPECT_EQ(Got.Differences[0].rfind("the pool HOBs the queries made are", 0), 0u) << Got.Differences[0];
}

}  // namespace
}  // namespace portolan
