// SPDX-License-Identifier: Apache-2.0
#include "fuzz/lib/FuzzSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/mman.h>
#include <utility>

#include <sanitizer/asan_interface.h>

#include "platform/host/HostPlatform.h"

namespace portolan::fuzz {

std::uint8_t InputReader::U8() {
  if (Position_ >= Input_.size()) {
    return 0;
  }
  return Input_[Position_++];
}

std::uint16_t InputReader::U16() {
  std::uint16_t Low = U8();
  return static_cast<std::uint16_t>(Low | (U8() << 8));
}

std::uint32_t InputReader::U32() {
  std::uint32_t Low = U16();
  return Low | (static_cast<std::uint32_t>(U16()) << 16);
}

std::uint64_t InputReader::U64() {
  std::uint64_t Low = U32();
  return Low | (static_cast<std::uint64_t>(U32()) << 32);
}

std::span<const std::uint8_t> InputReader::Take(std::size_t Count) {
  std::size_t Left = Position_ < Input_.size() ? Input_.size() - Position_ : 0;
  std::size_t N = Count < Left ? Count : Left;
  auto Part = Input_.subspan(Position_ < Input_.size() ? Position_ : Input_.size(), N);
  Position_ += N;
  return Part;
}

std::span<const std::uint8_t> InputReader::Rest() { return Take(Input_.size()); }

InputWriter &InputWriter::U8(std::uint8_t Value) {
  Data_.push_back(Value);
  return *this;
}

InputWriter &InputWriter::U16(std::uint16_t Value) {
  U8(static_cast<std::uint8_t>(Value));
  return U8(static_cast<std::uint8_t>(Value >> 8));
}

InputWriter &InputWriter::U32(std::uint32_t Value) {
  U16(static_cast<std::uint16_t>(Value));
  return U16(static_cast<std::uint16_t>(Value >> 16));
}

InputWriter &InputWriter::U64(std::uint64_t Value) {
  U32(static_cast<std::uint32_t>(Value));
  return U32(static_cast<std::uint32_t>(Value >> 32));
}

InputWriter &InputWriter::Append(std::span<const std::uint8_t> Data) {
  Data_.insert(Data_.end(), Data.begin(), Data.end());
  return *this;
}

void EncodeSegments(std::span<const std::uint8_t> Image, std::uint8_t Erased, InputWriter &Out) {
  EncodeSegments(Image, 0, Erased, Out);
}

void EncodeSegments(std::span<const std::uint8_t> Image, std::uint32_t At, std::uint8_t Erased, InputWriter &Out) {
  // Runs of non-erased bytes; short erased gaps stay inside a run so that a
  // header with a few erased bytes in it is one segment.
  constexpr std::size_t kGap = 32;
  constexpr std::size_t kMaxRun = 0xFFFF;
  std::size_t I = 0;
  while (I < Image.size()) {
    if (Image[I] == Erased) {
      ++I;
      continue;
    }
    std::size_t Start = I;
    std::size_t LastUsed = I;
    while (I < Image.size() && I - Start < kMaxRun) {
      if (Image[I] != Erased) {
        LastUsed = I;
      } else if (I - LastUsed > kGap) {
        break;
      }
      ++I;
    }
    std::size_t Length = LastUsed + 1 - Start;
    Out.U32(static_cast<std::uint32_t>(At + Start)).U16(static_cast<std::uint16_t>(Length));
    Out.Append(Image.subspan(Start, Length));
    I = LastUsed + 1;
  }
}

Bytes DecodeSegments(InputReader &In, std::uint32_t WindowSize, std::uint8_t Erased) {
  Bytes Image(WindowSize, Erased);
  while (!In.AtEnd()) {
    std::uint32_t Offset = In.U32() % WindowSize;
    std::uint16_t Length = In.U16();
    auto Data = In.Take(Length);
    std::size_t Room = WindowSize - Offset;
    std::size_t N = Data.size() < Room ? Data.size() : Room;
    std::memcpy(Image.data() + Offset, Data.data(), N);
  }
  return Image;
}

// One rewritable window per size and erase value, kept from input to input and
// erased again of what the last input wrote.
host::FlashWindow &KeptWindow(std::uint32_t Size, std::uint8_t Erased) {
  static std::vector<host::FlashWindow> Windows;
  for (auto &W : Windows) {
    if (W.Size() == Size && W.ErasedByte() == Erased) {
      W.Erase();
      W.Activate();
      return W;
    }
  }
  Windows.push_back(host::FlashWindow::Rewritable(Size, Erased));
  Windows.back().Activate();
  return Windows.back();
}

void WriteSegments(InputReader &In, host::FlashWindow &Window) {
  while (!In.AtEnd()) {
    std::uint32_t Offset = In.U32() % Window.Size();
    std::uint16_t Length = In.U16();
    Window.Write(Offset, In.Take(Length));
  }
}

std::span<const std::uint8_t> MapSegments(InputReader &In, std::uint32_t WindowSize, std::uint8_t Erased) {
  host::FlashWindow &W = KeptWindow(WindowSize, Erased);
  WriteSegments(In, W);
  return W.Bytes();
}

std::span<const std::uint8_t> MapBytes(std::span<const std::uint8_t> Data, std::uint32_t Offset,
                                       std::uint32_t WindowSize, std::uint8_t Erased) {
  host::FlashWindow &W = KeptWindow(WindowSize, Erased);
  W.Write(Offset, Data);
  return W.Bytes();
}

host::Foundation &ReusedFoundation(unsigned Slot, host::FoundationConfig Config) {
  // One per slot and heap size: a Reset to another size would allocate and
  // fault in a fresh heap, which is most of what a small run costs.
  struct Kept {
    unsigned Slot;
    std::size_t HeapSize;
    std::unique_ptr<host::Foundation> Pei;
  };
  static std::vector<Kept> Foundations;
  Config.LogArguments = false;
  for (auto &K : Foundations) {
    if (K.Slot == Slot && K.HeapSize == Config.HeapSize) {
      K.Pei->Reset(Config);
      return *K.Pei;
    }
  }
  Foundations.push_back({Slot, Config.HeapSize, std::make_unique<host::Foundation>(Config)});
  return *Foundations.back().Pei;
}

void InvariantBroken(const char *What, const char *File, int Line) {
  std::fprintf(stderr, "invariant broken: %s (%s:%d)\n", What, File, Line);
  std::fflush(stderr);
  __builtin_trap();
}

namespace {
ExactPool *gActivePool = nullptr;

// The block list of the last ExactPool, handed to the next with its capacity.
std::vector<ExactPool::Block> &SpareBlocks() {
  static std::vector<ExactPool::Block> Spare;
  return Spare;
}

// Pool blocks are cut from one arena, each between poisoned red zones that
// grow with the block as the sanitizer's own do, so a read past a block's end
// or before its start is caught as with malloc's blocks, without the
// sanitizer allocator's stack traces and quarantine for every block (about 6 %
// of an input). Inputs take the arena's two halves in turn and what an input
// used is poisoned again when its pool ends, so a block read after its input,
// or during the next, is caught too.
class PoolArena {
 public:
  // Every grant takes at least a pool HOB header of 8 bytes of the
  // Foundation's heap (1 MiB at most) and here at most its size, a sixteenth
  // of it and 47 bytes, so an input uses at most about 6 MiB of its half.
  static constexpr std::size_t kHalf = 8u << 20;
  static constexpr std::size_t kMinRedZone = 32;
  static constexpr std::size_t kMaxRedZone = 2048;

  static PoolArena &Get() {
    static PoolArena Arena;
    return Arena;
  }

  std::uint8_t *Cut(std::size_t Size) {
    const std::size_t Start = (Used_ + RedZone_ + 15) & ~std::size_t{15};
    if (Half_ == nullptr || Start > kHalf || Size > kHalf - Start) {
      InvariantBroken("the exact pool's arena is too small for one input", __FILE__, __LINE__);
    }
    Used_ = Start + Size;
    RedZone_ = std::clamp(Size / 16, kMinRedZone, kMaxRedZone);
    ASAN_UNPOISON_MEMORY_REGION(Half_ + Start, Size);
    return Half_ + Start;
  }

  void Release() {
    if (Half_ == nullptr) return;
    ASAN_POISON_MEMORY_REGION(Half_, Used_);
    Used_ = 0;
    RedZone_ = kMinRedZone;
    Half_ = Half_ == Base_ ? Base_ + kHalf : Base_;
  }

 private:
  PoolArena() {
    void *Mapping =
        mmap(nullptr, 2 * kHalf, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (Mapping == MAP_FAILED) return;
    Base_ = static_cast<std::uint8_t *>(Mapping);
    Half_ = Base_;
    ASAN_POISON_MEMORY_REGION(Base_, 2 * kHalf);
  }

  std::uint8_t *Base_ = nullptr;
  std::uint8_t *Half_ = nullptr;  // the half this input cuts from
  std::size_t Used_ = 0;
  std::size_t RedZone_ = kMinRedZone;  // after the last block cut
};
}  // namespace

// The interposed table is what the module sees; the Foundation finds itself
// from its own services pointer, so each call is passed on with that one.
EFI_STATUS EFIAPI ExactPool::InstallPpi(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_PPI_DESCRIPTOR *List) {
  auto Real = gActivePool->Pei_.Services();
  return (*Real)->InstallPpi(Real, List);
}

EFI_STATUS EFIAPI ExactPool::SetBootMode(CONST EFI_PEI_SERVICES **, EFI_BOOT_MODE Mode) {
  auto Real = gActivePool->Pei_.Services();
  return (*Real)->SetBootMode(Real, Mode);
}

EFI_STATUS EFIAPI ExactPool::GetHobList(CONST EFI_PEI_SERVICES **, VOID **HobList) {
  auto Real = gActivePool->Pei_.Services();
  return (*Real)->GetHobList(Real, HobList);
}

EFI_STATUS EFIAPI ExactPool::CreateHob(CONST EFI_PEI_SERVICES **, UINT16 Type, UINT16 Length, VOID **Hob) {
  auto Real = gActivePool->Pei_.Services();
  return (*Real)->CreateHob(Real, Type, Length, Hob);
}

EFI_STATUS EFIAPI ExactPool::FfsFindNextVolume(CONST EFI_PEI_SERVICES **, UINTN Instance, EFI_PEI_FV_HANDLE *Handle) {
  auto Real = gActivePool->Pei_.Services();
  return (*Real)->FfsFindNextVolume(Real, Instance, Handle);
}

EFI_STATUS EFIAPI ExactPool::AllocatePool(CONST EFI_PEI_SERVICES **, UINTN Size, VOID **Buffer) {
  auto Real = gActivePool->Pei_.Services();
  VOID *Granted = nullptr;
  EFI_STATUS Status = (*Real)->AllocatePool(Real, Size, &Granted);
  if (EFI_ERROR(Status) || Buffer == nullptr) {
    return Status;
  }
  // Contents as undefined as the Foundation's; a pattern makes stale reads visible.
  std::uint8_t *Block = PoolArena::Get().Cut(Size);
  std::memset(Block, 0xCC, Size);
  gActivePool->Blocks_.push_back({Block, Size});
  *Buffer = Block;
  return Status;
}

ExactPool::ExactPool(host::Foundation &Pei) : Pei_(Pei), Blocks_(std::move(SpareBlocks())) {
  FUZZ_CHECK(gActivePool == nullptr, "two exact pools at once share one arena");
  Blocks_.clear();
  std::memcpy(&Table_, *Pei.Services(), sizeof(Table_));
  Table_.InstallPpi = InstallPpi;
  Table_.SetBootMode = SetBootMode;
  Table_.GetHobList = GetHobList;
  Table_.CreateHob = CreateHob;
  Table_.FfsFindNextVolume = FfsFindNextVolume;
  Table_.AllocatePool = AllocatePool;
  TablePointer_ = &Table_;
  const EFI_PEI_SERVICES **Slot = &TablePointer_;
  std::memset(Idt_, 0, sizeof(Idt_));
  std::memcpy(Idt_, &Slot, sizeof(Slot));
  gActivePool = this;
  HostSetIdtBase(Idt_ + sizeof(Slot));
}

ExactPool::~ExactPool() {
  PoolArena::Get().Release();
  Blocks_.clear();
  SpareBlocks() = std::move(Blocks_);
  if (gActivePool == this) {
    gActivePool = nullptr;
    Pei_.Activate();
  }
}

const ExactPool::Block *ExactPool::Holding(const void *Address, std::size_t Length) const {
  auto P = reinterpret_cast<std::uintptr_t>(Address);
  for (auto &B : Blocks_) {
    auto Start = reinterpret_cast<std::uintptr_t>(B.Data);
    if (P >= Start && P - Start <= B.Size && Length <= B.Size - (P - Start)) {
      return &B;
    }
  }
  return nullptr;
}

bool StillFilled(const std::uint8_t *Data, std::size_t From, std::size_t To) {
  static const Bytes kFilled(4096, kBufferFill);
  for (std::size_t At = From; At < To; At += kFilled.size()) {
    const std::size_t N = To - At < kFilled.size() ? To - At : kFilled.size();
    if (std::memcmp(Data + At, kFilled.data(), N) != 0) {
      return false;
    }
  }
  return true;
}

namespace {

const std::vector<const EFI_HOB_GENERIC_HEADER *> &WalkedHobs(const host::Foundation &Pei) {
  static std::vector<const EFI_HOB_GENERIC_HEADER *> Walked;
  Pei.Hobs(Walked);
  return Walked;
}

}  // namespace

const Bytes &HobListBytes(const host::Foundation &Pei, Bytes &Into) {
  Into.clear();
  for (auto *Hob : WalkedHobs(Pei)) {
    auto *P = reinterpret_cast<const std::uint8_t *>(Hob);
    Into.insert(Into.end(), P, P + Hob->HobLength);
  }
  return Into;
}

const std::vector<const EFI_HOB_GUID_TYPE *> &GuidHobs(const host::Foundation &Pei,
                                                       std::vector<const EFI_HOB_GUID_TYPE *> &Into) {
  Into.clear();
  for (auto *Hob : WalkedHobs(Pei)) {
    if (Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      Into.push_back(reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Hob));
    }
  }
  return Into;
}

}  // namespace portolan::fuzz
