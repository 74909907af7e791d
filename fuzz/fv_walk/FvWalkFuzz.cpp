// SPDX-License-Identifier: Apache-2.0
// FindFlashMapInFv and VerifyFvFileHeaders over one arbitrary volume. What must
// hold for every input:
// - each returns one of its documented statuses, and the same again when
//   called twice (the walk keeps no state);
// - a walk that FindFlashMapInFv finds corrupted, VerifyFvFileHeaders finds
//   corrupted too, and FindFlashMapInFv then leaves FlashMap alone;
// - a table FindFlashMapInFv reports starts with "_FLASH_MAP" inside the window;
// - wherever the volume is sound enough that its reading is fixed (no file of
//   a size that cannot advance the walk, nothing that leaves the volume or the
//   window, a length of at least 24, or a first file past 4 GiB or the
//   length, which is corruption), both results, FlashMap and the flash-map
//   file's data equal those of a plain reference walk.
#include <algorithm>
#include <cstring>
#include <optional>

#include "FlashMap.h"
#include "PiFirmwareVolume.h"
#include "fuzz/lib/FuzzBodies.h"
#include "fv/FvWalk.h"
#include "platform/Platform.h"

namespace portolan::fuzz {
namespace {

constexpr UINT64 kBaseUntouched = 0x00000000A5A5A5A5ULL;
constexpr UINT32 kSizeUntouched = 0xA5A5A5A5U;
constexpr UINT32 kMapUntouched = 0xA5A5A5A5U;

struct Window {
  std::span<const std::uint8_t> Image;
  std::uint32_t Base;

  bool Has(std::uint64_t Address, std::uint64_t Length) const {
    return Address >= Base && Address <= FLASH_WINDOW_END && Length <= FLASH_WINDOW_END - Address;
  }
  const std::uint8_t *At(std::uint64_t Address) const { return Image.data() + (Address - Base); }
  template <typename T>
  T Read(std::uint64_t Address) const {
    T Value;
    std::memcpy(&Value, At(Address), sizeof(T));
    return Value;
  }
};

struct Expected {
  EFI_STATUS Status;
  std::optional<UINT32> FlashMap;  // written, and to what
  std::optional<std::pair<UINT32, UINT32>> FileData;
};

std::uint8_t HighestBit(std::uint8_t Value) {
  for (int Bit = 7; Bit >= 0; --Bit) {
    if (Value & (1u << Bit)) {
      return static_cast<std::uint8_t>(1u << Bit);
    }
  }
  return 0;
}

// The walk as the firmware file system lays files out, for volumes whose
// reading leaves nothing open; nullopt wherever the outcome is the
// implementation's choice.
std::optional<Expected> ReferenceWalk(const Window &W, std::uint32_t Volume, std::uint64_t Length, bool Find) {
  if (!W.Has(Volume, sizeof(EFI_FIRMWARE_VOLUME_HEADER)) || Length > FLASH_WINDOW_END - Volume) {
    return std::nullopt;
  }
  std::uint8_t Polarity = (W.Read<std::uint32_t>(Volume + 0x2C) & EFI_FVB2_ERASE_POLARITY) ? 1 : 0;
  std::uint8_t Erased = Polarity ? 0xFF : 0x00;
  std::uint16_t HeaderLength = W.Read<std::uint16_t>(Volume + 0x30);
  std::uint16_t ExtOffset = W.Read<std::uint16_t>(Volume + 0x34);
  std::uint64_t First;
  if (ExtOffset != 0) {
    std::uint64_t Ext = static_cast<std::uint64_t>(Volume) + ExtOffset;
    if (!W.Has(Ext, sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER))) {
      return std::nullopt;
    }
    First = (Ext + W.Read<std::uint32_t>(Ext + 0x10) + 7) & ~7ULL;
  } else {
    First = static_cast<std::uint64_t>(Volume) + HeaderLength;
  }
  // A first file past 4 GiB or past the length (a volume that cannot hold its
  // own header) is a damaged header.
  if (First >= FLASH_WINDOW_END || First - Volume > Length) {
    return Expected{EFI_VOLUME_CORRUPTED, std::nullopt, std::nullopt};
  }
  if (Length < 24) {
    return std::nullopt;
  }
  Expected Result{EFI_NOT_FOUND, std::nullopt, std::nullopt};
  const std::uint64_t Limit = Length - 24;
  std::uint64_t Offset = First - Volume;
  while (Offset < Limit) {
    std::uint64_t File = Volume + Offset;
    const std::uint8_t *H = W.At(File);
    bool Free = true;
    for (int I = 0; I < 24; ++I) {
      Free = Free && H[I] == Erased;
    }
    if (Free) {
      if (Find) {
        Result.FlashMap = FLASH_MAP_NONE;
      }
      Result.Status = Find ? EFI_NOT_FOUND : EFI_SUCCESS;
      return Result;
    }
    std::uint8_t State = HighestBit(Polarity ? static_cast<std::uint8_t>(~H[23]) : H[23]);
    std::uint32_t Size = H[20] | (H[21] << 8) | (H[22] << 16);
    std::uint64_t Occupied = (Size + 7ULL) & ~7ULL;
    if (State == EFI_FILE_HEADER_INVALID) {
      Offset += 24;
      continue;
    }
    if (State != EFI_FILE_DATA_VALID && State != EFI_FILE_MARKED_FOR_UPDATE && State != EFI_FILE_DELETED) {
      return Expected{EFI_VOLUME_CORRUPTED, Result.FlashMap, Result.FileData};
    }
    if (State != EFI_FILE_DELETED) {
      std::uint8_t Sum = 0;
      for (int I = 0; I < 24; ++I) {
        Sum = static_cast<std::uint8_t>(Sum + H[I]);
      }
      Sum = static_cast<std::uint8_t>(Sum - H[23] - H[17]);
      if (Sum != 0) {
        return Expected{EFI_VOLUME_CORRUPTED, Result.FlashMap, Result.FileData};
      }
    }
    // A zero Size cannot advance the walk: left open.
    if (Size == 0) {
      return std::nullopt;
    }
    if (State != EFI_FILE_DELETED && Find && std::memcmp(H, &gFlashMapFileGuid, 16) == 0) {
      bool Large = H[19] & FFS_ATTRIB_LARGE_FILE;
      std::uint32_t HeaderSize = Large ? 28 : 24;
      std::uint64_t Section = File + HeaderSize;
      // Data beyond the flash, or a size below the file's own header: left open.
      if (!W.Has(File, HeaderSize) || !W.Has(Section, 3)) {
        return std::nullopt;
      }
      std::uint32_t Whole = Large ? W.Read<std::uint32_t>(File + 24) : Size;
      if (Whole < HeaderSize) {
        return std::nullopt;
      }
      const std::uint8_t *S = W.At(Section);
      std::uint32_t SectionSize = S[0] | (S[1] << 8) | (S[2] << 16);
      Result.FileData = {static_cast<UINT32>(Section + (SectionSize == SECTION_SIZE_EXTENDED ? 8 : 4)),
                         Whole - HeaderSize};
      // Ten bytes that would pass 4 GiB are no table.
      const std::uint64_t End = std::min<std::uint64_t>(File + Occupied, FLASH_WINDOW_END - 9);
      for (std::uint64_t A = File; A < End; ++A) {
        if (*W.At(A) == '_' && std::memcmp(W.At(A), FLASH_MAP_SIGNATURE, 10) == 0) {
          Result.FlashMap = static_cast<UINT32>(A);
          Result.Status = EFI_SUCCESS;
          return Result;
        }
      }
      // A flash-map file without a table: whether the walk goes on is open.
      return std::nullopt;
    }
    Offset += Occupied;
  }
  Result.Status = Find ? EFI_NOT_FOUND : EFI_SUCCESS;
  return Result;
}

// The walk the inspector shows is the check's own: the same status, the files
// it meets in address order, then one event that ends it, of the kind the
// status gives.
void CheckObservedWalk(std::uint32_t Volume, std::uint64_t Length, EFI_STATUS Verify) {
  struct Seen {
    unsigned Files = 0, Ends = 0;
    bool InOrder = true, EndLast = true, Sound = false;
    UINT64 Last = 0;
  } S;
  const EFI_STATUS Observed = ObserveFvFileHeaders(
      Volume, Length,
      [](VOID *Context, FV_WALK_EVENT Event, UINT64 Address) {
        Seen &Into = *static_cast<Seen *>(Context);
        Into.EndLast = Into.EndLast && Into.Ends == 0;
        if (Event <= FvWalkHeaderInvalidFile) {
          Into.InOrder = Into.InOrder && Address >= Into.Last;
          Into.Last = Address + 1;
          ++Into.Files;
          return;
        }
        Into.Sound = Event == FvWalkFreeSpace || Event == FvWalkLimit;
        ++Into.Ends;
      },
      &S);
  FUZZ_CHECK(Observed == Verify, "the observed walk's status differs from VerifyFvFileHeaders'");
  FUZZ_CHECK(S.Ends == 1 && S.EndLast, "the observed walk does not end with exactly one end event");
  FUZZ_CHECK(S.InOrder, "the observed walk met files out of address order");
  FUZZ_CHECK(S.Sound == (Observed == EFI_SUCCESS), "the observed walk's end does not match its status");
}

}  // namespace

Bytes EncodeVolumeInput(const VolumeInput &P, std::span<const std::uint8_t> Volume) {
  InputWriter W;
  W.U8(static_cast<std::uint8_t>((P.WindowIndex & 3) | (P.ZeroFill ? 4 : 0) |
                                 (static_cast<std::uint8_t>(P.Place) << 3) |
                                 (static_cast<std::uint8_t>(P.Length) << 5)));
  W.U32(P.PlaceValue).U64(P.RawLength).Append(Volume);
  return W.Data();
}

void DecodeVolumeInput(InputReader &In, VolumeInput &P) {
  std::uint8_t Flags = In.U8();
  P.WindowIndex = (Flags & 3) % std::size(kVolumeWindowSizes);
  P.ZeroFill = Flags & 4;
  P.Place = static_cast<VolumePlace>(((Flags >> 3) & 3) % 3);
  P.Length = static_cast<VolumeLengthChoice>((Flags >> 5) & 3);
  P.PlaceValue = In.U32();
  P.RawLength = In.U64();
}

void RunFvWalk(std::span<const std::uint8_t> Input) {
  InputReader In(Input);
  VolumeInput P;
  DecodeVolumeInput(In, P);
  auto Data = In.Rest();

  const std::uint32_t Size = kVolumeWindowSizes[P.WindowIndex];
  std::uint32_t Offset = 0;
  std::size_t Used = Data.size() < Size ? Data.size() : Size;
  switch (P.Place) {
    case VolumePlace::WindowBase:
      break;
    case VolumePlace::AgainstTop:
      Offset = static_cast<std::uint32_t>(Size - Used);
      break;
    case VolumePlace::Offset:
      Offset = P.PlaceValue % Size;
      break;
  }
  Used = Used < Size - Offset ? Used : Size - Offset;
  const auto Image = MapBytes(Data.first(Used), Offset, Size, P.ZeroFill ? 0x00 : 0xFF);
  const std::uint32_t Base = static_cast<std::uint32_t>(FLASH_WINDOW_END - Size);
  const Window W{Image, Base};
  const std::uint32_t Volume = Base + Offset;
  std::uint64_t Length = 0;
  switch (P.Length) {
    case VolumeLengthChoice::FvLength:
      Length = W.Has(Volume + 0x20ULL, 8) ? W.Read<std::uint64_t>(Volume + 0x20ULL) : 0;
      break;
    case VolumeLengthChoice::Raw:
      Length = P.RawLength;
      break;
    case VolumeLengthChoice::InputBytes:
      Length = Used;
      break;
    case VolumeLengthChoice::ToTop:
      Length = FLASH_WINDOW_END - Volume;
      break;
  }

  UINT64 FileBase = kBaseUntouched;
  UINT32 FileSize = kSizeUntouched;
  UINT32 FlashMap = kMapUntouched;
  EFI_STATUS Find = FindFlashMapInFv(Volume, Length, &FileBase, &FileSize, &FlashMap);
  EFI_STATUS Verify = VerifyFvFileHeaders(Volume, Length);

  FUZZ_CHECK(Find == EFI_SUCCESS || Find == EFI_NOT_FOUND || Find == EFI_VOLUME_CORRUPTED,
             "FindFlashMapInFv returned an undocumented status");
  FUZZ_CHECK(Verify == EFI_SUCCESS || Verify == EFI_VOLUME_CORRUPTED,
             "VerifyFvFileHeaders returned an undocumented status");
  FUZZ_CHECK((FileBase >> 32) == 0, "FindFlashMapInFv wrote FileDataBase's upper half");
  // The check steps over a flash-map file like any other; only the search
  // reads its data, and may find it beyond the flash.
  const bool MapFileNamed =
      std::search(Data.begin(), Data.end(), reinterpret_cast<const std::uint8_t *>(&gFlashMapFileGuid),
                  reinterpret_cast<const std::uint8_t *>(&gFlashMapFileGuid) + 16) != Data.end();
  if (Find == EFI_VOLUME_CORRUPTED) {
    FUZZ_CHECK(Verify == EFI_VOLUME_CORRUPTED || MapFileNamed,
               "a walk corrupted for the search is sound for the check");
    FUZZ_CHECK(FlashMap == kMapUntouched, "FindFlashMapInFv wrote FlashMap for a corrupted volume");
  }
  if (Find == EFI_SUCCESS) {
    FUZZ_CHECK(FlashMap >= Volume && W.Has(FlashMap, FLASH_MAP_SIGNATURE_SIZE) &&
                   std::memcmp(W.At(FlashMap), FLASH_MAP_SIGNATURE, FLASH_MAP_SIGNATURE_SIZE) == 0,
               "FindFlashMapInFv's table does not start with \"_FLASH_MAP\" inside the volume");
    FUZZ_CHECK(FileSize != kSizeUntouched || FileBase != kBaseUntouched,
               "a table found without the flash-map file's data");
  }
  if (Find == EFI_NOT_FOUND) {
    FUZZ_CHECK(FlashMap == kMapUntouched || FlashMap == FLASH_MAP_NONE, "EFI_NOT_FOUND with a table address");
  }

  CheckObservedWalk(Volume, Length, Verify);

  UINT64 AgainBase = kBaseUntouched;
  UINT32 AgainSize = kSizeUntouched;
  UINT32 AgainMap = kMapUntouched;
  FUZZ_CHECK(FindFlashMapInFv(Volume, Length, &AgainBase, &AgainSize, &AgainMap) == Find && AgainBase == FileBase &&
                 AgainSize == FileSize && AgainMap == FlashMap && VerifyFvFileHeaders(Volume, Length) == Verify,
             "the walk answered differently the second time");

  if (auto Ref = ReferenceWalk(W, Volume, Length, false)) {
    FUZZ_CHECK(Verify == Ref->Status, "VerifyFvFileHeaders differs from the reference walk");
  }
  if (auto Ref = ReferenceWalk(W, Volume, Length, true)) {
    FUZZ_CHECK(Find == Ref->Status, "FindFlashMapInFv's status differs from the reference walk");
    if (Ref->Status != EFI_VOLUME_CORRUPTED) {
      FUZZ_CHECK(FlashMap == Ref->FlashMap.value_or(kMapUntouched),
                 "FindFlashMapInFv's FlashMap differs from the reference walk");
      if (Ref->FileData) {
        FUZZ_CHECK(FileBase == Ref->FileData->first && FileSize == Ref->FileData->second,
                   "the flash-map file's data differ from the reference walk");
      } else {
        FUZZ_CHECK(FileBase == kBaseUntouched && FileSize == kSizeUntouched,
                   "FileDataBase/FileDataSize written though no flash-map file was met");
      }
    }
  }
}

}  // namespace portolan::fuzz
