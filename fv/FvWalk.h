// Walking the firmware files of one volume in the PI firmware file system layout.
#pragma once
#include "PiFirmwareVolume.h"

// Looks for the flash-map file (gFlashMapFileGuid) and the "_FLASH_MAP" table in it.
// EFI_SUCCESS: *FlashMap holds the table's address. EFI_NOT_FOUND: no table.
// EFI_VOLUME_CORRUPTED: a damaged header, or a first file past 4 GiB or past
// VolumeLength; no out-value written by this call.
// *FileDataBase (low 32 bits only) and *FileDataSize are written as soon as a
// valid flash-map file is met, whatever the outcome.
EFI_STATUS FindFlashMapInFv(UINT32 Volume, UINT64 VolumeLength, UINT64 *FileDataBase, UINT32 *FileDataSize,
                            UINT32 *FlashMap);

// EFI_SUCCESS when every file header met before free space or the volume's end is
// sound, else EFI_VOLUME_CORRUPTED (also for a first file past 4 GiB or past
// VolumeLength).
EFI_STATUS VerifyFvFileHeaders(UINT32 Volume, UINT64 VolumeLength);

// TRUE when Count is 0 or every byte is the erased value (0xFF for Polarity 1, else 0).
BOOLEAN IsErasedBuffer(UINT8 Polarity, CONST UINT8 *Buffer, UINT32 Count);

// The 8-bit sum of the first 24 header bytes less State and the file checksum;
// 0 for a sound header, large files included.
UINT8 FfsHeaderChecksum(CONST EFI_FFS_FILE_HEADER *File);
