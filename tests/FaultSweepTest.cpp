// SPDX-License-Identifier: Apache-2.0
// Every service call the entry makes that can fail (FfsFindNextVolume,
// CreateHob, AllocatePool, InstallPpi, SetBootMode), made to fail in turn: the
// positions come from a clean run's call log, and each faulty run must end with
// the status, HOBs, PPIs and boot mode that the entry's status rules give for
// that position. CreateHob and AllocatePool also fail by reporting success
// without a HOB or pool. Then every AllocatePool call of the configuration
// lookups, on both stores, in turn: a faulted lookup gives the clean answer or
// an error, never another answer.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ConfigPpi.h"
#include "FlashMap.h"
#include "foundation/Foundation.h"
#include "layout/Layout.h"
#include "fixtures/Harness.h"
#include "workload/Workloads.h"

namespace {

using portolan::host::CallRecord;
using portolan::host::FoundationConfig;
using portolan::host::Service;
using portolan::host::StatusHex;
using portolan::test::Harness;
using Bytes = std::vector<std::uint8_t>;

// Distinct statuses, so a passed-on status is told from one made up.
constexpr EFI_STATUS kHobFault = EFI_OUT_OF_RESOURCES;
constexpr EFI_STATUS kPoolFault = EFI_DEVICE_ERROR;  // the entry answers EFI_OUT_OF_RESOURCES whatever it is
constexpr EFI_STATUS kPpiFault = EFI_ABORTED;
constexpr EFI_STATUS kModeFault = EFI_DEVICE_ERROR;

EFI_STATUS FaultFor(Service S) {
  switch (S) {
    case Service::CreateHob:
      return kHobFault;
    case Service::AllocatePool:
      return kPoolFault;
    case Service::InstallPpi:
      return kPpiFault;
    case Service::FfsFindNextVolume:
      return EFI_NOT_FOUND;
    default:
      return kModeFault;
  }
}

// The ways each service is made to fail: its error status, and for the
// services that hand something out, a success without it.
std::vector<EFI_STATUS> FaultsFor(Service S) {
  switch (S) {
    case Service::CreateHob:
    case Service::AllocatePool:
    case Service::FfsFindNextVolume:
      return {FaultFor(S), EFI_SUCCESS};
    default:
      return {FaultFor(S)};
  }
}

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(A)) == 0; }

// What a run leaves behind, in the terms the status rules speak of.
struct Outcome {
  EFI_STATUS Status = EFI_SUCCESS;
  std::vector<Bytes> GuidHobs;  // each GUID-extension HOB, whole
  std::vector<EFI_GUID> Ppis;   // in installation order
  EFI_BOOT_MODE BootMode = 0;
};

Outcome Observe(Harness &H, EFI_STATUS Status) {
  Outcome O;
  O.Status = Status;
  for (auto *Hob : portolan::test::GuidHobs(H.Foundation())) {
    O.GuidHobs.push_back(Harness::HobBytes(&Hob->Header));
  }
  for (auto &P : H.Foundation().Ppis()) {
    O.Ppis.push_back(P.Guid);
  }
  O.BootMode = H.Foundation().BootMode();
  return O;
}

// The role of one call of the clean run.
enum class Role { TableHob, FileDataHob, ConfigPool, BootMode, RecoveryPpi, FlashMapPpi, ConfigPpi, BootVolume, Other };

struct Position {
  Service Which;
  unsigned Nth;  // 1-based among calls of Which
  Role What;
  std::size_t Hob = 0;  // TableHob: index among the clean run's GUID HOBs
};

std::string Describe(const Position &P) {
  static const char *kRoles[] = {"table HOB",         "file-data HOB", "configuration PPI instance",
                                 "boot mode",         "recovery PPI",  "flash map PPI",
                                 "configuration PPI", "boot volume",   "other"};
  std::string Text = std::string(portolan::host::ServiceName(P.Which)) + " #" + std::to_string(P.Nth) + " (" +
                     kRoles[static_cast<int>(P.What)];
  if (P.What == Role::TableHob) {
    Text += " " + std::to_string(P.Hob);
  }
  return Text + ")";
}

FLASH_AREA_RECORD RecordOf(const Bytes &Hob) {
  FLASH_AREA_RECORD R;
  std::memcpy(&R, Hob.data() + sizeof(EFI_HOB_GUID_TYPE), sizeof(R));
  return R;
}

EFI_GUID NameOf(const Bytes &Hob) {
  EFI_GUID G;
  std::memcpy(&G, Hob.data() + sizeof(EFI_HOB_GENERIC_HEADER), sizeof(G));
  return G;
}

bool IsAreaHob(const Bytes &Hob) { return RecordOf(Hob).Entries[0].Attributes == FLASH_AREA_ATTRIB_AREA_HOB; }
bool IsMainRecord(const Bytes &Hob) {
  return SameGuid(NameOf(Hob), gFlashMapHobGuid) && !IsAreaHob(Hob) && RecordOf(Hob).AreaType == FLASH_AREA_TYPE_MAIN;
}

struct SweepCase {
  std::string What;
  Bytes Image;
  std::uint32_t BootFv;
  bool Recovers;        // the clean run switches to recovery
  bool AsksBootVolume;  // the table lies past stage 1
};

void PrintTo(const SweepCase &C, std::ostream *Os) { *Os << C.What; }

std::vector<SweepCase> Cases() {
  auto Sample = portolan::layout::BuildLayoutFile(std::string(PORTOLAN_SOURCE_DIR) + "/examples/sample-layout.json");
  auto Recovery = portolan::workload::DamagedMainVolume();
  auto Stage2 = portolan::workload::TableInVolumeBelowBoot();
  auto RawScan = portolan::workload::TableByRawScan(false);
  return {{"sample", Sample.Build(), 0xFFFE0000, false, false},
          {"recovery", Recovery.Image, Recovery.BootFv, true, false},
          {"stage2", Stage2.Image, Stage2.BootFv, false, true},
          {"rawscan", RawScan.Image, RawScan.BootFv, false, true}};
}

class FaultSweep : public ::testing::TestWithParam<SweepCase> {
 protected:
  FoundationConfig Config() const {
    FoundationConfig C;
    C.BootFv = GetParam().BootFv;
    return C;
  }
};

// Classifies every call of the clean run that the sweep makes fail.
std::vector<Position> Positions(const std::vector<CallRecord> &Calls, const Outcome &Clean) {
  std::vector<Position> Out;
  unsigned Counts[64] = {};
  std::size_t TableHobs = 0, Installs = 0;
  bool PastTable = false;
  for (const auto &C : Calls) {
    unsigned Nth = ++Counts[static_cast<int>(C.Which)];
    switch (C.Which) {
      case Service::CreateHob:
        Out.push_back({C.Which, Nth, PastTable ? Role::FileDataHob : Role::TableHob, TableHobs});
        TableHobs += PastTable ? 0 : 1;
        break;
      case Service::AllocatePool:
        Out.push_back({C.Which, Nth, Role::ConfigPool});
        break;
      case Service::FfsFindNextVolume:
        Out.push_back({C.Which, Nth, Role::BootVolume});
        break;
      case Service::SetBootMode:
        PastTable = true;
        Out.push_back({C.Which, Nth, Role::BootMode});
        break;
      case Service::InstallPpi: {
        PastTable = true;
        const EFI_GUID &G = Clean.Ppis.at(Installs++);
        Role R = SameGuid(G, gEfiPeiBootInRecoveryModePpiGuid) ? Role::RecoveryPpi
                 : SameGuid(G, gFlashMapPpiGuid)               ? Role::FlashMapPpi
                 : SameGuid(G, gConfigPpiGuid)                 ? Role::ConfigPpi
                                                               : Role::Other;
        Out.push_back({C.Which, Nth, R});
        break;
      }
      default:
        break;
    }
  }
  return Out;
}

// The outcome the entry's status rules give when the call at P fails.
Outcome Predict(const Outcome &Clean, std::size_t TableHobCount, const Position &P, EFI_BOOT_MODE Initial) {
  Outcome E = Clean;
  auto DropPpi = [&](const EFI_GUID &G) { std::erase_if(E.Ppis, [&](const EFI_GUID &X) { return SameGuid(X, G); }); };
  auto DropFileData = [&] { E.GuidHobs.resize(TableHobCount); };
  switch (P.What) {
    case Role::TableHob: {
      // A flash map HOB is left out alone; an area HOB stops the rest of the table.
      // A main area left without its record is tested from the table all the same.
      std::size_t End = IsAreaHob(Clean.GuidHobs[P.Hob]) ? TableHobCount : P.Hob + 1;
      bool StoreLost = false;
      for (std::size_t I = P.Hob; I < End; ++I) {
        StoreLost |= SameGuid(NameOf(Clean.GuidHobs[I]), gConfigStoreAreaGuid);
      }
      E.GuidHobs.erase(E.GuidHobs.begin() + static_cast<std::ptrdiff_t>(P.Hob),
                       E.GuidHobs.begin() + static_cast<std::ptrdiff_t>(End));
      if (StoreLost) {  // no store area: the flash map PPI's status, no configuration PPI
        DropPpi(gConfigPpiGuid);
      }
      break;
    }
    case Role::FileDataHob:
      DropFileData();
      break;
    case Role::ConfigPool:
      E.Status = EFI_OUT_OF_RESOURCES;
      DropPpi(gConfigPpiGuid);
      break;
    case Role::ConfigPpi:
      E.Status = kPpiFault;
      DropPpi(gConfigPpiGuid);
      break;
    case Role::FlashMapPpi:
      E.Status = kPpiFault;
      DropPpi(gFlashMapPpiGuid);
      DropPpi(gConfigPpiGuid);
      DropFileData();
      break;
    case Role::RecoveryPpi:
      E.Status = kPpiFault;
      E.Ppis.clear();
      DropFileData();
      break;
    case Role::BootMode:
      E.Status = kModeFault;
      E.Ppis.clear();
      E.BootMode = Initial;
      DropFileData();
      break;
    case Role::BootVolume:
      // Without the boot volume nothing below it is searched: no table, nothing published.
      E = Outcome{};
      E.Status = EFI_NOT_FOUND;
      E.BootMode = Initial;
      break;
    case Role::Other:
      break;
  }
  return E;
}

TEST_P(FaultSweep, EveryFailingCallEndsAsTheStatusRulesSay) {
  Outcome Clean;
  std::vector<CallRecord> CleanCalls;
  {
    Harness H(GetParam().Image, Config());
    Clean = Observe(H, H.RunEntry());
    CleanCalls = H.Foundation().Calls();
  }
  ASSERT_EQ(Clean.Status, EFI_SUCCESS) << StatusHex(Clean.Status);
  ASSERT_EQ(Clean.BootMode == BOOT_IN_RECOVERY_MODE, GetParam().Recovers);
  // The predictions below take the first type-1 record as the only one tested.
  unsigned MainRecords = 0;
  for (auto &Hob : Clean.GuidHobs) {
    MainRecords += IsMainRecord(Hob) ? 1 : 0;
  }
  ASSERT_EQ(MainRecords, 1u);

  auto Sweep = Positions(CleanCalls, Clean);
  std::size_t TableHobCount = 0;
  unsigned Seen[5] = {};
  for (auto &P : Sweep) {
    TableHobCount += P.What == Role::TableHob ? 1 : 0;
    Seen[P.Which == Service::CreateHob      ? 0
         : P.Which == Service::AllocatePool ? 1
         : P.Which == Service::InstallPpi   ? 2
         : P.Which == Service::SetBootMode  ? 3
                                            : 4]++;
  }
  ASSERT_EQ(TableHobCount + 1, Clean.GuidHobs.size()) << "one HOB per table entry, then the file-data HOB";
  EXPECT_GT(Seen[0], 0u);
  EXPECT_EQ(Seen[1], 1u) << "one AllocatePool: the configuration PPI's instance";
  EXPECT_EQ(Seen[2], GetParam().Recovers ? 3u : 2u);
  EXPECT_EQ(Seen[3], GetParam().Recovers ? 1u : 0u);
  EXPECT_EQ(Seen[4], GetParam().AsksBootVolume ? 1u : 0u) << "FfsFindNextVolume, once past stage 1";

  for (const auto &P : Sweep) {
    for (EFI_STATUS Fault : FaultsFor(P.Which)) {
      SCOPED_TRACE(Describe(P) + " failing with " + StatusHex(Fault));
      Harness H(GetParam().Image, Config());
      H.Foundation().InjectFault(P.Which, P.Nth, Fault);
      Outcome Got = Observe(H, H.RunEntry());
      Outcome Want = Predict(Clean, TableHobCount, P, BOOT_WITH_FULL_CONFIGURATION);
      EXPECT_EQ(StatusHex(Got.Status), StatusHex(Want.Status));
      EXPECT_EQ(Got.GuidHobs, Want.GuidHobs);
      ASSERT_EQ(Got.Ppis.size(), Want.Ppis.size());
      for (std::size_t I = 0; I < Got.Ppis.size(); ++I) {
        EXPECT_TRUE(SameGuid(Got.Ppis[I], Want.Ppis[I])) << "PPI " << I;
      }
      EXPECT_EQ(Got.BootMode, Want.BootMode);
      EXPECT_TRUE(H.Foundation().ValidateHobList().empty());
    }
  }
}

// What a configuration lookup answers, as another module sees it.
struct LookupAnswer {
  EFI_STATUS Status;
  UINT32 DataSize;
  Bytes Data;
  bool operator==(const LookupAnswer &) const = default;
};

constexpr UINT32 kBufferSize = 64;
constexpr std::uint8_t kBufferFill = 0xEE;

LookupAnswer Lookup(Harness &H, const char16_t *Name) {
  const auto *Installed = H.Foundation().FindPpi(gConfigPpiGuid);
  if (Installed == nullptr) {
    ADD_FAILURE() << "no configuration PPI";
    return {};
  }
  auto *Ppi = static_cast<CONFIG_PPI *>(Installed->Ppi);
  LookupAnswer A{0, kBufferSize, Bytes(kBufferSize, kBufferFill)};
  A.Status = Ppi->GetConfigValue(H.Foundation().Services(), Ppi, Name, &A.DataSize, A.Data.data());
  return A;
}

std::string Ascii(const char16_t *Name) {
  std::string Out;
  for (; *Name != 0; ++Name) Out += static_cast<char>(*Name);
  return Out;
}

// Values in the primary store only, in both, in the fallback only, in neither.
const char16_t *const kLookups[] = {u"Language", u"BootTimeout", u"SafeMode", u"RecoveryTimeout", u"Missing"};

// One entry per name; its lookups then run one after another, the heap large
// enough for all of them, so the only difference between two is the fault.
TEST_P(FaultSweep, AFaultedLookupGivesTheCleanAnswerOrAnError) {
  FoundationConfig Cfg = Config();
  Cfg.HeapSize = 4 * 1024 * 1024;
  for (const char16_t *Name : kLookups) {
    Harness H(GetParam().Image, Cfg);
    ASSERT_EQ(H.RunEntry(), EFI_SUCCESS);
    const unsigned Before = H.Foundation().CallCount(Service::AllocatePool);
    const LookupAnswer Clean = Lookup(H, Name);
    const unsigned Calls = H.Foundation().CallCount(Service::AllocatePool) - Before;
    ASSERT_GT(Calls, 0u);
    for (unsigned Nth = 1; Nth <= Calls; ++Nth) {
      for (EFI_STATUS Fault : {EFI_OUT_OF_RESOURCES, EFI_SUCCESS}) {
        SCOPED_TRACE(testing::Message() << Ascii(Name) << ": AllocatePool #" << Nth << " of " << Calls
                                        << " failing with " << StatusHex(Fault));
        H.Foundation().InjectFault(Service::AllocatePool, H.Foundation().CallCount(Service::AllocatePool) + Nth, Fault);
        LookupAnswer Got = Lookup(H, Name);
        if (Got == Clean) continue;
        EXPECT_TRUE(EFI_ERROR(Got.Status))
            << "another answer than the clean run's: " << StatusHex(Got.Status) << " for " << StatusHex(Clean.Status);
        EXPECT_NE(Got.Status, EFI_BUFFER_TOO_SMALL);
        EXPECT_EQ(Got.DataSize, kBufferSize) << "a failed lookup leaves the size alone";
        EXPECT_EQ(Got.Data, Bytes(kBufferSize, kBufferFill)) << "a failed lookup leaves the buffer alone";
      }
    }
    EXPECT_EQ(Lookup(H, Name), Clean) << "without a fault the answer is the clean one again";
    EXPECT_TRUE(H.Foundation().ValidateHobList().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Images, FaultSweep, ::testing::ValuesIn(Cases()),
                         [](const auto &Info) { return Info.param.What; });

}  // namespace
