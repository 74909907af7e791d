// SPDX-License-Identifier: Apache-2.0
// QEMU's firmware configuration device (fw_cfg) on the pc machine: how
// `portolan boot` passes the stub a choice without touching the image. A
// 16-bit item selector, then the item's bytes one read at a time.
#include "firmware/boot/Boot.h"

namespace {

constexpr UINT16 kSelectorPort = 0x510;
constexpr UINT16 kDataPort = 0x511;
constexpr UINT16 kSignatureItem = 0x0000;  // "QEMU"
constexpr UINT16 kFileDirectoryItem = 0x0019;
constexpr UINT32 kFileNameSize = 56;
// The directory's count is the host's to set; QEMU keeps far fewer files.
constexpr UINT32 kMaxFiles = 4096;

UINT32 ReadBigEndian(UINT32 Bytes) {
  UINT32 Value = 0;
  for (UINT32 I = 0; I < Bytes; ++I) {
    Value = (Value << 8) | IoRead8(kDataPort);
  }
  return Value;
}

}  // namespace

BOOLEAN FwCfgHasFile(CONST CHAR8 *Name) {
  IoWrite16(kSelectorPort, kSignatureItem);
  if (ReadBigEndian(4) != ((UINT32)'Q' << 24 | (UINT32)'E' << 16 | (UINT32)'M' << 8 | 'U')) {
    return FALSE;  // no device: the port reads as all ones
  }
  IoWrite16(kSelectorPort, kFileDirectoryItem);
  UINT32 Count = ReadBigEndian(4);
  for (UINT32 File = 0; File < Count && File < kMaxFiles; ++File) {
    ReadBigEndian(4);  // the file's size
    ReadBigEndian(4);  // its item and a reserved half
    // Every byte of the entry is read, so the next entry starts in step.
    BOOLEAN Same = TRUE;
    BOOLEAN Ended = FALSE;
    for (UINT32 I = 0; I < kFileNameSize; ++I) {
      CHAR8 C = (CHAR8)IoRead8(kDataPort);
      if (!Ended) {
        Same = Same && C == Name[I];
        Ended = Name[I] == 0 || C == 0;
      }
    }
    if (Same && Ended) {
      return TRUE;
    }
  }
  return FALSE;
}
