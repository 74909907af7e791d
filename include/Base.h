// SPDX-License-Identifier: Apache-2.0
// Fixed-width types, calling convention and status codes shared by the module
// and the host tools. Freestanding: no library header is included.
#pragma once

typedef unsigned char BOOLEAN;
typedef signed char INT8;
typedef unsigned char UINT8;
typedef short INT16;
typedef unsigned short UINT16;
typedef int INT32;
typedef unsigned int UINT32;
typedef long long INT64;
typedef unsigned long long UINT64;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

#if defined(__x86_64__) || defined(__aarch64__)
typedef UINT64 UINTN;
typedef INT64 INTN;
#else
typedef UINT32 UINTN;
typedef INT32 INTN;
#endif

static_assert(sizeof(UINT8) == 1 && sizeof(UINT16) == 2 && sizeof(UINT32) == 4 && sizeof(UINT64) == 8,
              "fixed-width types");
static_assert(sizeof(CHAR16) == 2, "CHAR16 is UCS-2");
static_assert(sizeof(UINTN) == sizeof(void *), "UINTN is pointer-sized");

#define CONST const
#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

// UEFI's calling convention: cdecl on IA-32, the Microsoft x64 convention on x86-64.
#if defined(__i386__)
#define EFIAPI __attribute__((cdecl))
#elif defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI
#endif

typedef UINTN EFI_STATUS;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT32 EFI_BOOT_MODE;

#define MAX_BIT ((UINTN)1 << (sizeof(UINTN) * 8 - 1))
#define ENCODE_ERROR(Code) ((EFI_STATUS)(MAX_BIT | (Code)))
#define EFI_ERROR(Status) (((INTN)(EFI_STATUS)(Status)) < 0)

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_INVALID_PARAMETER ENCODE_ERROR(2)
#define EFI_UNSUPPORTED ENCODE_ERROR(3)
#define EFI_BUFFER_TOO_SMALL ENCODE_ERROR(5)
#define EFI_NOT_READY ENCODE_ERROR(6)
#define EFI_DEVICE_ERROR ENCODE_ERROR(7)
#define EFI_OUT_OF_RESOURCES ENCODE_ERROR(9)
#define EFI_VOLUME_CORRUPTED ENCODE_ERROR(10)
#define EFI_NOT_FOUND ENCODE_ERROR(14)
#define EFI_ABORTED ENCODE_ERROR(21)
#define EFI_CRC_ERROR ENCODE_ERROR(27)

#define BOOT_WITH_FULL_CONFIGURATION 0x00
#define BOOT_IN_RECOVERY_MODE 0x20

// Container of a field: the instance record that holds the interface at Field.
#define BASE_CR(Record, Type, Field) ((Type *)((UINT8 *)(Record) - __builtin_offsetof(Type, Field)))
#define OFFSET_OF(Type, Field) __builtin_offsetof(Type, Field)
