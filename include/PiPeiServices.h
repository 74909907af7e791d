// SPDX-License-Identifier: Apache-2.0
// The PEI services table and PPI descriptor of the PI specification, volume 1.
// Every slot is declared in the PI specification's order so the IA-32 build runs
// under a real PEI Foundation; services the module never calls keep opaque
// argument types.
#pragma once
#include "PiHob.h"

// Declares the binary interface between a PEI module and the Foundation that loads it. The
// Foundation calls the module's entry point with a pointer to a pointer to the services table, and
// the module calls through the slots, passing that same double pointer back where a service asks
// for it. A call finds its service purely by slot offset, so the order, the pointer size and
// EFIAPI must all agree with the Foundation. PPI descriptors carry interfaces the other way, from
// modules to whoever looks them up by GUID.
struct EFI_PEI_SERVICES;
typedef VOID *EFI_PEI_FV_HANDLE;
typedef VOID *EFI_PEI_FILE_HANDLE;

#define EFI_PEI_PPI_DESCRIPTOR_PPI 0x00000010
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK 0x00000020
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH 0x00000040
// Mask of both notify kinds: 0x20 | 0x40.
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES 0x00000060
// Goes on the last descriptor of a list, since no count is passed; without it the Foundation reads
// on past the end. A list of one PPI has Flags 0x80000010.
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST 0x80000000

// The Foundation keeps pointers to installed descriptors instead of copying them, so a descriptor,
// its GUID and its interface must outlive the function that installs them.
struct EFI_PEI_PPI_DESCRIPTOR {
  UINTN Flags;
  CONST EFI_GUID *Guid;
  VOID *Ppi;
};

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};

#define PEI_SERVICES_SIGNATURE 0x5652455320494550ULL  // "PEI SERV"

typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                                CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REINSTALL_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                                  CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                                                  CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi);
// Instance counts from 0 among the PPIs installed under the same GUID. PpiDescriptor may be null
// when only the interface is wanted.
typedef EFI_STATUS(EFIAPI *EFI_PEI_LOCATE_PPI)(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Guid,
                                               UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi);
typedef EFI_STATUS(EFIAPI *EFI_PEI_NOTIFY_PPI)(CONST EFI_PEI_SERVICES **PeiServices, CONST VOID *NotifyList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_BOOT_MODE)(CONST EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE *BootMode);
typedef EFI_STATUS(EFIAPI *EFI_PEI_SET_BOOT_MODE)(CONST EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE BootMode);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_HOB_LIST)(CONST EFI_PEI_SERVICES **PeiServices, VOID **HobList);
// Length covers the generic header as well as the payload, and the Foundation rounds it up to a
// multiple of 8: a request for 36 bytes yields a HobLength of 40. It fills in the generic header;
// the caller writes the GUID and payload.
typedef EFI_STATUS(EFIAPI *EFI_PEI_CREATE_HOB)(CONST EFI_PEI_SERVICES **PeiServices, UINT16 Type, UINT16 Length,
                                               VOID **Hob);
// Callers enumerate volumes by raising Instance from 0 until the service returns an error.
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_NEXT_VOLUME2)(CONST EFI_PEI_SERVICES **PeiServices, UINTN Instance,
                                                          EFI_PEI_FV_HANDLE *VolumeHandle);
// FileHandle is in/out: a null handle starts at the volume's first file, and passing back the last
// result continues after it.
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_NEXT_FILE2)(CONST EFI_PEI_SERVICES **PeiServices, UINT8 SearchType,
                                                        EFI_PEI_FV_HANDLE FvHandle, EFI_PEI_FILE_HANDLE *FileHandle);
// On success SectionData points past the section header, at the contents.
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA2)(CONST EFI_PEI_SERVICES **PeiServices, UINT8 SectionType,
                                                           EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData);
typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PEI_MEMORY)(CONST EFI_PEI_SERVICES **PeiServices,
                                                       EFI_PHYSICAL_ADDRESS MemoryBegin, UINT64 MemoryLength);
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_PAGES)(CONST EFI_PEI_SERVICES **PeiServices, UINT32 MemoryType, UINTN Pages,
                                                   EFI_PHYSICAL_ADDRESS *Memory);
// There is no matching free service for pool. Before permanent memory is installed, the buffer
// sits in a pool HOB, which limits its size to what a 16-bit HobLength can hold.
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_POOL)(CONST EFI_PEI_SERVICES **PeiServices, UINTN Size, VOID **Buffer);
typedef VOID(EFIAPI *EFI_PEI_COPY_MEM)(VOID *Destination, VOID *Source, UINTN Length);
// Size comes before Value, the reverse of the C library's memset. Like CopyMem, it takes no
// PeiServices and returns no status.
typedef VOID(EFIAPI *EFI_PEI_SET_MEM)(VOID *Buffer, UINTN Size, UINT8 Value);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REPORT_STATUS_CODE)(CONST EFI_PEI_SERVICES **PeiServices, UINT32 Type, UINT32 Value,
                                                       UINT32 Instance, CONST EFI_GUID *CallerId, CONST VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_PEI_RESET_SYSTEM)(CONST EFI_PEI_SERVICES **PeiServices);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_BY_NAME)(CONST EFI_GUID *FileName, EFI_PEI_FV_HANDLE VolumeHandle,
                                                     EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_FILE_INFO)(EFI_PEI_FILE_HANDLE FileHandle, VOID *FileInfo);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_VOLUME_INFO)(EFI_PEI_FV_HANDLE VolumeHandle, VOID *VolumeInfo);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REGISTER_FOR_SHADOW)(EFI_PEI_FILE_HANDLE FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA3)(CONST EFI_PEI_SERVICES **PeiServices, UINT8 SectionType,
                                                           UINTN SectionInstance, EFI_PEI_FILE_HANDLE FileHandle,
                                                           VOID **SectionData, UINT32 *AuthenticationStatus);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_FILE_INFO2)(EFI_PEI_FILE_HANDLE FileHandle, VOID *FileInfo);
typedef VOID(EFIAPI *EFI_PEI_RESET2_SYSTEM)(UINT32 ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FREE_PAGES)(CONST EFI_PEI_SERVICES **PeiServices, EFI_PHYSICAL_ADDRESS Memory,
                                               UINTN Pages);

// Slots may not be reordered, removed or inserted. AllocatePool, at index 13, lies at 24 + 13 * 4
// = 76 on IA-32 and at 24 + 13 * 8 = 128 on x86-64; a shifted slot would call another service with
// the wrong arguments.
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // PPI functions
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_REINSTALL_PPI ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;
  // Boot mode functions
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_SET_BOOT_MODE SetBootMode;
  // HOB functions
  EFI_PEI_GET_HOB_LIST GetHobList;
  EFI_PEI_CREATE_HOB CreateHob;
  // Firmware volume functions
  EFI_PEI_FFS_FIND_NEXT_VOLUME2 FfsFindNextVolume;
  EFI_PEI_FFS_FIND_NEXT_FILE2 FfsFindNextFile;
  EFI_PEI_FFS_FIND_SECTION_DATA2 FfsFindSectionData;
  // Memory functions
  EFI_PEI_INSTALL_PEI_MEMORY InstallPeiMemory;
  EFI_PEI_ALLOCATE_PAGES AllocatePages;
  EFI_PEI_ALLOCATE_POOL AllocatePool;
  EFI_PEI_COPY_MEM CopyMem;
  EFI_PEI_SET_MEM SetMem;
  // Status code and reset
  EFI_PEI_REPORT_STATUS_CODE ReportStatusCode;
  EFI_PEI_RESET_SYSTEM ResetSystem;
  // I/O abstractions, installed by other PEIMs
  VOID *CpuIo;
  // These two slots hold interface pointers rather than functions, but still take up their places
  // ahead of FfsFindFileByName.
  VOID *PciCfg;
  // Later additions
  EFI_PEI_FFS_FIND_BY_NAME FfsFindFileByName;
  EFI_PEI_FFS_GET_FILE_INFO FfsGetFileInfo;
  EFI_PEI_FFS_GET_VOLUME_INFO FfsGetVolumeInfo;
  EFI_PEI_REGISTER_FOR_SHADOW RegisterForShadow;
  EFI_PEI_FFS_FIND_SECTION_DATA3 FindSectionData3;
  EFI_PEI_FFS_GET_FILE_INFO2 FfsGetFileInfo2;
  EFI_PEI_RESET2_SYSTEM ResetSystem2;
  EFI_PEI_FREE_PAGES FreePages;
};

// FileHandle is the module's own file in its volume.
typedef EFI_STATUS(EFIAPI *EFI_PEIM_ENTRY_POINT2)(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices);

static_assert(sizeof(EFI_TABLE_HEADER) == 24, "table header");
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 3 * sizeof(UINTN), "PPI descriptor");
static_assert(OFFSET_OF(EFI_PEI_SERVICES, InstallPpi) == 24, "first service slot follows the header");
// Slots sampled along the table, so a failing assert narrows down where a slot was added or lost.
static_assert(OFFSET_OF(EFI_PEI_SERVICES, SetBootMode) == 24 + 5 * sizeof(VOID *), "SetBootMode slot");
static_assert(OFFSET_OF(EFI_PEI_SERVICES, CreateHob) == 24 + 7 * sizeof(VOID *), "CreateHob slot");
static_assert(OFFSET_OF(EFI_PEI_SERVICES, FfsFindNextVolume) == 24 + 8 * sizeof(VOID *), "FfsFindNextVolume slot");
static_assert(OFFSET_OF(EFI_PEI_SERVICES, AllocatePool) == 24 + 13 * sizeof(VOID *), "AllocatePool slot");
// 28 slots, CpuIo and PciCfg included: 136 bytes in all on IA-32, 248 on x86-64.
static_assert(sizeof(EFI_PEI_SERVICES) == 24 + 28 * sizeof(VOID *), "every PI service slot");
