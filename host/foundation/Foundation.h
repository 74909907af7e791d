// SPDX-License-Identifier: Apache-2.0
// An emulated PEI Foundation: the services table, HOB list, pool, PPI database
// and boot mode that the module expects of a real one, plus what tests need to
// look inside (service log, fault injection, HOB list validation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PiNames.h"
#include "PiPeiServices.h"

namespace portolan::host {

// Every callable slot of the services table, in table order.
#define PORTOLAN_SERVICE_ENUMERATOR(Slot) Slot,
enum class Service { PEI_SERVICE_SLOTS(PORTOLAN_SERVICE_ENUMERATOR) };
#undef PORTOLAN_SERVICE_ENUMERATOR
inline constexpr std::size_t kServiceCount = gPeiServiceNameCount;

const char *ServiceName(Service Which);
std::optional<Service> ServiceFromName(std::string_view Name);

// The most one AllocatePool hands out: the pool HOB's HobLength is 16 bits,
// kept a multiple of 8 (0xFFF8), and its 8-byte header comes first. A real PEI
// core is bound the same way; the inspector warns of records larger than this.
inline constexpr std::size_t kMaxPoolHobLength = 0xFFF8;
inline constexpr std::size_t kMaxPoolAllocation = kMaxPoolHobLength - sizeof(EFI_HOB_MEMORY_POOL);

struct FoundationConfig {
  std::size_t HeapSize = 256 * 1024;  // one region for the HOB list and pool
  std::uint8_t HobFill = 0xA5;        // bytes of a new HOB after its generic header
  bool RoundHobLengths = false;       // round CreateHob lengths up to a multiple of 8
  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  std::uint32_t BootFv = 0;  // FfsFindNextVolume's answer for instance 0
  // Off: no CallRecord and no argument text (timed runs). Call counts and
  // injected faults work either way.
  bool LogCalls = true;
  // Off (with LogCalls on): records keep the service and status but no
  // argument text, which is what most of a record costs (fuzzing).
  bool LogArguments = true;
};

struct CallRecord {
  Service Which;
  std::string Args;  // the arguments' essentials, e.g. "Type=0x0004 Length=88"
  EFI_STATUS Status;
};

struct InstalledPpi {
  const EFI_PEI_PPI_DESCRIPTOR *Descriptor;  // as handed to InstallPpi
  UINTN Flags;
  EFI_GUID Guid;
  void *Ppi;
};

class Foundation {
 public:
  explicit Foundation(FoundationConfig Config = {});
  ~Foundation();
  Foundation(const Foundation &) = delete;
  Foundation &operator=(const Foundation &) = delete;

  // Makes this the Foundation that PeiServicesPtr() finds (through the emulated
  // IDT). The destructor deactivates it if it is still active.
  void Activate();

  const EFI_PEI_SERVICES **Services();

  // Back to the state a new Foundation made with Config starts in (HOB list,
  // pool, PPIs, boot mode, faults, counts and log), keeping its services
  // pointer and, when the heap size is unchanged, its heap: only the bytes the
  // last run used are filled again. For fuzzing, where a Foundation per input
  // would cost more than the module's run.
  void Reset(FoundationConfig Config);

  // The Nth call (1-based, counted from construction) of Which returns Status
  // without doing anything.
  void InjectFault(Service Which, unsigned Nth, EFI_STATUS Status);

  // Every service call in order; stays empty when LogCalls is off.
  const std::vector<CallRecord> &Calls() const;
  unsigned CallCount(Service Which) const;

  EFI_BOOT_MODE BootMode() const;

  // PPI database, in installation order.
  const std::vector<InstalledPpi> &Ppis() const;
  // The Instance-th installed PPI with Guid, as another module's LocatePpi finds it.
  const InstalledPpi *FindPpi(const EFI_GUID &Guid, unsigned Instance = 0) const;
  // Installed descriptors whose Flags, Guid or Ppi no longer match what was
  // installed (a descriptor on a stack that has gone, or overwritten): a real
  // Foundation keeps only the descriptor's address. Empty when all hold.
  std::vector<std::string> ValidatePpis() const;

  // The HOB list: the PHIT first, the end HOB last.
  void *HobList() const;
  std::vector<const EFI_HOB_GENERIC_HEADER *> Hobs() const;  // every HOB, end HOB included
  // The same into Out, whose capacity a caller that asks for every input keeps.
  void Hobs(std::vector<const EFI_HOB_GENERIC_HEADER *> &Out) const;
  // Problems in the HOB list as it stands (PHIT bounds, lengths, end HOB); empty when sound.
  std::vector<std::string> ValidateHobList() const;

  // Counters: bytes handed out by AllocatePool and by CreateHob (HOB lengths,
  // pool HOB headers included in PoolHobBytes).
  std::size_t PoolBytes() const;
  std::size_t PoolHobBytes() const;
  std::size_t HobBytes() const;
  std::size_t FreeHeapBytes() const;

  struct Impl;

 private:
  Impl *Self;
};

// "0x8000000E" for EFI_NOT_FOUND whatever the host's word size: the status as
// the IA-32 module returns it.
std::string StatusHex(EFI_STATUS Status);
// "EFI_NOT_FOUND"; unknown codes in hex.
std::string StatusName(EFI_STATUS Status);
// Status from its name or its hex form ("EFI_NOT_FOUND", "0x8000000E").
std::optional<EFI_STATUS> StatusFromText(std::string_view Text);

}  // namespace portolan::host
