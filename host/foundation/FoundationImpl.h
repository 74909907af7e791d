// SPDX-License-Identifier: Apache-2.0
// The Foundation's private state, shared by its parts (services table, HOB
// heap, PPI database). Not for use outside host/foundation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Foundation.h"

namespace portolan::host {

// What a module gets hold of: the table, and the pointer to it whose address
// is the EFI_PEI_SERVICES ** handed around.
struct ServicesBlock {
  EFI_PEI_SERVICES Table;
  const EFI_PEI_SERVICES *TablePointer;
};

struct Foundation::Impl {
  explicit Impl(const FoundationConfig &Config);

  FoundationConfig Config;

  // Services table, reachable the IA-32 way: the descriptor-table buffer's
  // first pointer-sized slot holds &Block.TablePointer; the IDT base follows it.
  ServicesBlock Block{};
  alignas(16) std::uint8_t DescriptorTable[sizeof(void *) + 256]{};
  const void *IdtBase() const { return DescriptorTable + sizeof(void *); }

  // --- HOB heap (HobList.cpp) ---
  std::unique_ptr<std::uint8_t[]> HeapStorage;
  std::size_t HeapStorageSize = 0;
  std::uint8_t HeapFill = 0;     // the byte every unused heap byte holds
  std::uint8_t *Heap = nullptr;  // 8-byte aligned
  std::size_t HeapSize = 0;      // a multiple of 8
  std::size_t EndOffset = 0;     // offset of the end HOB, the authoritative list end
  void InitHeap();
  EFI_HOB_HANDOFF_INFO_TABLE *Phit() const { return reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(Heap); }
  std::size_t FreeBytes() const { return HeapSize - EndOffset - sizeof(EFI_HOB_GENERIC_HEADER); }
  // Puts a HOB of Length bytes where the end HOB is, its bytes after the
  // generic header set to the fill byte, and moves the end HOB behind it. Null
  // when it does not fit. Inline and free of library calls: the EFIAPI
  // services that carve HOBs then need not save the registers that a call in
  // the host's own convention may clobber.
  EFI_HOB_GENERIC_HEADER *AppendHob(std::uint16_t Type, std::uint16_t Length) {
    if (Length < sizeof(EFI_HOB_GENERIC_HEADER) || Length > FreeBytes()) {
      return nullptr;
    }
    std::uint8_t *Hob = Heap + EndOffset;
    const EFI_HOB_GENERIC_HEADER Header{Type, Length, 0};
    __builtin_memcpy(Hob, &Header, sizeof(Header));
    Fill(Hob + sizeof(Header), Length - sizeof(Header), Config.HobFill);
    EndOffset += Length;
    WriteEndHob();
    WritePhitEnd();
    return reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Hob);
  }
  void WriteEndHob() {
    const EFI_HOB_GENERIC_HEADER End{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
    __builtin_memcpy(Heap + EndOffset, &End, sizeof(End));
  }
  // Only the fields a HOB changes, as a real Foundation does: a module that
  // scribbles over the PHIT is not repaired behind its back.
  void WritePhitEnd() {
    Phit()->EfiEndOfHobList = reinterpret_cast<std::uintptr_t>(Heap + EndOffset);
    Phit()->EfiFreeMemoryBottom = reinterpret_cast<std::uintptr_t>(Heap + EndOffset + sizeof(EFI_HOB_GENERIC_HEADER));
  }
  // Eight bytes a store: a loop of byte stores would become a memset call.
  static void Fill(std::uint8_t *P, std::size_t Length, std::uint8_t Byte) {
    const std::uint64_t Word = 0x0101010101010101ULL * Byte;
    std::size_t I = 0;
    for (; I + 8 <= Length; I += 8) __builtin_memcpy(P + I, &Word, 8);
    if (Length & 4) __builtin_memcpy(P + I, &Word, 4), I += 4;
    if (Length & 2) __builtin_memcpy(P + I, &Word, 2), I += 2;
    if (Length & 1) P[I] = Byte;
  }
  void Walk(std::vector<const EFI_HOB_GENERIC_HEADER *> &Out) const;
  std::vector<std::string> Validate() const;

  // --- PPI database (PpiDatabase.cpp) ---
  std::vector<InstalledPpi> Ppis;
  // Args, when not null, receives the log's description of the list.
  EFI_STATUS Install(const EFI_PEI_PPI_DESCRIPTOR *List, std::string *Args);
  const InstalledPpi *Find(const EFI_GUID &Guid, std::size_t Instance) const;

  // --- bookkeeping ---
  EFI_BOOT_MODE BootMode = 0;
  std::vector<CallRecord> Calls;
  unsigned Counts[kServiceCount]{};
  // A few at a time, kept with their capacity across Reset (a map's node per
  // fault was an allocation per fuzz input).
  struct ArmedFault {
    Service Which;
    unsigned Nth;
    EFI_STATUS Status;
  };
  std::vector<ArmedFault> Faults;
  std::size_t PoolBytes = 0;
  std::size_t PoolHobBytes = 0;
  std::size_t HobBytes = 0;

  // Counts the call; the armed status when this call is to fail.
  bool Faulted(Service Which, EFI_STATUS &Status) {
    unsigned Nth = ++Counts[static_cast<std::size_t>(Which)];
    return !Faults.empty() && FaultArmed(Which, Nth, Status);
  }
  // EFIAPI like the services that call it, for the same reason as AppendHob.
  bool EFIAPI FaultArmed(Service Which, unsigned Nth, EFI_STATUS &Status) const;
  bool LogsArguments() const { return Config.LogCalls && Config.LogArguments; }
  // Appends a CallRecord unless Config.LogCalls is off; returns Status.
  EFI_STATUS Log(Service Which, std::string Args, EFI_STATUS Status);
};

// The Foundation a services pointer belongs to; aborts on a pointer that is no
// Foundation's (on firmware that call would jump into the weeds).
Foundation::Impl &ImplOf(const EFI_PEI_SERVICES **PeiServices);

std::string GuidString(const EFI_GUID &Guid);

}  // namespace portolan::host
