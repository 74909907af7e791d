// SPDX-License-Identifier: Apache-2.0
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

// What the walk does at one place: each file it meets, then where it ends.
// Address is the file's, or where the walk stopped.
enum FV_WALK_EVENT {
  FvWalkValidFile,          // data valid or marked for update, sound header: stepped over by its occupied size
  FvWalkDeletedFile,        // stepped over by its occupied size, its checksum untested
  FvWalkHeaderInvalidFile,  // stepped over by one file header
  // The walk ends: the first two end a sound walk, the rest find the volume corrupted.
  FvWalkFreeSpace,          // erased bytes where a file header would be
  FvWalkLimit,              // no room for another header before the volume's (or the window's) end
  FvWalkBadHeaderChecksum,  // of a data-valid or marked-for-update file
  FvWalkSizeZero,           // a file that would never move the walk on
  FvWalkBadState,           // a state the walk refuses
  FvWalkHeaderOutside,      // a file header outside the flash window
  FvWalkFirstFileOutside,   // the first file past VolumeLength, 4 GiB or the window
  FvWalkNoVolumeHeader,     // the volume header's fields outside the flash window (Address: the volume)
  FvWalkNoExtHeader,        // the extension header's size outside the flash window (Address: that header)
};

typedef VOID (*FV_WALK_OBSERVER)(VOID *Context, FV_WALK_EVENT Event, UINT64 Address);

// VerifyFvFileHeaders' walk, telling Observer every file it meets and, last,
// where and why it ends; for tools that show the walk. The module itself never
// calls it.
EFI_STATUS ObserveFvFileHeaders(UINT32 Volume, UINT64 VolumeLength, FV_WALK_OBSERVER Observer, VOID *Context);

// TRUE when Count is 0 or every byte is the erased value (0xFF for Polarity 1, else 0).
BOOLEAN IsErasedBuffer(UINT8 Polarity, CONST UINT8 *Buffer, UINT32 Count);

// The 8-bit sum of the first 24 header bytes less State and the file checksum;
// 0 for a sound header, large files included.
UINT8 FfsHeaderChecksum(CONST EFI_FFS_FILE_HEADER *File);
