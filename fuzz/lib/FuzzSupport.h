// SPDX-License-Identifier: Apache-2.0
// What the fuzz bodies share: a reader that decodes any byte string into run
// parameters, the matching writer for seeds and tests, the invariant trap, and
// a pool that hands out exact-size blocks so that a read one byte past a
// record copy is caught by AddressSanitizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "PiPeiServices.h"
#include "flash/FlashWindow.h"
#include "foundation/Foundation.h"

namespace portolan::fuzz {

using Bytes = std::vector<std::uint8_t>;

// Parameters from the front of an input. Past the end every read gives 0, so
// every input decodes to some run; fields are little-endian.
class InputReader {
 public:
  explicit InputReader(std::span<const std::uint8_t> Input) : Input_(Input) {}

  std::uint8_t U8();
  std::uint16_t U16();
  std::uint32_t U32();
  std::uint64_t U64();
  // Up to Count bytes: fewer at the end of the input.
  std::span<const std::uint8_t> Take(std::size_t Count);
  std::span<const std::uint8_t> Rest();
  bool AtEnd() const { return Position_ >= Input_.size(); }
  // How many bytes have been read (the input's size once past its end).
  std::size_t Position() const { return AtEnd() ? Input_.size() : Position_; }

 private:
  std::span<const std::uint8_t> Input_;
  std::size_t Position_ = 0;
};

// Writes what InputReader reads.
class InputWriter {
 public:
  InputWriter &U8(std::uint8_t Value);
  InputWriter &U16(std::uint16_t Value);
  InputWriter &U32(std::uint32_t Value);
  InputWriter &U64(std::uint64_t Value);
  InputWriter &Append(std::span<const std::uint8_t> Data);
  const Bytes &Data() const { return Data_; }

 private:
  Bytes Data_;
};

// An image as segments over an erased window: repeated (u32 offset from the
// window base, u16 length, bytes). Offsets wrap at the window size and a
// segment is cut at the window's top, so any byte string is a valid image.
void EncodeSegments(std::span<const std::uint8_t> Image, std::uint8_t Erased, InputWriter &Out);
// The same for a part of the window that starts At bytes above its base.
void EncodeSegments(std::span<const std::uint8_t> Part, std::uint32_t At, std::uint8_t Erased, InputWriter &Out);
Bytes DecodeSegments(InputReader &In, std::uint32_t WindowSize, std::uint8_t Erased);

// DecodeSegments straight into a flash window kept from run to run (one
// host::FlashWindow::Rewritable per size and erase value), made the
// platform's window. Only the bytes the last run wrote are erased again, so an
// 8 MiB window costs what its content costs. The bytes stay valid until the
// next call.
std::span<const std::uint8_t> MapSegments(InputReader &In, std::uint32_t WindowSize, std::uint8_t Erased);
// The kept window itself, erased and active, for a body that writes more than
// segments; WriteSegments decodes segments into it.
host::FlashWindow &KeptWindow(std::uint32_t WindowSize, std::uint8_t Erased);
void WriteSegments(InputReader &In, host::FlashWindow &Window);
// The same kept window holding Data at Offset and erased bytes elsewhere.
std::span<const std::uint8_t> MapBytes(std::span<const std::uint8_t> Data, std::uint32_t Offset,
                                       std::uint32_t WindowSize, std::uint8_t Erased);

// The Slot-th Foundation of Config's heap size kept across inputs, reset to Config (a new one per
// input would cost more than the module's run). Its log keeps each call's
// service and status but no argument text, which the checks never read.
host::Foundation &ReusedFoundation(unsigned Slot, host::FoundationConfig Config);

// Prints what broke and where, then traps: the fuzzer keeps the input.
[[noreturn]] void InvariantBroken(const char *What, const char *File, int Line);

#define FUZZ_CHECK(Condition, What)                                \
  do {                                                             \
    if (!(Condition)) {                                            \
      ::portolan::fuzz::InvariantBroken(What, __FILE__, __LINE__); \
    }                                                              \
  } while (0)

// Interposes on the Foundation's services so that AllocatePool hands out
// blocks of exactly the size asked, each between poisoned red zones (the
// Foundation still grants, counts and fault-injects each request first; its
// own buffer goes unused). One at a time. Every other service the module
// calls is passed through to the Foundation unchanged. Construct after
// Foundation::Activate(); the destructor poisons the blocks again and
// re-activates the Foundation.
class ExactPool {
 public:
  explicit ExactPool(host::Foundation &Pei);
  ~ExactPool();
  ExactPool(const ExactPool &) = delete;
  ExactPool &operator=(const ExactPool &) = delete;

  struct Block {
    std::uint8_t *Data;
    std::size_t Size;
  };
  // Every block granted, in order.
  const std::vector<Block> &Blocks() const { return Blocks_; }
  // The block holding [Address, Address + Length), or null.
  const Block *Holding(const void *Address, std::size_t Length) const;

 private:
  static EFI_STATUS EFIAPI InstallPpi(CONST EFI_PEI_SERVICES **Services, CONST EFI_PEI_PPI_DESCRIPTOR *List);
  static EFI_STATUS EFIAPI SetBootMode(CONST EFI_PEI_SERVICES **Services, EFI_BOOT_MODE Mode);
  static EFI_STATUS EFIAPI GetHobList(CONST EFI_PEI_SERVICES **Services, VOID **HobList);
  static EFI_STATUS EFIAPI CreateHob(CONST EFI_PEI_SERVICES **Services, UINT16 Type, UINT16 Length, VOID **Hob);
  static EFI_STATUS EFIAPI FfsFindNextVolume(CONST EFI_PEI_SERVICES **Services, UINTN Instance,
                                             EFI_PEI_FV_HANDLE *Handle);
  static EFI_STATUS EFIAPI AllocatePool(CONST EFI_PEI_SERVICES **Services, UINTN Size, VOID **Buffer);

  host::Foundation &Pei_;
  EFI_PEI_SERVICES Table_;
  const EFI_PEI_SERVICES *TablePointer_;
  // The emulated descriptor table: the services pointer sits just below its base.
  alignas(16) std::uint8_t Idt_[32];
  std::vector<Block> Blocks_;
};

// The fill a body gives a caller's buffer, so that a byte written shows.
inline constexpr std::uint8_t kBufferFill = 0x5A;
// TRUE when Data[From, To) (empty when From >= To) holds only kBufferFill. One
// compare per 4 KiB rather than a sanitized load per byte: buffers run to 64 KiB.
bool StillFilled(const std::uint8_t *Data, std::size_t From, std::size_t To);

// Snapshot of every HOB's bytes, one after another, for comparing the list
// before and after (each HOB's length is among its bytes, so equal snapshots
// are equal lists). Into is the caller's, kept from input to input with its
// capacity, as are GuidHobs': a per-input container costs the sanitizer's
// allocator more than the checks it serves.
const Bytes &HobListBytes(const host::Foundation &Pei, Bytes &Into);

// Every GUID-extension HOB in the list, in order (the Foundation itself makes none).
const std::vector<const EFI_HOB_GUID_TYPE *> &GuidHobs(const host::Foundation &Pei,
                                                       std::vector<const EFI_HOB_GUID_TYPE *> &Into);

}  // namespace portolan::fuzz
