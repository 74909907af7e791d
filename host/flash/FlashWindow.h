// SPDX-License-Identifier: Apache-2.0
// A flash image mapped at the top of the 32-bit physical address space, the
// way the chipset decodes a firmware part: its last byte at 0xFFFFFFFF.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error/HostError.h"

namespace portolan::host {

struct FlashWindowError : HostError {
  using HostError::HostError;
};

class FlashWindow {
 public:
  static constexpr std::uint32_t kMaxSize = 16u << 20;
  static constexpr std::uint32_t kSizeGranule = 4096;

  // Throws FlashWindowError naming the file and the problem (missing, not a
  // regular file, unreadable, size not a multiple of 4 KiB, over 16 MiB, empty).
  static FlashWindow FromFile(const std::string &Path);
  static FlashWindow FromBuffer(std::span<const std::uint8_t> Image, const std::string &What = "image");

  // How a rewritable window keeps the module from writing it: Best is a
  // protection key where the machine has one, else a second, writable
  // mapping; Mapping asks for the second mapping (to test it). Key rights
  // belong to a thread: a keyed window can be read only by the thread that
  // made the first one and by threads it starts later, and by no signal
  // handler.
  enum class RewriteGuard { Best, Mapping };
  // An erased window of Size bytes (a multiple of the page size) that a harness
  // rewrites from run to run, read-only to the module between guard pages, so
  // that no rewrite changes a protection or maps anything.
  static FlashWindow Rewritable(std::uint32_t Size, std::uint8_t Erased, RewriteGuard Guard = RewriteGuard::Best);
  // Copies Data to Offset, cut at the window's top, through the writable
  // mapping or with the key's writes opened for the copy alone; only for a
  // Rewritable window.
  void Write(std::uint32_t Offset, std::span<const std::uint8_t> Data);
  // Erases again only what Write wrote since the last Erase, so a large
  // window costs what its content costs.
  void Erase();
  std::uint8_t ErasedByte() const { return Erased_; }
  // Whether this rewritable window is guarded by a protection key.
  bool KeyGuarded() const { return WriteKey_ >= 0; }
  // What Write wrote since the last Erase (offset, length); every other byte is ErasedByte().
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> &Written() const { return Written_; }

  // The window of this image's top Size() - Skip bytes, between guard pages of
  // its own, as a firmware with a higher flash base sees the part: for a
  // file's window a second mapping of the file, else a copy. Skip is a
  // multiple of 4 KiB below Size().
  FlashWindow Tail(std::uint32_t Skip) const;

  FlashWindow(FlashWindow &&Other) noexcept;
  FlashWindow &operator=(FlashWindow &&Other) noexcept;
  ~FlashWindow();

  // Makes this the window that the module's FlashRange() decodes. The
  // destructor empties the platform's window if this one is active.
  void Activate() const;

  std::uint32_t Base() const { return Base_; }  // 4 GiB - Size
  std::uint32_t Size() const { return Size_; }
  // The image bytes, read-only, with inaccessible guard pages on both sides.
  const std::uint8_t *Data() const { return Data_; }
  std::span<const std::uint8_t> Bytes() const { return {Data_, Size_}; }
  // Host pointer for a physical address inside the window, or null.
  const std::uint8_t *At(std::uint32_t Address) const;

 private:
  FlashWindow() = default;
  static FlashWindow KeyedWindow(std::uint32_t Size, int Key);
  static FlashWindow SharedWindow(std::uint32_t Size);
  static FlashWindow MapFile(int Fd, std::uint64_t Offset, std::size_t Size, const std::string &What,
                             bool Shared = false);
  std::uint8_t *Mapping_ = nullptr;  // guard page, image, guard page
  std::size_t MappingSize_ = 0;
  const std::uint8_t *Data_ = nullptr;
  std::uint32_t Base_ = 0;
  std::uint32_t Size_ = 0;
  int File_ = -1;                     // the mapped file's descriptor, kept for Tail
  std::uint64_t FileOffset_ = 0;      // where Data() lies in it
  std::uint8_t *Writable_ = nullptr;  // where a Rewritable window is written: Data() itself when keyed
  int WriteKey_ = -1;                 // the protection key that a keyed window's writes open
  std::uint8_t Erased_ = 0xFF;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> Written_;  // offset, length since the last Erase
};

// Makes Window the one the module's FlashRange() decodes until this object
// goes, and then the one that was active before it again, however the scope
// is left. The earlier window must outlive the scope.
class ActiveWindow {
 public:
  explicit ActiveWindow(const FlashWindow &Window);
  ActiveWindow(const ActiveWindow &) = delete;
  ActiveWindow &operator=(const ActiveWindow &) = delete;
  ~ActiveWindow();

 private:
  const std::uint8_t *Earlier_;
  std::uint32_t EarlierSize_;
};

}  // namespace portolan::host
