// SPDX-License-Identifier: Apache-2.0
// The heap of a pre-memory PEI Foundation: the HOB list grows up from the
// bottom, the PHIT first and the end HOB last; pool is carved from the same
// list as memory-pool HOBs, so HOBs and pool run out together.
#include <cstring>
#include <stdexcept>

#include "FoundationImpl.h"
#include "text/HexText.h"

namespace portolan::host {

using text::HexText;

namespace {

constexpr std::size_t kGenericHeader = sizeof(EFI_HOB_GENERIC_HEADER);
// 56 bytes: the 8-byte generic header, Version and BootMode at 4 each, and five 8-byte addresses.
// With the 8-byte end HOB that makes the 64-byte minimum heap; the messages below spell out 56 and
// 64 as text.
constexpr std::size_t kPhitLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);

// HOB lengths need not be multiples of 8, so headers are copied out rather
// than read through a possibly misaligned pointer.
EFI_HOB_GENERIC_HEADER HeaderAt(const std::uint8_t *P) {
  EFI_HOB_GENERIC_HEADER H;
  std::memcpy(&H, P, sizeof(H));
  return H;
}

// The PHIT stores addresses as 64-bit integers; going through uintptr_t zero-extends a 32-bit
// pointer instead of leaving the widening to the compiler.
EFI_PHYSICAL_ADDRESS AddressOf(const void *P) {
  return static_cast<EFI_PHYSICAL_ADDRESS>(reinterpret_cast<std::uintptr_t>(P));
}

std::string Where(std::size_t Offset, const EFI_HOB_GENERIC_HEADER &H) {
  return "HOB at heap offset " + HexText(Offset, 4) + " (type " + HexText(H.HobType, 4) + ")";
}

}  // namespace

// Lays out an empty list: filled heap, PHIT at offset 0, end HOB at 56. The Impl's BootMode must
// be set beforehand, because the PHIT takes its mode from there and not from Config.
void Foundation::Impl::InitHeap() {
  // Rounds down, so a configured 100 gives a 96-byte heap whose top is 8-byte aligned.
  HeapSize = Config.HeapSize & ~static_cast<std::size_t>(7);
  if (HeapSize < kPhitLength + kGenericHeader) {
    throw std::invalid_argument("Foundation heap of " + std::to_string(Config.HeapSize) +
                                " bytes cannot hold the PHIT and the end HOB (64 bytes)");
  }
  // Reused by Reset when the size is unchanged: then only the bytes the last
  // run used, or all of them under a new fill byte, are written again.
  const std::size_t Dirty = EndOffset + kGenericHeader;
  // HeapSize already holds the new size here, so HeapStorageSize is what remembers how large the
  // existing buffer is.
  if (Heap == nullptr || HeapStorageSize != HeapSize) {
    HeapStorage.reset(new std::uint8_t[HeapSize]);  // operator new[]: 16-byte aligned
    HeapStorageSize = HeapSize;
    Heap = HeapStorage.get();
    std::memset(Heap, Config.HobFill, HeapSize);
  } else if (HeapFill != Config.HobFill) {
    std::memset(Heap, Config.HobFill, HeapSize);
  } else {
    // AppendHob writes nothing past the end HOB, so the rest still holds the fill byte. A last run
    // whose end HOB sat at offset 200 has 208 bytes refilled.
    std::memset(Heap, Config.HobFill, Dirty < HeapSize ? Dirty : HeapSize);
  }
  HeapFill = Config.HobFill;

  EFI_HOB_HANDOFF_INFO_TABLE Phit;
  std::memset(&Phit, 0, sizeof(Phit));
  Phit.Header.HobType = EFI_HOB_TYPE_HANDOFF;
  Phit.Header.HobLength = kPhitLength;
  Phit.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  std::memcpy(Heap, &Phit, sizeof(Phit));
  Phit.BootMode = BootMode;
  Phit.EfiMemoryBottom = AddressOf(Heap);
  Phit.EfiMemoryTop = AddressOf(Heap + HeapSize);
  // Free memory reaches to the heap's top because pool is carved from the bottom as HOBs;
  // AppendHob moves only EfiFreeMemoryBottom.
  Phit.EfiFreeMemoryTop = AddressOf(Heap + HeapSize);
  std::memcpy(Heap, &Phit, sizeof(Phit));
  // EndOffset comes first, since both writers below compute from it. WritePhitEnd must follow the
  // copy of the PHIT, which would otherwise put zeros back over EfiEndOfHobList and
  // EfiFreeMemoryBottom.
  EndOffset = kPhitLength;
  WriteEndHob();
  WritePhitEnd();
}

// Follows the HobLength chain as the heap's bytes now state it, without consulting EndOffset, so a
// module's overwrites show in the result. The pointers lead into the live heap and go stale when
// Reset replaces it.
void Foundation::Impl::Walk(std::vector<const EFI_HOB_GENERIC_HEADER *> &Out) const {
  Out.clear();
  std::size_t Offset = 0;
  // A whole header must fit before it is read. This also keeps HeapSize - Offset from wrapping,
  // and as each step is at least 8 bytes the loop ends.
  while (Offset + kGenericHeader <= HeapSize) {
    EFI_HOB_GENERIC_HEADER H = HeaderAt(Heap + Offset);
    // A broken HOB ends the list here: nothing past it can be trusted.
    if (H.HobLength < kGenericHeader || H.HobLength > HeapSize - Offset) {
      break;
    }
    // Pushed before the type check, so that the end HOB is part of the result. The pointer is
    // misaligned for the struct if an earlier HOB's length was not a multiple of 8.
    Out.push_back(reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Heap + Offset));
    if (H.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      break;
    }
    Offset += H.HobLength;
  }
}

namespace {

// The list in the heap as a later phase sees it.
struct HeapView {
  const std::uint8_t *Heap;
  std::size_t HeapSize;
  std::size_t EndOffset;  // where the Foundation put the end HOB
};

// The PHIT's own fields: its type, length and version, and the boot mode.
void CheckPhitHeader(const EFI_HOB_HANDOFF_INFO_TABLE &Phit, EFI_BOOT_MODE BootMode,
                     std::vector<std::string> &Problems) {
  if (Phit.Header.HobType != EFI_HOB_TYPE_HANDOFF) {
    Problems.push_back("PHIT missing: the first HOB has type " + HexText(Phit.Header.HobType, 4) + ", not 0x0001");
  }
  if (Phit.Header.HobLength != kPhitLength) {
    Problems.push_back("PHIT HobLength is " + std::to_string(Phit.Header.HobLength) + ", not 56");
  }
  if (Phit.Version != EFI_HOB_HANDOFF_TABLE_VERSION) {
    Problems.push_back("PHIT Version is " + HexText(Phit.Version, 4) + ", not 0x0009");
  }
  if (Phit.BootMode != BootMode) {
    Problems.push_back("PHIT BootMode is " + HexText(Phit.BootMode, 2) + " but the boot mode is " +
                       HexText(BootMode, 2));
  }
}

// Walks as a later phase would, saying where and why it breaks, and checks
// that it ends at the end HOB the Foundation made.
void CheckWalk(const HeapView &V, std::vector<std::string> &Problems) {
  const std::uint8_t *Heap = V.Heap;
  const std::size_t HeapSize = V.HeapSize, EndOffset = V.EndOffset;
  std::size_t Offset = 0;
  std::size_t EndFound = 0;
  bool HaveEnd = false;
  while (true) {
    if (Offset + kGenericHeader > HeapSize) {
      Problems.push_back("no end HOB: the list runs to the heap's end (heap offset " + HexText(Offset, 4) + ")");
      break;
    }
    EFI_HOB_GENERIC_HEADER H = HeaderAt(Heap + Offset);
    if (H.HobLength == 0) {
      Problems.push_back(Where(Offset, H) + ": HobLength 0");
      break;
    }
    if (H.HobLength < kGenericHeader) {
      Problems.push_back(Where(Offset, H) + ": HobLength " + std::to_string(H.HobLength) +
                         " is below the 8-byte generic header");
      break;
    }
    if (H.HobLength > HeapSize - Offset) {
      Problems.push_back(Where(Offset, H) + ": HobLength " + std::to_string(H.HobLength) + " runs past the heap (" +
                         std::to_string(HeapSize - Offset) + " bytes left)");
      break;
    }
    if (Offset < EndOffset && H.HobLength > EndOffset - Offset) {
      Problems.push_back(Where(Offset, H) + ": HobLength " + std::to_string(H.HobLength) +
                         " runs past the list's end HOB at heap offset " + HexText(EndOffset, 4));
      break;
    }
    if (H.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      if (H.HobLength != kGenericHeader) {
        Problems.push_back(Where(Offset, H) + ": end HOB with HobLength " + std::to_string(H.HobLength) + ", not 8");
      }
      HaveEnd = true;
      EndFound = Offset;
      break;
    }
    Offset += H.HobLength;
  }
  if (HaveEnd && EndFound != EndOffset) {
    Problems.push_back("the walk meets an end HOB at heap offset " + HexText(EndFound, 4) +
                       " but the list ends at heap offset " + HexText(EndOffset, 4));
  }
  if (EFI_HOB_GENERIC_HEADER End = HeaderAt(Heap + EndOffset); End.HobType != EFI_HOB_TYPE_END_OF_HOB_LIST) {
    Problems.push_back("end HOB missing: heap offset " + HexText(EndOffset, 4) + ", where the list ends, holds type " +
                       HexText(End.HobType, 4));
  }
}

// The PHIT's bounds against the list as the Foundation built it.
void CheckPhitBounds(const EFI_HOB_HANDOFF_INFO_TABLE &Phit, const HeapView &V, std::vector<std::string> &Problems) {
  const std::size_t HeapSize = V.HeapSize, EndOffset = V.EndOffset;
  auto Address = [&V](std::size_t Offset) {
    return static_cast<EFI_PHYSICAL_ADDRESS>(reinterpret_cast<std::uintptr_t>(V.Heap + Offset));
  };
  auto Describe = [&V](EFI_PHYSICAL_ADDRESS A) {
    std::string S = HexText(A, 8);
    auto Base = static_cast<EFI_PHYSICAL_ADDRESS>(reinterpret_cast<std::uintptr_t>(V.Heap));
    if (A >= Base && A - Base <= V.HeapSize) S += " (heap offset " + HexText(A - Base, 4) + ")";
    return S;
  };
  if (Phit.EfiEndOfHobList != Address(EndOffset)) {
    Problems.push_back("PHIT EfiEndOfHobList " + Describe(Phit.EfiEndOfHobList) + " is not the end HOB at " +
                       Describe(Address(EndOffset)));
  }
  if (Phit.EfiFreeMemoryBottom != Address(EndOffset + kGenericHeader)) {
    Problems.push_back("PHIT EfiFreeMemoryBottom " + Describe(Phit.EfiFreeMemoryBottom) +
                       " is not right behind the end HOB, at " + Describe(Address(EndOffset + kGenericHeader)));
  }
  if (Phit.EfiFreeMemoryTop != Address(HeapSize) || Phit.EfiFreeMemoryTop < Phit.EfiFreeMemoryBottom) {
    Problems.push_back("PHIT EfiFreeMemoryTop " + Describe(Phit.EfiFreeMemoryTop) + " is not the heap's top, " +
                       Describe(Address(HeapSize)));
  }
  if (Phit.EfiMemoryBottom != Address(0) || Phit.EfiMemoryTop != Address(HeapSize)) {
    Problems.push_back("PHIT memory range [" + Describe(Phit.EfiMemoryBottom) + ", " + Describe(Phit.EfiMemoryTop) +
                       ") is not the heap [" + Describe(Address(0)) + ", " + Describe(Address(HeapSize)) + ")");
  }
}

}  // namespace

std::vector<std::string> Foundation::Impl::Validate() const {
  std::vector<std::string> Problems;
  EFI_HOB_HANDOFF_INFO_TABLE Phit;
  std::memcpy(&Phit, Heap, sizeof(Phit));
  const HeapView View{Heap, HeapSize, EndOffset};
  CheckPhitHeader(Phit, BootMode, Problems);
  CheckWalk(View, Problems);
  CheckPhitBounds(Phit, View, Problems);
  return Problems;
}

void *Foundation::HobList() const { return Self->Heap; }
std::vector<const EFI_HOB_GENERIC_HEADER *> Foundation::Hobs() const {
  std::vector<const EFI_HOB_GENERIC_HEADER *> Out;
  Self->Walk(Out);
  return Out;
}
void Foundation::Hobs(std::vector<const EFI_HOB_GENERIC_HEADER *> &Out) const { Self->Walk(Out); }
std::vector<std::string> Foundation::ValidateHobList() const { return Self->Validate(); }
std::size_t Foundation::PoolBytes() const { return Self->PoolBytes; }
std::size_t Foundation::PoolHobBytes() const { return Self->PoolHobBytes; }
std::size_t Foundation::HobBytes() const { return Self->HobBytes; }
// The end HOB's 8 bytes are already taken off: a fresh heap of 262144 bytes reports 262080.
std::size_t Foundation::FreeHeapBytes() const { return Self->FreeBytes(); }

}  // namespace portolan::host
