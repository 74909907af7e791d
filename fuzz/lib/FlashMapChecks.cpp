// SPDX-License-Identifier: Apache-2.0
#include "fuzz/lib/FlashMapChecks.h"

#include <cstring>

#include "Guid.h"
#include "fuzz/lib/FuzzSupport.h"

namespace portolan::fuzz {
namespace {

// Copies a value out at a byte offset counted from the start of the HOB header; memcpy makes any
// alignment acceptable.
template <typename T>
T Field(const void *Hob, std::size_t Offset) {
  T Value;
  std::memcpy(&Value, static_cast<const std::uint8_t *>(Hob) + Offset, sizeof(T));
  return Value;
}

}  // namespace

// Two loads a side rather than a memcmp call: the checks compare a GUID per HOB
// per query, and each call went through the sanitizer's interceptor and
// libFuzzer's comparison hook, which fed the harness's compares to the mutator.
bool IsGuid(const void *P, const EFI_GUID &G) {
  static_assert(sizeof(EFI_GUID) == 16, "a GUID is two 64-bit words");
  std::uint64_t A[2];
  std::uint64_t B[2];
  std::memcpy(A, P, sizeof(A));
  std::memcpy(B, &G, sizeof(B));
  // Each XOR is zero only when its halves agree, so one test of the OR covers all 16 bytes.
  return ((A[0] ^ B[0]) | (A[1] ^ B[1])) == 0;
}

bool IsZero(const void *P, std::size_t N) {
  auto *B = static_cast<const std::uint8_t *>(P);
  for (std::size_t I = 0; I < N; ++I) {
    if (B[I] != 0) {
      return false;
    }
  }
  return true;
}

bool InWindow(std::uint32_t Base, std::uint32_t Size, std::uint32_t Address, std::uint64_t Length) {
  // The first test keeps the subtraction from wrapping, and 64-bit arithmetic lets a window end at
  // 4 GiB. With Base 0xFFFF0000 and Size 0x10000, Address 0xFFFFFFFC and Length 4 give 0xFFFC + 4
  // = 0x10000, which still fits; one byte more does not.
  return Address >= Base && static_cast<std::uint64_t>(Address) - Base + Length <= Size;
}

// *Ok is only ever cleared, never set, so the caller must start it as true and can test it once
// after several reads.
std::uint32_t ReadU32(std::span<const std::uint8_t> Image, std::uint32_t Base, std::uint32_t Address, bool *Ok) {
  if (!InWindow(Base, static_cast<std::uint32_t>(Image.size()), Address, 4)) {
    *Ok = false;
    return 0;
  }
  std::uint32_t Value;
  std::memcpy(&Value, Image.data() + (Address - Base), 4);
  return Value;
}

// Refills the caller's vector and returns a reference to that same vector, so the result lasts
// until the next call with it. Table must not lie below WindowBase, since their difference is
// taken unsigned.
const std::vector<TableEntry> &PublishedEntries(std::span<const std::uint8_t> Image, std::uint32_t WindowBase,
                                                std::uint32_t Table, bool *Whole, std::vector<TableEntry> &Entries) {
  Entries.clear();
  std::uint64_t Offset = static_cast<std::uint64_t>(Table) - WindowBase;
  // A signature in the window's last 11 bytes leaves no NumEntries to read:
  // the module publishes nothing from such a table.
  *Whole = true;
  if (Offset + 12 > Image.size()) {
    return Entries;
  }
  // NumEntries follows the 10-byte signature, and entries of 36 bytes start at 12. A count of 2
  // therefore needs 12 + 72 = 84 bytes from the table's start for *Whole to stay true.
  std::uint16_t Count;
  std::memcpy(&Count, Image.data() + Offset + 10, 2);
  *Whole = Offset + 12 + 36ULL * Count <= Image.size();
  for (std::uint32_t I = 0; I < Count; ++I) {
    std::uint64_t At = Offset + 12 + 36ULL * I;
    // Entries lie at rising addresses, so the first one cut by the window's end finishes the scan;
    // those before it are kept.
    if (At + 36 > Image.size()) {
      break;
    }
    FLASH_MAP_ENTRY E;
    std::memcpy(&E, Image.data() + At, sizeof(E));
    // Entries of other kinds are left out of the result but still count towards *Whole.
    if (E.Kind == FLASH_MAP_KIND_HOB || E.Kind == FLASH_MAP_KIND_AREA) {
      Entries.push_back({E.AreaGuid, E.Kind, E.AreaType, E.Base, E.Length});
    }
  }
  return Entries;
}

// Reads the record that directly follows the HOB's GUID header and lets its Attributes decide
// which set of rules applies. The caller must pass a HOB long enough to hold a whole record.
void CheckAreaRecord(const EFI_HOB_GUID_TYPE *Hob, std::uint8_t HobFill) {
  FLASH_AREA_RECORD R;
  std::memcpy(&R, Hob + 1, sizeof(R));
  const auto &E = R.Entries[0];
  FUZZ_CHECK(R.NumEntries == 1, "an area record carries one entry");
  FUZZ_CHECK(E.Reserved == 0 && (E.Base >> 32) == 0 && (E.Length >> 32) == 0,
             "an area entry's reserved word and upper halves are 0");
  if (E.Attributes == FLASH_AREA_ATTRIB_FLASH_MAP_HOB) {
    FUZZ_CHECK(IsGuid(&Hob->Name, gFlashMapHobGuid), "a flash map HOB is named gFlashMapHobGuid");
    FUZZ_CHECK(IsZero(R.Reserved, 3), "a flash map record's reserved bytes are 0");
    // Stays null for area types without GUIDs of their own, which selects the all-zero check
    // below.
    const EFI_GUID *TypeGuid = nullptr;
    if (R.AreaType == 0 || R.AreaType == 1) {
      TypeGuid = &gEfiFirmwareFileSystem2Guid;
    } else if (R.AreaType == 0xFE) {
      TypeGuid = &gAreaTypeFeGuid;
    }
    if (TypeGuid != nullptr) {
      FUZZ_CHECK(IsGuid(&R.AreaTypeGuid, *TypeGuid) && IsGuid(&E.FileSystemGuid, gEfiFirmwareVolumeBlockProtocolGuid),
                 "a flash map record's GUIDs follow its area type");
    } else {
      FUZZ_CHECK(IsZero(&R.AreaTypeGuid, 16) && IsZero(&E.FileSystemGuid, 16),
                 "a flash map record of another area type has zero GUIDs");
    }
  } else {
    FUZZ_CHECK(E.Attributes == FLASH_AREA_ATTRIB_AREA_HOB, "an area record's Attributes are 5 or 6");
    FUZZ_CHECK(R.Reserved[0] == HobFill && R.Reserved[1] == HobFill && R.Reserved[2] == HobFill,
               "an area HOB's reserved bytes keep what CreateHob left");
    FUZZ_CHECK(IsZero(&R.AreaTypeGuid, 16) && IsZero(&E.FileSystemGuid, 16), "an area HOB has zero GUIDs");
  }
}

// Derives the kind from the record's Attributes, 0 for a flash map HOB and 1 otherwise. The name
// is compared only for kind 1, because flash map HOBs share gFlashMapHobGuid whatever their
// entry's AreaGuid is.
bool RecordMatches(const EFI_HOB_GUID_TYPE *Hob, const TableEntry &E) {
  FLASH_AREA_RECORD R;
  std::memcpy(&R, Hob + 1, sizeof(R));
  const std::uint16_t Kind = R.Entries[0].Attributes == FLASH_AREA_ATTRIB_FLASH_MAP_HOB ? 0 : 1;
  return E.Kind == Kind && E.AreaType == R.AreaType && E.Base == R.Entries[0].Base && E.Length == R.Entries[0].Length &&
         (Kind == 0 || IsGuid(&Hob->Name, E.AreaGuid));
}

// Works out the expected answer by its own walk over the GUID HOBs, then compares the PPI's answer
// with it.
void RunAreaQuery(const host::Foundation &Pei, const FLASH_MAP_PPI *Ppi, std::uint8_t AreaType) {
  const EFI_HOB_GUID_TYPE *Expected = nullptr;
  static std::vector<const EFI_HOB_GUID_TYPE *> Kept;
  for (auto *Hob : GuidHobs(Pei, Kept)) {
    // The length test must come before the read at offset 27, or a short HOB would be read past
    // its end. The GUID HOB header takes 24 bytes, so offset 27 is the record's byte 3.
    if (IsGuid(&Hob->Name, gFlashMapHobGuid) && Hob->Header.HobLength >= FLASH_AREA_HOB_LENGTH &&
        Field<std::uint8_t>(Hob, 27) == AreaType) {
      Expected = Hob;
      break;
    }
  }
  constexpr std::uint32_t kUntouched = 0xDEADBEEF;
  std::uint32_t NumEntries = kUntouched;
  // The address of NumEntries serves as a recognisable non-null marker, so even a null stored into
  // Entries on the NOT_FOUND path is noticed. It is only compared, not dereferenced here.
  auto *Untouched = reinterpret_cast<FLASH_AREA_ENTRY *>(&NumEntries);
  FLASH_AREA_ENTRY *Entries = Untouched;
  EFI_STATUS Status =
      Ppi->FindAreaEntries(nullptr, const_cast<FLASH_MAP_PPI *>(Ppi), AreaType, nullptr, &NumEntries, &Entries);
  if (Expected == nullptr) {
    FUZZ_CHECK(Status == EFI_NOT_FOUND, "FindAreaEntries answers a type no flash map HOB carries");
    FUZZ_CHECK(NumEntries == kUntouched && Entries == Untouched, "FindAreaEntries wrote out-values on NOT_FOUND");
    return;
  }
  FUZZ_CHECK(Status == EFI_SUCCESS, "FindAreaEntries misses a flash map HOB of the asked type");
  FUZZ_CHECK(NumEntries == Field<std::uint32_t>(Expected, 44), "FindAreaEntries' NumEntries is the record's");
  // Comparing addresses rather than contents requires the answer to point into the HOB itself, 48
  // bytes from its start; a copy or a later HOB with equal entries fails.
  FUZZ_CHECK(reinterpret_cast<const std::uint8_t *>(Entries) == reinterpret_cast<const std::uint8_t *>(Expected) + 48,
             "FindAreaEntries points at the earliest matching record's Entries[0]");
}

}  // namespace portolan::fuzz
