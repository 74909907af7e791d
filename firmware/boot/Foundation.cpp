// SPDX-License-Identifier: Apache-2.0
// The stub's PEI Foundation: a HOB list with pool carved from it, a PPI
// database and the boot mode, behind a services table in the PI layout. It
// follows the host Foundation's conventions (fill byte of new HOBs, HobLength
// kept as asked, pool HOBs of 8 + Size rounded up to 8) so the two HOB lists
// compare byte for byte.
#include "PiNames.h"
#include "firmware/boot/Boot.h"
#include "support/Memory.h"

namespace {

#pragma pack(push, 1)
// Keeps the mutable state in one static structure, gFoundation. FoundationInit fills it with the
// services table, a heap that starts with the handoff HOB, and an interrupt table whose front slot
// leads back to the services pointer. Calls then come in through the services table, work on the
// HOB list or the PPI array, and pass through Logged, which records them while logging is on.
// CreateHob and AllocatePool both grow the list through AppendHob, which keeps the handoff HOB's
// end and free-memory fields current. The accessors at the end read the same structure, so
// FoundationInit has to run first.
struct IDT_GATE {
  UINT16 OffsetLow;
  UINT16 Selector;
  UINT8 Reserved;
  UINT8 TypeAttributes;
  UINT16 OffsetHigh;
};
// The operand of lidt. Without packing, two bytes of padding would follow Limit and the processor
// would load a wrong base.
struct IDT_REGISTER {
  UINT16 Limit;
  UINT32 Base;
};
#pragma pack(pop)
static_assert(sizeof(IDT_GATE) == 8, "IA-32 interrupt gate");

constexpr UINT32 kVectors = 32;
constexpr UINT16 kCodeSelector = 0x08;
constexpr UINT8 kInterruptGate = 0x8E;  // present, ring 0, 32-bit interrupt gate
// The largest multiple of 8 that fits the 16-bit HobLength.
constexpr UINT32 kPoolHobLimit = 0xFFF8;

// PI's convention for IA-32: the EFI_PEI_SERVICES ** sits in the 4 bytes just
// below the IDT's base, so the table is laid out with that slot in front.
struct alignas(16) DESCRIPTOR_TABLE {
  UINT8 Padding[12];
  CONST EFI_PEI_SERVICES **ServicesSlot;
  IDT_GATE Gates[kVectors];
};
// Holds only with 4-byte pointers; 8-byte ones would push Gates to offset 24 and stop the build
// here.
static_assert(OFFSET_OF(DESCRIPTOR_TABLE, Gates) == 16, "IDT base 16-byte aligned, slot just below");

struct FOUNDATION {
  EFI_PEI_SERVICES Table;  // in RAM, as PI has it: its header carries a CRC32 of the table
  UINT8 *HeapEnd;
  EFI_HOB_HANDOFF_INFO_TABLE *Phit;
  // The list's terminator, and the place where AppendHob writes the next HOB.
  EFI_HOB_GENERIC_HEADER *EndHob;
  // Modules receive the address of this field, not its value, so it must stay in place while they
  // run.
  CONST EFI_PEI_SERVICES *Services;
  UINT32 BootFv;
  UINT32 PpiCount;
  // In order of installation. Entries are replaced but never removed, so those before PpiCount are
  // all in use.
  BOOT_PPI Ppis[BOOT_MAX_PPIS];
  BOOLEAN Logging;
  BOOLEAN CallsTruncated;
  UINT32 CallCount;
  BOOT_CALL Calls[BOOT_MAX_CALLS];
  DESCRIPTOR_TABLE Idt;
};

// FoundationInit does not set PpiCount, CallCount or CallsTruncated; it relies on static storage
// starting out zeroed.
FOUNDATION gFoundation;

extern "C" UINT8 BootExceptionStubs[];

// Hands Status back unchanged, so a service can record and return in one statement. A full log
// keeps its earliest calls and only notes that later ones were dropped.
EFI_STATUS Logged(BOOT_SERVICE Service, EFI_STATUS Status, UINTN Size = 0) {
  if (gFoundation.Logging) {
    if (gFoundation.CallCount < BOOT_MAX_CALLS) {
      gFoundation.Calls[gFoundation.CallCount].Service = Service;
      gFoundation.Calls[gFoundation.CallCount].Status = (UINT32)Status;
      gFoundation.Calls[gFoundation.CallCount].Size = (UINT32)Size;
      ++gFoundation.CallCount;
    } else {
      gFoundation.CallsTruncated = TRUE;
    }
  }
  return Status;
}

// Must run after every move of EndHob. Free memory starts 8 bytes past the end HOB's start, behind
// its header; the top stays at HeapEnd, because pool comes out of the HOB list too.
VOID UpdatePhit(VOID) {
  EFI_HOB_HANDOFF_INFO_TABLE *Phit = gFoundation.Phit;
  Phit->EfiEndOfHobList = (UINTN)gFoundation.EndHob;
  Phit->EfiFreeMemoryBottom = (UINTN)gFoundation.EndHob + sizeof(EFI_HOB_GENERIC_HEADER);
  Phit->EfiFreeMemoryTop = (UINTN)gFoundation.HeapEnd;
}

VOID WriteEndHob(EFI_HOB_GENERIC_HEADER *End) {
  End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  End->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  End->Reserved = 0;
}

// A new HOB where the end HOB was, the end HOB moved behind it.
EFI_STATUS AppendHob(UINT16 Type, UINT32 Length, VOID **Hob) {
  // Length counts the 8-byte header, so 7 is refused, 8 gives a bare header, and 0xFFFF is the
  // most HobLength can hold.
  if (Length < sizeof(EFI_HOB_GENERIC_HEADER) || Length > 0xFFFF) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 *At = (UINT8 *)gFoundation.EndHob;
  // The old end HOB's bytes are reused, so room is measured from its start and must hold the new
  // HOB plus a new end HOB. With 40 bytes left, a Length of 32 fits and 33 does not.
  if ((UINTN)(gFoundation.HeapEnd - At) < Length + sizeof(EFI_HOB_GENERIC_HEADER)) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_HOB_GENERIC_HEADER *Header = (EFI_HOB_GENERIC_HEADER *)At;
  Header->HobType = Type;
  Header->HobLength = (UINT16)Length;
  Header->Reserved = 0;
  for (UINT32 I = sizeof(EFI_HOB_GENERIC_HEADER); I < Length; ++I) {
    At[I] = BOOT_HOB_FILL;
  }
  gFoundation.EndHob = (EFI_HOB_GENERIC_HEADER *)(At + Length);
  WriteEndHob(gFoundation.EndHob);
  UpdatePhit();
  *Hob = At;
  return EFI_SUCCESS;
}

BOOLEAN SameGuid(CONST EFI_GUID *A, CONST EFI_GUID *B) {
  CONST UINT8 *X = (CONST UINT8 *)A;
  CONST UINT8 *Y = (CONST UINT8 *)B;
  for (UINT32 I = 0; I < sizeof(EFI_GUID); ++I) {
    if (X[I] != Y[I]) {
      return FALSE;
    }
  }
  return TRUE;
}

// ---- Services ---------------------------------------------------------------

EFI_STATUS EFIAPI InstallPpi(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  if (PpiList == nullptr) {
    return Logged(ServiceInstallPpi, EFI_INVALID_PARAMETER);
  }
  // Check the whole list before recording any of it, as PI asks.
  UINT32 Count = 0;
  for (;;) {
    // Tested before the next descriptor is read, so an unterminated list is not followed past the
    // limit. A list whose last allowed descriptor carries the terminate flag still passes.
    if (Count == BOOT_MAX_PPI_LIST) {
      return Logged(ServiceInstallPpi, EFI_INVALID_PARAMETER);
    }
    CONST EFI_PEI_PPI_DESCRIPTOR *D = &PpiList[Count++];
    if ((D->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || D->Guid == nullptr) {
      return Logged(ServiceInstallPpi, EFI_INVALID_PARAMETER);
    }
    if ((D->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      break;
    }
  }
  // Count includes the terminating descriptor. Testing the whole list here means it is installed
  // entirely or not at all.
  if (gFoundation.PpiCount + Count > BOOT_MAX_PPIS) {
    return Logged(ServiceInstallPpi, EFI_OUT_OF_RESOURCES);
  }
  for (UINT32 I = 0; I < Count; ++I) {
    BOOT_PPI *Entry = &gFoundation.Ppis[gFoundation.PpiCount++];
    // The caller's address is kept as the entry's identity for ReInstallPpi and LocatePpi. Flags,
    // GUID and interface pointer are copied, so reading those does not need the descriptor to live
    // on.
    Entry->Descriptor = &PpiList[I];
    Entry->Flags = (UINT32)PpiList[I].Flags;
    Entry->Guid = *PpiList[I].Guid;
    Entry->Ppi = PpiList[I].Ppi;
  }
  return Logged(ServiceInstallPpi, EFI_SUCCESS);
}

// Replaces the installed descriptor OldPpi (found by its address) with NewPpi.
EFI_STATUS EFIAPI ReInstallPpi(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                               CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi) {
  if (OldPpi == nullptr || NewPpi == nullptr || NewPpi->Guid == nullptr ||
      (NewPpi->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0) {
    return Logged(ServiceReInstallPpi, EFI_INVALID_PARAMETER);
  }
  for (UINT32 I = 0; I < gFoundation.PpiCount; ++I) {
    BOOT_PPI *Entry = &gFoundation.Ppis[I];
    if (Entry->Descriptor == OldPpi) {
      // The entry is overwritten in its slot, so a replacement with the same GUID keeps its
      // instance number.
      Entry->Descriptor = NewPpi;
      Entry->Flags = (UINT32)NewPpi->Flags;
      Entry->Guid = *NewPpi->Guid;
      Entry->Ppi = NewPpi->Ppi;
      return Logged(ServiceReInstallPpi, EFI_SUCCESS);
    }
  }
  return Logged(ServiceReInstallPpi, EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI LocatePpi(CONST EFI_PEI_SERVICES **, CONST EFI_GUID *Guid, UINTN Instance,
                            EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi) {
  if (Guid == nullptr) {
    return Logged(ServiceLocatePpi, EFI_INVALID_PARAMETER);
  }
  UINTN Seen = 0;
  for (UINT32 I = 0; I < gFoundation.PpiCount; ++I) {
    CONST BOOT_PPI *Entry = &gFoundation.Ppis[I];
    // Seen advances only on a GUID match, because the || stops early otherwise. For Instance 1
    // over entries A, B, A, looking for A: the first A compares 0 and is passed over, B leaves
    // Seen at 1, and the second A is returned.
    if (!SameGuid(&Entry->Guid, Guid) || Seen++ != Instance) {
      continue;
    }
    // Both outputs are optional, so a caller may pass null for each just to test for presence.
    // They are left untouched when nothing is found.
    if (PpiDescriptor != nullptr) {
      *PpiDescriptor = (EFI_PEI_PPI_DESCRIPTOR *)Entry->Descriptor;
    }
    if (Ppi != nullptr) {
      *Ppi = Entry->Ppi;
    }
    return Logged(ServiceLocatePpi, EFI_SUCCESS);
  }
  return Logged(ServiceLocatePpi, EFI_NOT_FOUND);
}

// Like the other unsupported services, it looks at no argument: the call is logged and refused,
// and the table still has a function to call.
EFI_STATUS EFIAPI NotifyPpi(CONST EFI_PEI_SERVICES **, CONST VOID *) {
  return Logged(ServiceNotifyPpi, EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI GetBootMode(CONST EFI_PEI_SERVICES **, EFI_BOOT_MODE *BootMode) {
  if (BootMode == nullptr) {
    return Logged(ServiceGetBootMode, EFI_INVALID_PARAMETER);
  }
  *BootMode = gFoundation.Phit->BootMode;
  return Logged(ServiceGetBootMode, EFI_SUCCESS);
}

EFI_STATUS EFIAPI SetBootMode(CONST EFI_PEI_SERVICES **, EFI_BOOT_MODE BootMode) {
  // The handoff HOB is the only place the mode is kept, so GetBootMode and readers of the HOB list
  // see the change at once. The value is not checked.
  gFoundation.Phit->BootMode = BootMode;
  return Logged(ServiceSetBootMode, EFI_SUCCESS);
}

EFI_STATUS EFIAPI GetHobList(CONST EFI_PEI_SERVICES **, VOID **HobList) {
  if (HobList == nullptr) {
    return Logged(ServiceGetHobList, EFI_INVALID_PARAMETER);
  }
  *HobList = gFoundation.Phit;
  return Logged(ServiceGetHobList, EFI_SUCCESS);
}

EFI_STATUS EFIAPI CreateHob(CONST EFI_PEI_SERVICES **, UINT16 Type, UINT16 Length, VOID **Hob) {
  if (Hob == nullptr) {
    return Logged(ServiceCreateHob, EFI_INVALID_PARAMETER);
  }
  return Logged(ServiceCreateHob, AppendHob(Type, Length, Hob));
}

EFI_STATUS EFIAPI FfsFindNextVolume(CONST EFI_PEI_SERVICES **, UINTN Instance, EFI_PEI_FV_HANDLE *VolumeHandle) {
  if (VolumeHandle == nullptr) {
    return Logged(ServiceFfsFindNextVolume, EFI_INVALID_PARAMETER);
  }
  // The boot volume is the only one, so an enumeration ends at instance 1. The handle is simply
  // the volume's address.
  if (Instance != 0) {
    return Logged(ServiceFfsFindNextVolume, EFI_NOT_FOUND);
  }
  *VolumeHandle = (EFI_PEI_FV_HANDLE)(UINTN)gFoundation.BootFv;
  return Logged(ServiceFfsFindNextVolume, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FfsFindNextFile(CONST EFI_PEI_SERVICES **, UINT8, EFI_PEI_FV_HANDLE, EFI_PEI_FILE_HANDLE *) {
  return Logged(ServiceFfsFindNextFile, EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI FfsFindSectionData(CONST EFI_PEI_SERVICES **, UINT8, EFI_PEI_FILE_HANDLE, VOID **) {
  return Logged(ServiceFfsFindSectionData, EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI InstallPeiMemory(CONST EFI_PEI_SERVICES **, EFI_PHYSICAL_ADDRESS, UINT64) {
  return Logged(ServiceInstallPeiMemory, EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI AllocatePages(CONST EFI_PEI_SERVICES **, UINT32, UINTN, EFI_PHYSICAL_ADDRESS *) {
  return Logged(ServiceAllocatePages, EFI_UNSUPPORTED);
}

// Pre-memory pool: a memory-pool HOB per allocation, the buffer right behind
// its header, the length rounded up to 8 so later HOBs stay aligned.
EFI_STATUS EFIAPI AllocatePool(CONST EFI_PEI_SERVICES **, UINTN Size, VOID **Buffer) {
  if (Buffer == nullptr) {
    return Logged(ServiceAllocatePool, EFI_INVALID_PARAMETER, Size);
  }
  // Tested before the sum below, which could wrap for a huge Size. The limit is 0xFFF0: that gives
  // a HOB of 0xFFF8 bytes, while 0xFFF1 would round up to 0x10000.
  if (Size > kPoolHobLimit - sizeof(EFI_HOB_MEMORY_POOL)) {
    return Logged(ServiceAllocatePool, EFI_OUT_OF_RESOURCES, Size);
  }
  // Size 13 gives 8 + 13 + 7 = 28, cut down to 24. Size 0 succeeds with a HOB of 8 bytes, the
  // header alone.
  UINT32 Length = (UINT32)((sizeof(EFI_HOB_MEMORY_POOL) + Size + 7) & ~(UINTN)7);
  VOID *Hob = nullptr;
  EFI_STATUS Status = AppendHob(EFI_HOB_TYPE_MEMORY_POOL, Length, &Hob);
  if (!EFI_ERROR(Status)) {
    *Buffer = (EFI_HOB_MEMORY_POOL *)Hob + 1;
  }
  return Logged(ServiceAllocatePool, Status, Size);
}

// The module's own IA-32 copy, so that the Foundation probe's overlapping
// copy, compared with the host Foundation's, tries its backward string move.
VOID EFIAPI CopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  Logged(ServiceCopyMem, EFI_SUCCESS);
  MemCopy(Destination, Source, Length);
}

VOID EFIAPI SetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  Logged(ServiceSetMem, EFI_SUCCESS);
  for (UINTN I = 0; I < Size; ++I) {
    ((UINT8 *)Buffer)[I] = Value;
  }
}

EFI_STATUS EFIAPI ReportStatusCode(CONST EFI_PEI_SERVICES **, UINT32, UINT32, UINT32, CONST EFI_GUID *, CONST VOID *) {
  return Logged(ServiceReportStatusCode, EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI ResetSystem(CONST EFI_PEI_SERVICES **) { return Logged(ServiceResetSystem, EFI_UNSUPPORTED); }

EFI_STATUS EFIAPI FfsFindFileByName(CONST EFI_GUID *, EFI_PEI_FV_HANDLE, EFI_PEI_FILE_HANDLE *) {
  return Logged(ServiceFfsFindFileByName, EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI FfsGetFileInfo(EFI_PEI_FILE_HANDLE, VOID *) { return Logged(ServiceFfsGetFileInfo, EFI_UNSUPPORTED); }

EFI_STATUS EFIAPI FfsGetVolumeInfo(EFI_PEI_FV_HANDLE, VOID *) {
  return Logged(ServiceFfsGetVolumeInfo, EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI RegisterForShadow(EFI_PEI_FILE_HANDLE) { return Logged(ServiceRegisterForShadow, EFI_UNSUPPORTED); }

EFI_STATUS EFIAPI FindSectionData3(CONST EFI_PEI_SERVICES **, UINT8, UINTN, EFI_PEI_FILE_HANDLE, VOID **, UINT32 *) {
  return Logged(ServiceFindSectionData3, EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI FfsGetFileInfo2(EFI_PEI_FILE_HANDLE, VOID *) {
  return Logged(ServiceFfsGetFileInfo2, EFI_UNSUPPORTED);
}

VOID EFIAPI ResetSystem2(UINT32, EFI_STATUS, UINTN, VOID *) { Logged(ServiceResetSystem2, EFI_UNSUPPORTED); }

EFI_STATUS EFIAPI FreePages(CONST EFI_PEI_SERVICES **, EFI_PHYSICAL_ADDRESS, UINTN) {
  return Logged(ServiceFreePages, EFI_UNSUPPORTED);
}

// The table as it is copied into RAM; FoundationInit adds the CRC32.
constexpr EFI_PEI_SERVICES kServices = {
    {PEI_SERVICES_SIGNATURE, (1U << 16) | 70, sizeof(EFI_PEI_SERVICES), 0, 0},
    InstallPpi,
    ReInstallPpi,
    LocatePpi,
    NotifyPpi,
    GetBootMode,
    SetBootMode,
    GetHobList,
    CreateHob,
    FfsFindNextVolume,
    FfsFindNextFile,
    FfsFindSectionData,
    InstallPeiMemory,
    AllocatePages,
    AllocatePool,
    CopyMem,
    SetMem,
    ReportStatusCode,
    ResetSystem,
    nullptr,  // CpuIo
    nullptr,  // PciCfg
    FfsFindFileByName,
    FfsGetFileInfo,
    FfsGetVolumeInfo,
    RegisterForShadow,
    FindSectionData3,
    FfsGetFileInfo2,
    ResetSystem2,
    FreePages,
};

// BootServiceName uses the service number as an index into the names. This checks their count, not
// their order.
static_assert(gPeiServiceNameCount == ServiceCount, "a name for every service");

// CRC-32 (IEEE 802.3, reflected), as UEFI table headers carry it.
UINT32 Crc32(CONST VOID *Data, UINT32 Length) {
  CONST UINT8 *P = (CONST UINT8 *)Data;
  UINT32 Crc = 0xFFFFFFFFU;
  for (UINT32 I = 0; I < Length; ++I) {
    Crc ^= P[I];
    for (UINT32 Bit = 0; Bit < 8; ++Bit) {
      // The subtraction gives all ones when the low bit is set and zero otherwise, so the
      // polynomial is applied without a branch.
      Crc = (Crc >> 1) ^ (0xEDB88320U & (0U - (Crc & 1U)));
    }
  }
  return ~Crc;
}

}  // namespace

CONST CHAR8 *BootServiceName(UINT32 Service) { return Service < ServiceCount ? gPeiServiceNames[Service] : "?"; }

VOID FoundationInit(UINT32 BootFv, EFI_BOOT_MODE BootMode) {
  FOUNDATION *F = &gFoundation;
  F->BootFv = BootFv;
  F->Table = kServices;
  // The sum is taken while the copied CRC32 field is still 0, as UEFI defines it; a checker has to
  // treat those four bytes as zero.
  F->Table.Hdr.CRC32 = Crc32(&F->Table, F->Table.Hdr.HeaderSize);
  F->Services = &F->Table;
  F->Logging = TRUE;

  UINT8 *Heap = (UINT8 *)(UINTN)BOOT_HEAP_BASE;
  F->HeapEnd = Heap + BOOT_HEAP_SIZE;
  for (UINT8 *B = Heap; B < F->HeapEnd; ++B) {
    *B = BOOT_HOB_FILL;  // as the host Foundation leaves its free heap
  }
  F->Phit = (EFI_HOB_HANDOFF_INFO_TABLE *)Heap;
  F->Phit->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  F->Phit->Header.HobLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  F->Phit->Header.Reserved = 0;
  F->Phit->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  F->Phit->BootMode = BootMode;
  F->Phit->EfiMemoryTop = (UINTN)F->HeapEnd;
  F->Phit->EfiMemoryBottom = (UINTN)Heap;
  // The end HOB goes right behind the handoff HOB, and UpdatePhit needs EndHob, HeapEnd and Phit
  // all set.
  F->EndHob = (EFI_HOB_GENERIC_HEADER *)(F->Phit + 1);
  WriteEndHob(F->EndHob);
  UpdatePhit();

  for (UINT32 V = 0; V < kVectors; ++V) {
    // The entry stubs are spaced 16 bytes apart, so vector 14 starts at byte 224. Changing their
    // size means changing this factor.
    UINT32 Handler = (UINT32)(UINTN)(BootExceptionStubs + 16 * V);
    IDT_GATE *Gate = &F->Idt.Gates[V];
    Gate->OffsetLow = (UINT16)Handler;
    Gate->Selector = kCodeSelector;
    Gate->Reserved = 0;
    Gate->TypeAttributes = kInterruptGate;
    Gate->OffsetHigh = (UINT16)(Handler >> 16);
  }
  F->Idt.ServicesSlot = &F->Services;
  // The limit is the last valid offset, 32 * 8 - 1 = 255.
  IDT_REGISTER Idtr = {(UINT16)(sizeof(F->Idt.Gates) - 1), (UINT32)(UINTN)F->Idt.Gates};
  // The processor copies the limit and base, so Idtr may be a local, but the gates are read at
  // each exception and must stay in static memory.
  __asm__ __volatile__("lidt %0" : : "m"(Idtr));
}

CONST EFI_PEI_SERVICES **FoundationServices(VOID) { return &gFoundation.Services; }
EFI_HOB_HANDOFF_INFO_TABLE *FoundationHobList(VOID) { return gFoundation.Phit; }
EFI_BOOT_MODE FoundationBootMode(VOID) { return gFoundation.Phit->BootMode; }
UINT32 FoundationPpiCount(VOID) { return gFoundation.PpiCount; }
// Index is not checked; it must be below FoundationPpiCount().
CONST BOOT_PPI *FoundationPpi(UINT32 Index) { return &gFoundation.Ppis[Index]; }
UINT32 FoundationCallCount(VOID) { return gFoundation.CallCount; }
CONST BOOT_CALL *FoundationCall(UINT32 Index) { return &gFoundation.Calls[Index]; }
BOOLEAN FoundationCallsTruncated(VOID) { return gFoundation.CallsTruncated; }
// Switching logging off keeps the calls already recorded, and the services go on working.
VOID FoundationLogCalls(BOOLEAN On) { gFoundation.Logging = On; }
