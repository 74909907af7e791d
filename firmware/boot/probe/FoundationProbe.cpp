// SPDX-License-Identifier: Apache-2.0
// A PEIM that tries out the PEI Foundation it runs under and writes what it
// saw into a GUID-extension HOB: the same source runs as an IA-32 PE32 under
// the boot stub and natively under the host Foundation, so the two
// Foundations' conventions (HOB layout and fill, pool HOB sizes, PPI list
// rules, statuses of every service) compare byte for byte. Nothing it records
// depends on the width of a pointer.
#include "firmware/boot/probe/FoundationProbe.h"
#include "PiPeiServices.h"
#include "platform/Platform.h"

inline constexpr EFI_GUID gFoundationProbePpiGuid = {
    0x8b5abe59, 0xbecf, 0x49ca, {0x90, 0xd0, 0x87, 0x87, 0x2d, 0xa8, 0x8a, 0x36}};

namespace {

// One record of results: statuses in their IA-32 form, so 64-bit hosts agree.
struct RESULTS {
  UINT32 *Slot;
  UINT32 Count;
  VOID Add(UINT32 Value) {
    if (Count < FOUNDATION_PROBE_RESULTS) {
      Slot[Count++] = Value;
    }
  }
  VOID Status(EFI_STATUS Status) { Add((UINT32)Status | (EFI_ERROR(Status) ? 0x80000000U : 0)); }
  VOID Flag(BOOLEAN Value) { Add(Value ? 1 : 0); }
};

CONST UINT8 kFirstPpi = 1;
CONST UINT8 kSecondPpi = 2;
CONST UINT8 kReplacementPpi = 3;

// EFLAGS.DF, which every PEI call must return clear; a host service does not
// touch it (0).
BOOLEAN DirectionFlagSet() {
#if defined(__i386__)
  UINT32 Flags;
  __asm__ __volatile__("pushfl\n\tpopl %0" : "=r"(Flags));
  return (Flags & 0x400U) != 0;
#else
  return FALSE;
#endif
}

UINT32 Crc32(CONST UINT8 *P, UINT32 Length, UINT32 SkipFrom, UINT32 SkipLength) {
  UINT32 Crc = 0xFFFFFFFFU;
  for (UINT32 I = 0; I < Length; ++I) {
    UINT8 Byte = (I >= SkipFrom && I < SkipFrom + SkipLength) ? 0 : P[I];
    Crc ^= Byte;
    for (UINT32 Bit = 0; Bit < 8; ++Bit) {
      Crc = (Crc >> 1) ^ (0xEDB88320U & (0U - (Crc & 1U)));
    }
  }
  return ~Crc;
}

VOID SetDescriptor(EFI_PEI_PPI_DESCRIPTOR *D, UINTN Flags, CONST EFI_GUID *Guid, CONST VOID *Ppi) {
  D->Flags = Flags;
  D->Guid = Guid;
  D->Ppi = (VOID *)Ppi;
}

VOID ProbeTable(RESULTS &R, CONST EFI_PEI_SERVICES **Ps) {
  CONST EFI_PEI_SERVICES *T = *Ps;
  R.Flag(PeiServicesPtr() == Ps);  // the pointer below the IDT is the one handed to the entry
  R.Flag(T->Hdr.Signature == PEI_SERVICES_SIGNATURE);
  R.Add(T->Hdr.Revision);
  R.Flag(T->Hdr.HeaderSize == sizeof(EFI_PEI_SERVICES));
  R.Flag(T->Hdr.CRC32 == Crc32((CONST UINT8 *)T, T->Hdr.HeaderSize, OFFSET_OF(EFI_TABLE_HEADER, CRC32), 4));
  R.Flag(T->CpuIo == nullptr && T->PciCfg == nullptr);
}

VOID ProbeHobs(RESULTS &R, CONST EFI_PEI_SERVICES **Ps) {
  VOID *List = nullptr;
  R.Status((*Ps)->GetHobList(Ps, &List));
  R.Status((*Ps)->GetHobList(Ps, nullptr));
  EFI_HOB_HANDOFF_INFO_TABLE *Phit = (EFI_HOB_HANDOFF_INFO_TABLE *)List;
  R.Add(Phit->Header.HobType);
  R.Add(Phit->Header.HobLength);
  R.Add(Phit->Version);
  R.Add((UINT32)(Phit->EfiMemoryTop - Phit->EfiMemoryBottom));
  R.Flag(Phit->EfiMemoryBottom == (UINTN)Phit);
  R.Flag(Phit->EfiFreeMemoryTop == Phit->EfiMemoryTop);

  UINT64 EndBefore = Phit->EfiEndOfHobList;
  VOID *Hob = nullptr;
  R.Status((*Ps)->CreateHob(Ps, EFI_HOB_TYPE_GUID_EXTENSION, 36, &Hob));
  EFI_HOB_GENERIC_HEADER *Header = (EFI_HOB_GENERIC_HEADER *)Hob;
  R.Flag((UINTN)Hob == EndBefore);  // the new HOB goes where the end HOB was
  R.Add(Header->HobType);
  R.Add(Header->HobLength);
  R.Add(Header->Reserved);
  UINT8 *Bytes = (UINT8 *)Hob;
  BOOLEAN Uniform = TRUE;
  for (UINT32 I = sizeof(EFI_HOB_GENERIC_HEADER); I < 36; ++I) {
    Uniform = Uniform && Bytes[I] == Bytes[sizeof(EFI_HOB_GENERIC_HEADER)];
  }
  R.Add(Bytes[sizeof(EFI_HOB_GENERIC_HEADER)]);
  R.Flag(Uniform);
  EFI_HOB_GENERIC_HEADER *End = (EFI_HOB_GENERIC_HEADER *)(UINTN)Phit->EfiEndOfHobList;
  R.Add((UINT32)(Phit->EfiEndOfHobList - EndBefore));
  R.Add(End->HobType);
  R.Add(End->HobLength);
  R.Add((UINT32)(Phit->EfiFreeMemoryBottom - Phit->EfiEndOfHobList));
  // Name the probe HOB so it stands out in the list.
  EFI_HOB_GUID_TYPE *Named = (EFI_HOB_GUID_TYPE *)Hob;
  Named->Name = gFoundationProbePpiGuid;

  R.Status((*Ps)->CreateHob(Ps, EFI_HOB_TYPE_GUID_EXTENSION, 7, &Hob));
  R.Status((*Ps)->CreateHob(Ps, EFI_HOB_TYPE_GUID_EXTENSION, 8, nullptr));
  R.Status((*Ps)->CreateHob(Ps, 0x8001, 8, &Hob));
  R.Add(((EFI_HOB_GENERIC_HEADER *)Hob)->HobType);
}

VOID ProbePool(RESULTS &R, CONST EFI_PEI_SERVICES **Ps) {
  static constexpr UINT32 kSizes[] = {0, 1, 8, 13, 0xFFF0, 0xFFF1};
  for (UINT32 Size : kSizes) {
    VOID *Buffer = nullptr;
    EFI_STATUS Status = (*Ps)->AllocatePool(Ps, Size, &Buffer);
    R.Status(Status);
    if (!EFI_ERROR(Status)) {
      EFI_HOB_GENERIC_HEADER *Header = (EFI_HOB_GENERIC_HEADER *)Buffer - 1;
      R.Add(Header->HobType);
      R.Add(Header->HobLength);
      R.Add((UINT32)((UINTN)Buffer & 7));
    }
  }
  R.Status((*Ps)->AllocatePool(Ps, 8, nullptr));
}

VOID ProbePpis(RESULTS &R, CONST EFI_PEI_SERVICES **Ps) {
  // On the stack: the PE32 runs from flash and has no writable data. The
  // databases keep copies of what the report shows, so the frame may go.
  EFI_PEI_PPI_DESCRIPTOR Pair[2];
  SetDescriptor(&Pair[0], EFI_PEI_PPI_DESCRIPTOR_PPI, &gFoundationProbePpiGuid, &kFirstPpi);
  SetDescriptor(&Pair[1], EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gFoundationProbePpiGuid,
                &kSecondPpi);
  R.Status((*Ps)->InstallPpi(Ps, Pair));
  for (UINTN Instance = 0; Instance < 3; ++Instance) {
    EFI_PEI_PPI_DESCRIPTOR *Descriptor = nullptr;
    VOID *Ppi = nullptr;
    R.Status((*Ps)->LocatePpi(Ps, &gFoundationProbePpiGuid, Instance, &Descriptor, &Ppi));
    R.Flag(Ppi == (Instance == 0 ? (CONST VOID *)&kFirstPpi : Instance == 1 ? (CONST VOID *)&kSecondPpi : nullptr));
    R.Flag(Descriptor == (Instance < 2 ? &Pair[Instance] : nullptr));
  }
  R.Status((*Ps)->LocatePpi(Ps, nullptr, 0, nullptr, nullptr));
  R.Status((*Ps)->LocatePpi(Ps, &gFoundationProbePpiGuid, 0, nullptr, nullptr));

  EFI_PEI_PPI_DESCRIPTOR Bad[2];
  R.Status((*Ps)->InstallPpi(Ps, nullptr));
  SetDescriptor(&Bad[0], EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gFoundationProbePpiGuid, &kFirstPpi);
  R.Status((*Ps)->InstallPpi(Ps, Bad));  // no PPI flag
  SetDescriptor(&Bad[0], EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, nullptr, &kFirstPpi);
  R.Status((*Ps)->InstallPpi(Ps, Bad));  // no GUID
  SetDescriptor(&Bad[0], EFI_PEI_PPI_DESCRIPTOR_PPI, &gFoundationProbePpiGuid, &kFirstPpi);
  SetDescriptor(&Bad[1], EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                &gFoundationProbePpiGuid, &kFirstPpi);
  R.Status((*Ps)->InstallPpi(Ps, Bad));  // the second one is no PPI: nothing of the list is installed

  // The longest list a Foundation walks, then one descriptor longer and unterminated.
  EFI_PEI_PPI_DESCRIPTOR Long[65];
  for (UINT32 I = 0; I < 65; ++I) {
    SetDescriptor(&Long[I], EFI_PEI_PPI_DESCRIPTOR_PPI, &gFoundationProbePpiGuid, &kSecondPpi);
  }
  R.Status((*Ps)->InstallPpi(Ps, Long));
  Long[63].Flags |= EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  R.Status((*Ps)->InstallPpi(Ps, Long));

  EFI_PEI_PPI_DESCRIPTOR Replacement[1];
  SetDescriptor(&Replacement[0], EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                &gFoundationProbePpiGuid, &kReplacementPpi);
  R.Status((*Ps)->ReInstallPpi(Ps, &Pair[0], Replacement));
  VOID *Ppi = nullptr;
  R.Status((*Ps)->LocatePpi(Ps, &gFoundationProbePpiGuid, 0, nullptr, &Ppi));
  R.Flag(Ppi == &kReplacementPpi);
  R.Status((*Ps)->ReInstallPpi(Ps, &Bad[1], Replacement));
  R.Status((*Ps)->ReInstallPpi(Ps, nullptr, Replacement));
}

VOID ProbeBootModeAndVolumes(RESULTS &R, CONST EFI_PEI_SERVICES **Ps) {
  EFI_BOOT_MODE Mode = 0xFF;
  R.Status((*Ps)->GetBootMode(Ps, &Mode));
  R.Add(Mode);
  R.Status((*Ps)->SetBootMode(Ps, 0x11));
  R.Status((*Ps)->GetBootMode(Ps, &Mode));
  R.Add(Mode);
  VOID *List = nullptr;
  (*Ps)->GetHobList(Ps, &List);
  R.Add(((EFI_HOB_HANDOFF_INFO_TABLE *)List)->BootMode);
  R.Status((*Ps)->GetBootMode(Ps, nullptr));

  EFI_PEI_FV_HANDLE Volume = nullptr;
  R.Status((*Ps)->FfsFindNextVolume(Ps, 0, &Volume));
  R.Add((UINT32)(UINTN)Volume);
  Volume = nullptr;
  R.Status((*Ps)->FfsFindNextVolume(Ps, 1, &Volume));
  R.Flag(Volume == nullptr);
  R.Status((*Ps)->FfsFindNextVolume(Ps, 0, nullptr));
}

VOID ProbeOtherServices(RESULTS &R, CONST EFI_PEI_SERVICES **Ps) {
  CONST EFI_PEI_SERVICES *T = *Ps;
  R.Status(T->NotifyPpi(Ps, nullptr));
  R.Status(T->FfsFindNextFile(Ps, 0, nullptr, nullptr));
  R.Status(T->FfsFindSectionData(Ps, 0, nullptr, nullptr));
  R.Status(T->InstallPeiMemory(Ps, 0x100000, 0x100000));
  EFI_PHYSICAL_ADDRESS Pages = 0;
  R.Status(T->AllocatePages(Ps, 4, 1, &Pages));
  R.Status(T->ReportStatusCode(Ps, 0, 0, 0, nullptr, nullptr));
  R.Status(T->ResetSystem(Ps));
  R.Status(T->FfsFindFileByName(&gFoundationProbePpiGuid, nullptr, nullptr));
  R.Status(T->FfsGetFileInfo(nullptr, nullptr));
  R.Status(T->FfsGetVolumeInfo(nullptr, nullptr));
  R.Status(T->RegisterForShadow(nullptr));
  R.Status(T->FindSectionData3(Ps, 0, 0, nullptr, nullptr, nullptr));
  R.Status(T->FfsGetFileInfo2(nullptr, nullptr));
  R.Status(T->FreePages(Ps, 0, 1));

  UINT8 Bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  T->CopyMem(Bytes + 1, Bytes, 5);  // overlapping: copied as if through a buffer
  R.Flag(DirectionFlagSet());       // a backward copy leaves it clear, as the calling convention has it
  T->SetMem(Bytes + 6, 2, 0xEE);
  for (UINT8 B : Bytes) {
    R.Add(B);
  }
}

VOID ProbeExhaustion(RESULTS &R, CONST EFI_PEI_SERVICES **Ps) {
  UINT32 Pools = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  VOID *Buffer = nullptr;
  while (Pools < 1000 && !EFI_ERROR(Status = (*Ps)->AllocatePool(Ps, 4000, &Buffer))) {
    ++Pools;
  }
  R.Add(Pools);
  R.Status(Status);
  UINT32 Hobs = 0;
  VOID *Hob = nullptr;
  while (Hobs < 1000 && !EFI_ERROR(Status = (*Ps)->CreateHob(Ps, EFI_HOB_TYPE_GUID_EXTENSION, 24, &Hob))) {
    ((EFI_HOB_GUID_TYPE *)Hob)->Name = gFoundationProbePpiGuid;
    ++Hobs;
  }
  R.Add(Hobs);
  R.Status(Status);
  VOID *List = nullptr;
  (*Ps)->GetHobList(Ps, &List);
  EFI_HOB_HANDOFF_INFO_TABLE *Phit = (EFI_HOB_HANDOFF_INFO_TABLE *)List;
  R.Add((UINT32)(Phit->EfiFreeMemoryTop - Phit->EfiFreeMemoryBottom));
}

}  // namespace

extern "C" EFI_STATUS EFIAPI FoundationProbeEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **Ps) {
  (VOID) FileHandle;
  VOID *Hob = nullptr;
  EFI_STATUS Status =
      (*Ps)->CreateHob(Ps, EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE) + 4 * FOUNDATION_PROBE_RESULTS, &Hob);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_HOB_GUID_TYPE *Results = (EFI_HOB_GUID_TYPE *)Hob;
  Results->Name = gFoundationProbeResultsGuid;
  RESULTS R = {(UINT32 *)(Results + 1), 0};
  for (UINT32 I = 0; I < FOUNDATION_PROBE_RESULTS; ++I) {
    R.Slot[I] = 0;
  }
  ProbeTable(R, Ps);
  ProbeHobs(R, Ps);
  ProbePool(R, Ps);
  ProbePpis(R, Ps);
  ProbeBootModeAndVolumes(R, Ps);
  ProbeOtherServices(R, Ps);
  ProbeExhaustion(R, Ps);
  R.Add(FOUNDATION_PROBE_DONE);
  return EFI_SUCCESS;
}
