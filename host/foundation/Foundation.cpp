// SPDX-License-Identifier: Apache-2.0
// The services table and the services themselves. Each service finds its
// Foundation from the PeiServices argument, as a real one finds its private
// data; the few without that argument use the active Foundation.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "FoundationImpl.h"
#include "platform/host/HostPlatform.h"
#include "text/HexText.h"

namespace portolan::host {

using text::HexText;

namespace {

// Provides the functions behind an emulated PEI services table and the setup, reset and teardown
// of the state they work on. A service that receives PeiServices is matched to a live Foundation
// by ImplOf. The call is then counted, checked against the armed faults, carried out if none
// applies, and logged if logging is on. Services without that argument work on gActive, which
// Activate sets together with the IDT base. HOBs and pool come from one heap, so the services that
// carve from it share a single free space and end offset.
constexpr UINT32 kPeiServicesRevision = (1u << 16) | 70u;  // PI 1.7

// Does not own the Foundation. Activating a second one replaces the first, and destroying the
// second leaves none active rather than going back to the first.
Foundation::Impl *gActive = nullptr;
std::vector<Foundation::Impl *> gLive;  // every Foundation not yet destroyed

// Bitwise CRC-32 in its reflected form: it starts from all ones and returns the complement. This
// is the checksum that UEFI-style table headers carry.
std::uint32_t Crc32(const void *Data, std::size_t Length) {
  const auto *P = static_cast<const std::uint8_t *>(Data);
  std::uint32_t Crc = 0xFFFFFFFFu;
  for (std::size_t I = 0; I < Length; I++) {
    Crc ^= P[I];
    // 0u minus the low bit is all ones when that bit is set and zero otherwise, so the polynomial
    // is mixed in without a branch. A Crc of 2 becomes 1; a Crc of 1 becomes 0xEDB88320.
    for (int Bit = 0; Bit < 8; Bit++) Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1u)));
  }
  return ~Crc;
}

std::string NoArgs() { return {}; }

// Args is called only when the call log is on, before the service runs, so
// the record shows the arguments as they came in.
// EFIAPI, so that the service calling it need not save what a call in the
// host's convention may clobber: the lean path stays free of such calls.
template <typename MakeArgs, typename Body>
[[gnu::noinline]] EFI_STATUS EFIAPI ServeLogged(Foundation::Impl &F, Service Which, MakeArgs Args, Body Do) {
  // With LogCalls on but LogArguments off, the record is still made, with an empty text.
  std::string Text = F.Config.LogArguments ? Args() : std::string();
  EFI_STATUS Status;
  // Faulted also does the counting, so it must run exactly once per call. It writes Status only
  // when it returns true.
  if (F.Faulted(Which, Status)) {
    return F.Log(Which, std::move(Text), Status);
  }
  Status = Do(F);
  return F.Log(Which, std::move(Text), Status);
}

// Common path of the services that take PeiServices. Do receives the Foundation found and returns
// the service's status; it is skipped entirely when a fault is armed for this call, so its checks
// and side effects do not happen either.
template <typename MakeArgs, typename Body>
EFI_STATUS Serve(const EFI_PEI_SERVICES **PeiServices, Service Which, MakeArgs Args, Body Do) {
  Foundation::Impl &F = ImplOf(PeiServices);
  if (F.Config.LogCalls) {
    return ServeLogged(F, Which, Args, Do);
  }
  // The lean path of timed runs and fuzzing: counted and fault-injected, no text, no record.
  EFI_STATUS Status;
  return F.Faulted(Which, Status) ? Status : Do(F);
}

// The call still goes through Serve, so it is counted and logged, and an injected fault can
// replace EFI_UNSUPPORTED.
EFI_STATUS Unsupported(const EFI_PEI_SERVICES **PeiServices, Service Which) {
  return Serve(PeiServices, Which, NoArgs, [](Foundation::Impl &) { return EFI_UNSUPPORTED; });
}

// For the services PI gives no PeiServices argument.
EFI_STATUS UnsupportedOnActive(Service Which) {
  // With no Foundation active there is nowhere to count or log the call, so only the status is
  // given.
  if (gActive == nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS Status;
  if (gActive->Faulted(Which, Status)) return gActive->Log(Which, "", Status);
  return gActive->Log(Which, "", EFI_UNSUPPORTED);
}

// Does not go through Serve, because the log text comes out of Install as it handles the list and
// so is not known before the service runs.
EFI_STATUS EFIAPI InstallPpi(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  Foundation::Impl &F = ImplOf(PeiServices);
  std::string Args;
  EFI_STATUS Status;
  const bool Text = F.Config.LogCalls && F.Config.LogArguments;
  if (F.Faulted(Service::InstallPpi, Status)) {
    if (Text) {
      // Install does not run on an injected fault, so the text is made here, from the first
      // descriptor of the list alone.
      Args = PpiList == nullptr ? "PpiList=null"
                                : "Guid=" + (PpiList->Guid ? GuidString(*PpiList->Guid) : std::string("null")) +
                                      " Flags=" + HexText(PpiList->Flags, 8);
    }
    return F.Log(Service::InstallPpi, Args, Status);
  }
  Status = F.Install(PpiList, Text ? &Args : nullptr);
  return F.Log(Service::InstallPpi, Args, Status);
}

// Swaps one database entry for another in place. The entry keeps its position, and with it its
// place in the installation order.
EFI_STATUS EFIAPI ReInstallPpi(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                               const EFI_PEI_PPI_DESCRIPTOR *NewPpi) {
  auto Args = [&] {
    return NewPpi == nullptr || NewPpi->Guid == nullptr ? std::string("Guid=null")
                                                        : "Guid=" + GuidString(*NewPpi->Guid);
  };
  return Serve(PeiServices, Service::ReInstallPpi, Args, [&](Foundation::Impl &F) {
    if (OldPpi == nullptr || NewPpi == nullptr || NewPpi->Guid == nullptr ||
        (NewPpi->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    for (InstalledPpi &P : F.Ppis) {
      // The match is on the descriptor's address, not its GUID, so the old descriptor must be the
      // very one installed, and the new one may carry a different GUID.
      if (P.Descriptor == OldPpi) {
        // Flags, GUID and Ppi are copied as they are now, beside the descriptor's address, so a
        // later change to the caller's descriptor can be told from what was installed.
        P = InstalledPpi{NewPpi, NewPpi->Flags, *NewPpi->Guid, NewPpi->Ppi};
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  });
}

EFI_STATUS EFIAPI LocatePpi(const EFI_PEI_SERVICES **PeiServices, const EFI_GUID *Guid, UINTN Instance,
                            EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi) {
  auto Args = [&] {
    return "Guid=" + (Guid ? GuidString(*Guid) : std::string("null")) + " Instance=" + std::to_string(Instance);
  };
  return Serve(PeiServices, Service::LocatePpi, Args, [&](Foundation::Impl &F) {
    if (Guid == nullptr) return EFI_INVALID_PARAMETER;
    const InstalledPpi *Found = F.Find(*Guid, Instance);
    if (Found == nullptr) return EFI_NOT_FOUND;
    // Both outputs are optional, and neither is written when the PPI is not found. The cast is
    // needed because the entry holds a const descriptor while the service's signature returns a
    // plain one.
    if (PpiDescriptor != nullptr) *PpiDescriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(Found->Descriptor);
    if (Ppi != nullptr) *Ppi = Found->Ppi;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI NotifyPpi(const EFI_PEI_SERVICES **PeiServices, const VOID *) {
  return Unsupported(PeiServices, Service::NotifyPpi);
}

EFI_STATUS EFIAPI GetBootMode(const EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE *BootMode) {
  return Serve(PeiServices, Service::GetBootMode, NoArgs, [&](Foundation::Impl &F) {
    if (BootMode == nullptr) return EFI_INVALID_PARAMETER;
    *BootMode = F.BootMode;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SetBootMode(const EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE BootMode) {
  return Serve(
      PeiServices, Service::SetBootMode, [&] { return "Mode=" + HexText(BootMode, 2); },
      [&](Foundation::Impl &F) {
        F.BootMode = BootMode;
        // The mode is held twice, in the Foundation and in the PHIT. Both must change together, or
        // the HOB list validation reports a mismatch.
        F.Phit()->BootMode = BootMode;
        return EFI_SUCCESS;
      });
}

EFI_STATUS EFIAPI GetHobList(const EFI_PEI_SERVICES **PeiServices, VOID **HobList) {
  return Serve(PeiServices, Service::GetHobList, NoArgs, [&](Foundation::Impl &F) {
    if (HobList == nullptr) return EFI_INVALID_PARAMETER;
    *HobList = F.Heap;
    return EFI_SUCCESS;
  });
}

// An injected success hands out nothing: the out-pointer is set to null, so a
// caller that trusts the status alone meets a null HOB or buffer.
void HandOutNothing(EFI_STATUS Status, bool Served, VOID **Out) {
  // Served is false only when the body never ran, which means an injected status. An injected
  // error leaves the out-pointer as the caller had it; a status that is not an error, warnings
  // included, nulls it.
  if (!Served && !EFI_ERROR(Status) && Out != nullptr) *Out = nullptr;
}

EFI_STATUS EFIAPI CreateHob(const EFI_PEI_SERVICES **PeiServices, UINT16 Type, UINT16 Length, VOID **Hob) {
  auto Args = [&] { return "Type=" + HexText(Type, 4) + " Length=" + std::to_string(Length); };
  // Set by the body through the capture, so that a real success can be told from an injected one
  // after Serve returns.
  bool Served = false;
  EFI_STATUS Status = Serve(PeiServices, Service::CreateHob, Args, [&](Foundation::Impl &F) {
    Served = true;
    if (Hob == nullptr) return EFI_INVALID_PARAMETER;
    // With rounding on, 13 becomes 16 and 16 stays 16. The sum is wider than 16 bits, so 65530
    // becomes 65536 here instead of wrapping to 0.
    std::size_t Actual = F.Config.RoundHobLengths ? (Length + 7u) & ~std::size_t{7} : Length;
    // The minimum is tested on the length as given, since rounding would lift a 5 to a passable 8.
    // The upper test keeps the cast to 16 bits below from cutting the length.
    if (Length < sizeof(EFI_HOB_GENERIC_HEADER) || Actual > 0xFFFF) return EFI_OUT_OF_RESOURCES;
    EFI_HOB_GENERIC_HEADER *New = F.AppendHob(Type, static_cast<std::uint16_t>(Actual));
    if (New == nullptr) return EFI_OUT_OF_RESOURCES;
    // Counts the rounded length, and only after the HOB was placed, so failed calls leave the
    // counter alone.
    F.HobBytes += Actual;
    *Hob = New;
    return EFI_SUCCESS;
  });
  HandOutNothing(Status, Served, Hob);
  return Status;
}

EFI_STATUS EFIAPI FfsFindNextVolume(const EFI_PEI_SERVICES **PeiServices, UINTN Instance,
                                    EFI_PEI_FV_HANDLE *VolumeHandle) {
  return Serve(
      PeiServices, Service::FfsFindNextVolume, [&] { return "Instance=" + std::to_string(Instance); },
      [&](Foundation::Impl &F) {
        if (VolumeHandle == nullptr) return EFI_INVALID_PARAMETER;
        // There is just one volume, so a caller that enumerates gets EFI_NOT_FOUND at instance 1
        // and stops.
        if (Instance != 0) return EFI_NOT_FOUND;
        // The boot volume's physical address; the module takes the handle as one.
        *VolumeHandle = reinterpret_cast<EFI_PEI_FV_HANDLE>(static_cast<std::uintptr_t>(F.Config.BootFv));
        return EFI_SUCCESS;
      });
}

EFI_STATUS EFIAPI FfsFindNextFile(const EFI_PEI_SERVICES **PeiServices, UINT8, EFI_PEI_FV_HANDLE,
                                  EFI_PEI_FILE_HANDLE *) {
  return Unsupported(PeiServices, Service::FfsFindNextFile);
}

EFI_STATUS EFIAPI FfsFindSectionData(const EFI_PEI_SERVICES **PeiServices, UINT8, EFI_PEI_FILE_HANDLE, VOID **) {
  return Unsupported(PeiServices, Service::FfsFindSectionData);
}

EFI_STATUS EFIAPI InstallPeiMemory(const EFI_PEI_SERVICES **PeiServices, EFI_PHYSICAL_ADDRESS, UINT64) {
  return Unsupported(PeiServices, Service::InstallPeiMemory);
}

EFI_STATUS EFIAPI AllocatePages(const EFI_PEI_SERVICES **PeiServices, UINT32, UINTN, EFI_PHYSICAL_ADDRESS *) {
  return Unsupported(PeiServices, Service::AllocatePages);
}

// Carves pool as a memory-pool HOB in the list and hands out the address just behind its header.
// The bytes start out as Config.HobFill, not zero. Size 0 succeeds too, with a HOB that is all
// header and a buffer of no usable bytes.
EFI_STATUS EFIAPI AllocatePool(const EFI_PEI_SERVICES **PeiServices, UINTN Size, VOID **Buffer) {
  bool Served = false;
  EFI_STATUS Status = Serve(
      PeiServices, Service::AllocatePool, [&] { return "Size=" + std::to_string(Size); },
      [&](Foundation::Impl &F) {
        Served = true;
        if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
        // Must come before the length is computed: it keeps the sum from overflowing and the
        // result within 16 bits. The largest size, 65520, gives 8 + 65520 + 7 = 65535, rounded
        // down to 65528.
        if (Size > kMaxPoolAllocation) return EFI_OUT_OF_RESOURCES;
        // Rounded so that the HOBs after it stay 8-byte aligned.
        std::size_t Length = (sizeof(EFI_HOB_MEMORY_POOL) + Size + 7) & ~std::size_t{7};
        EFI_HOB_GENERIC_HEADER *Hob = F.AppendHob(EFI_HOB_TYPE_MEMORY_POOL, static_cast<std::uint16_t>(Length));
        if (Hob == nullptr) return EFI_OUT_OF_RESOURCES;
        // The two counters differ by header and padding: a request for 13 bytes adds 13 here and
        // 24 to PoolHobBytes.
        F.PoolBytes += Size;
        F.PoolHobBytes += Length;
        *Buffer = reinterpret_cast<std::uint8_t *>(Hob) + sizeof(EFI_HOB_MEMORY_POOL);
        return EFI_SUCCESS;
      });
  HandOutNothing(Status, Served, Buffer);
  return Status;
}

// The service returns no status, so an injected fault, whatever its status, shows only in the log
// and in a destination left unchanged. Without an active Foundation the copy is still made,
// unlogged.
VOID EFIAPI CopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  if (gActive != nullptr) {
    std::string Args = gActive->LogsArguments() ? "Length=" + std::to_string(Length) : std::string();
    EFI_STATUS Status;
    if (gActive->Faulted(Service::CopyMem, Status)) {
      gActive->Log(Service::CopyMem, std::move(Args), Status);
      return;
    }
    gActive->Log(Service::CopyMem, std::move(Args), EFI_SUCCESS);
  }
  // memmove rather than memcpy, because source and destination may overlap.
  std::memmove(Destination, Source, Length);
}

VOID EFIAPI SetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  if (gActive != nullptr) {
    std::string Args =
        gActive->LogsArguments() ? "Size=" + std::to_string(Size) + " Value=" + HexText(Value, 2) : std::string();
    EFI_STATUS Status;
    if (gActive->Faulted(Service::SetMem, Status)) {
      gActive->Log(Service::SetMem, Args, Status);
      return;
    }
    gActive->Log(Service::SetMem, Args, EFI_SUCCESS);
  }
  // The service takes size before value and memset takes value before size, so the two are swapped
  // here.
  std::memset(Buffer, Value, Size);
}

EFI_STATUS EFIAPI ReportStatusCode(const EFI_PEI_SERVICES **PeiServices, UINT32, UINT32, UINT32, const EFI_GUID *,
                                   const VOID *) {
  return Unsupported(PeiServices, Service::ReportStatusCode);
}

// Returns to the caller, so code after a reset request keeps running on the host.
EFI_STATUS EFIAPI ResetSystem(const EFI_PEI_SERVICES **PeiServices) {
  return Unsupported(PeiServices, Service::ResetSystem);
}

EFI_STATUS EFIAPI FfsFindFileByName(const EFI_GUID *, EFI_PEI_FV_HANDLE, EFI_PEI_FILE_HANDLE *) {
  return UnsupportedOnActive(Service::FfsFindFileByName);
}

EFI_STATUS EFIAPI FfsGetFileInfo(EFI_PEI_FILE_HANDLE, VOID *) { return UnsupportedOnActive(Service::FfsGetFileInfo); }

EFI_STATUS EFIAPI FfsGetVolumeInfo(EFI_PEI_FV_HANDLE, VOID *) { return UnsupportedOnActive(Service::FfsGetVolumeInfo); }

EFI_STATUS EFIAPI RegisterForShadow(EFI_PEI_FILE_HANDLE) { return UnsupportedOnActive(Service::RegisterForShadow); }

EFI_STATUS EFIAPI FindSectionData3(const EFI_PEI_SERVICES **PeiServices, UINT8, UINTN, EFI_PEI_FILE_HANDLE, VOID **,
                                   UINT32 *) {
  return Unsupported(PeiServices, Service::FindSectionData3);
}

EFI_STATUS EFIAPI FfsGetFileInfo2(EFI_PEI_FILE_HANDLE, VOID *) { return UnsupportedOnActive(Service::FfsGetFileInfo2); }

// Having no status to return, it drops the one it gets; the call still shows in the count and the
// log.
VOID EFIAPI ResetSystem2(UINT32, EFI_STATUS, UINTN, VOID *) { UnsupportedOnActive(Service::ResetSystem2); }

EFI_STATUS EFIAPI FreePages(const EFI_PEI_SERVICES **PeiServices, EFI_PHYSICAL_ADDRESS, UINTN) {
  return Unsupported(PeiServices, Service::FreePages);
}

}  // namespace

namespace {
// EFIAPI for the same reason as ServeLogged.
[[gnu::noinline]] Foundation::Impl &EFIAPI LiveFoundationOf(const EFI_PEI_SERVICES **PeiServices) {
  for (Foundation::Impl *F : gLive) {
    // Compares the address of the pointer slot inside the Foundation, not the table's address. A
    // caller's own copy of the table pointer, at another address, does not match.
    if (PeiServices == &F->Block.TablePointer) return *F;
  }
  std::fprintf(stderr, "PEI service called with PeiServices %p, which is no Foundation's services pointer\n",
               static_cast<const void *>(PeiServices));
  std::abort();
}
}  // namespace

Foundation::Impl &ImplOf(const EFI_PEI_SERVICES **PeiServices) {
  // Matched against the live Foundations rather than read through: a stray
  // pointer must be reported, not followed. The active one is nearly always it.
  if (gActive != nullptr && PeiServices == &gActive->Block.TablePointer) return *gActive;
  return LiveFoundationOf(PeiServices);
}

// BootMode is set in the initialiser list because InitHeap writes it into the PHIT. InitHeap
// throws when the configured heap is too small for the PHIT and the end HOB.
Foundation::Impl::Impl(const FoundationConfig &Given) : Config(Given), BootMode(Given.BootMode) {
  InitHeap();

  EFI_PEI_SERVICES &T = Block.Table;
  T.Hdr.Signature = PEI_SERVICES_SIGNATURE;
  T.Hdr.Revision = kPeiServicesRevision;
  T.Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  T.InstallPpi = InstallPpi;
  T.ReInstallPpi = ReInstallPpi;
  T.LocatePpi = LocatePpi;
  T.NotifyPpi = NotifyPpi;
  T.GetBootMode = GetBootMode;
  T.SetBootMode = SetBootMode;
  T.GetHobList = GetHobList;
  T.CreateHob = CreateHob;
  T.FfsFindNextVolume = FfsFindNextVolume;
  T.FfsFindNextFile = FfsFindNextFile;
  T.FfsFindSectionData = FfsFindSectionData;
  T.InstallPeiMemory = InstallPeiMemory;
  T.AllocatePages = AllocatePages;
  T.AllocatePool = AllocatePool;
  T.CopyMem = CopyMem;
  T.SetMem = SetMem;
  T.ReportStatusCode = ReportStatusCode;
  T.ResetSystem = ResetSystem;
  T.CpuIo = nullptr;  // PPIs that CPU and PCI PEIMs install; none here
  T.PciCfg = nullptr;
  T.FfsFindFileByName = FfsFindFileByName;
  T.FfsGetFileInfo = FfsGetFileInfo;
  T.FfsGetVolumeInfo = FfsGetVolumeInfo;
  T.RegisterForShadow = RegisterForShadow;
  T.FindSectionData3 = FindSectionData3;
  T.FfsGetFileInfo2 = FfsGetFileInfo2;
  T.ResetSystem2 = ResetSystem2;
  T.FreePages = FreePages;
  // Has to follow every slot assignment, since the sum covers the whole table. The CRC32 field is
  // itself still zero from Block's initialisation while the sum is taken, as the header format
  // requires.
  T.Hdr.CRC32 = Crc32(&T, T.Hdr.HeaderSize);

  Block.TablePointer = &Block.Table;
  const EFI_PEI_SERVICES **Services = &Block.TablePointer;
  // What is stored is the address of TablePointer inside this object, so an Impl must stay where
  // it was built for as long as a module may use it.
  std::memcpy(DescriptorTable, &Services, sizeof(Services));  // the slot just below the IDT base
}

// Leaves Status untouched when nothing matches. InjectFault keeps one entry per service and call
// number, so the first match is the only one. Entries stay after firing, until Reset clears them.
bool EFIAPI Foundation::Impl::FaultArmed(Service Which, unsigned Nth, EFI_STATUS &Status) const {
  for (const ArmedFault &F : Faults) {
    if (F.Which == Which && F.Nth == Nth) {
      Status = F.Status;
      return true;
    }
  }
  return false;
}

EFI_STATUS Foundation::Impl::Log(Service Which, std::string Args, EFI_STATUS Status) {
  if (Config.LogCalls) Calls.push_back(CallRecord{Which, std::move(Args), Status});
  return Status;
}

// If Impl's constructor throws, nothing has been added to gLive.
Foundation::Foundation(FoundationConfig Config) : Self(new Impl(Config)) { gLive.push_back(Self); }

Foundation::~Foundation() {
  if (gActive == Self) {
    gActive = nullptr;
    // The IDT base points into the Impl about to be deleted, so it is withdrawn first.
    HostSetIdtBase(nullptr);
  }
  // Taken off the list before the delete, so that ImplOf does not look at a freed Impl.
  std::erase(gLive, Self);
  delete Self;
}

void Foundation::Activate() {
  gActive = Self;
  HostSetIdtBase(Self->IdtBase());
}

const EFI_PEI_SERVICES **Foundation::Services() { return &Self->Block.TablePointer; }

void Foundation::Reset(FoundationConfig Config) {
  Impl &F = *Self;
  // Config and BootMode have to be in place before InitHeap below, which takes the heap size, fill
  // byte and PHIT boot mode from them.
  F.Config = Config;
  F.BootMode = Config.BootMode;
  F.Ppis.clear();
  F.Calls.clear();
  // With the counts back at zero, faults armed after a Reset count their calls from that Reset.
  std::fill(std::begin(F.Counts), std::end(F.Counts), 0u);
  F.Faults.clear();
  F.PoolBytes = F.PoolHobBytes = F.HobBytes = 0;
  // HOB and pool pointers from the last run are stale after this, even when the heap stays at the
  // same address. A heap size that is too small throws here, after the other state has been
  // cleared.
  F.InitHeap();
}

void Foundation::InjectFault(Service Which, unsigned Nth, EFI_STATUS Status) {
  // Faulted increments before it compares, so the first call is number 1 and a fault on call 0
  // could not fire. Arming a number the count has already passed is accepted but has no effect.
  if (Nth == 0) {
    throw std::invalid_argument(std::string("fault on call 0 of ") + ServiceName(Which) + ": calls count from 1");
  }
  for (Impl::ArmedFault &F : Self->Faults) {
    if (F.Which == Which && F.Nth == Nth) {
      F.Status = Status;  // the last one armed holds, as a map's assignment would
      return;
    }
  }
  Self->Faults.push_back({Which, Nth, Status});
}

// A reference to the live log: later service calls append to it and can move its elements, and
// Reset empties it.
const std::vector<CallRecord> &Foundation::Calls() const { return Self->Calls; }
// Calls answered by an injected fault are included.
unsigned Foundation::CallCount(Service Which) const { return Self->Counts[static_cast<std::size_t>(Which)]; }
// The Foundation's own value, not the PHIT's, so a module that overwrites the PHIT does not change
// it.
EFI_BOOT_MODE Foundation::BootMode() const { return Self->BootMode; }

}  // namespace portolan::host
