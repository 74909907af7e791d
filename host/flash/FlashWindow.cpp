// SPDX-License-Identifier: Apache-2.0
// The image sits in a read-only mapping between two inaccessible pages, its
// last byte against the upper guard, so a read one byte outside faults.
#include "FlashWindow.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "files/LooksLike.h"
#include "files/RegularFile.h"
#include "platform/host/HostPlatform.h"
#include "platform/Platform.h"

namespace portolan::host {
namespace {

std::size_t PageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// The size problem of an image, or empty when the size is acceptable.
std::string SizeProblem(std::uint64_t Size) {
  if (Size == 0) return "empty (a flash image needs at least 4 KiB)";
  if (Size > FlashWindow::kMaxSize) {
    return "size " + std::to_string(Size) + " bytes is over the 16 MiB limit";
  }
  if (Size % FlashWindow::kSizeGranule != 0) {
    return "size " + std::to_string(Size) + " bytes is not a multiple of 4 KiB";
  }
  return {};
}

[[noreturn]] void Fail(const std::string &What, const std::string &Problem) {
  throw FlashWindowError(What + ": " + Problem);
}

}  // namespace

FlashWindow FlashWindow::FromBuffer(std::span<const std::uint8_t> Image, const std::string &What) {
  if (std::string Problem = SizeProblem(Image.size()); !Problem.empty()) Fail(What, Problem);

  const std::size_t Page = PageSize();
  const std::size_t DataPages = (Image.size() + Page - 1) / Page;
  FlashWindow W;
  W.MappingSize_ = (DataPages + 2) * Page;
  void *Mapping = mmap(nullptr, W.MappingSize_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Mapping == MAP_FAILED)
    Fail(What, std::string("cannot map ") + std::to_string(W.MappingSize_) + " bytes: " + std::strerror(errno));
  W.Mapping_ = static_cast<std::uint8_t *>(Mapping);
  // Against the upper guard page: the end of the window is where overruns go.
  std::uint8_t *Data = W.Mapping_ + Page + (DataPages * Page - Image.size());
  if (mprotect(W.Mapping_ + Page, DataPages * Page, PROT_READ | PROT_WRITE) != 0) {
    Fail(What, std::string("cannot make the image writable: ") + std::strerror(errno));
  }
  std::memcpy(Data, Image.data(), Image.size());
  if (mprotect(W.Mapping_ + Page, DataPages * Page, PROT_READ) != 0) {
    Fail(What, std::string("cannot make the image read-only: ") + std::strerror(errno));
  }
  W.Data_ = Data;
  W.Size_ = static_cast<std::uint32_t>(Image.size());
  W.Base_ = static_cast<std::uint32_t>(FLASH_WINDOW_END - W.Size_);
  return W;
}

// Size bytes of the file from Offset, read-only between two guard pages, the
// last byte against the upper one as for a copied image: mapped, not copied.
// Shared, the view follows writes through another mapping of the file.
FlashWindow FlashWindow::MapFile(int Fd, std::uint64_t Offset, std::size_t Size, const std::string &What, bool Shared) {
  const std::size_t Page = PageSize();
  FlashWindow W;
  W.MappingSize_ = Size + 2 * Page;
  void *Mapping = mmap(nullptr, W.MappingSize_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Mapping == MAP_FAILED) {
    Fail(What, std::string("cannot map ") + std::to_string(W.MappingSize_) + " bytes: " + std::strerror(errno));
  }
  W.Mapping_ = static_cast<std::uint8_t *>(Mapping);
  const int Sharing = Shared ? MAP_SHARED : MAP_PRIVATE;
  if (mmap(W.Mapping_ + Page, Size, PROT_READ, Sharing | MAP_FIXED, Fd, static_cast<off_t>(Offset)) == MAP_FAILED) {
    Fail(What, std::string("cannot map: ") + std::strerror(errno));
  }
  W.File_ = fcntl(Fd, F_DUPFD_CLOEXEC, 0);
  if (W.File_ < 0) Fail(What, std::string("cannot keep the file open: ") + std::strerror(errno));
  W.FileOffset_ = Offset;
  W.Data_ = W.Mapping_ + Page;
  W.Size_ = static_cast<std::uint32_t>(Size);
  W.Base_ = static_cast<std::uint32_t>(FLASH_WINDOW_END - W.Size_);
  return W;
}

namespace {

// The one protection key of every keyed rewritable window, allocated once
// with writes disabled, or -1 where the processor or kernel has none.
int WindowWriteKey() {
  static const int Key = pkey_alloc(0, PKEY_DISABLE_WRITE);
  return Key;
}

// Lets this thread write the keyed windows for as long as it lives.
class KeyedWrites {
 public:
  explicit KeyedWrites(int Key) : Key_(Key) {
    if (Key_ >= 0) (void)pkey_set(Key_, 0);
  }
  ~KeyedWrites() {
    if (Key_ >= 0) (void)pkey_set(Key_, PKEY_DISABLE_WRITE);
  }
  KeyedWrites(const KeyedWrites &) = delete;
  KeyedWrites &operator=(const KeyedWrites &) = delete;

 private:
  int Key_;
};

constexpr std::size_t kHugePage = 2u << 20;

}  // namespace

FlashWindow FlashWindow::Rewritable(std::uint32_t Size, std::uint8_t Erased, RewriteGuard Guard) {
  const std::size_t Page = PageSize();
  if (Size == 0 || Size > kMaxSize || Size % Page != 0) {
    Fail("rewritable window", "size " + std::to_string(Size) + " is not a page multiple up to 16 MiB");
  }
  const int Key = Guard == RewriteGuard::Best ? WindowWriteKey() : -1;
  FlashWindow W = Key >= 0 ? KeyedWindow(Size, Key) : SharedWindow(Size);
  W.Erased_ = Erased;
  KeyedWrites Open(W.WriteKey_);
  std::memset(W.Writable_, Erased, Size);
  return W;
}

// One private mapping on huge pages where it can have them, its top against
// the upper guard page, tagged with the write key: the harness opens writes
// for a copy with one register write, where a protection change would cost a
// system call and the TLB. An 8 MiB window read at every KiB then misses the
// TLB four times, not two thousand.
FlashWindow FlashWindow::KeyedWindow(std::uint32_t Size, int Key) {
  const std::size_t Page = PageSize();
  FlashWindow W;
  W.MappingSize_ = Size + kHugePage + 2 * Page;
  void *Mapping = mmap(nullptr, W.MappingSize_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Mapping == MAP_FAILED) {
    Fail("rewritable window", std::string("cannot map it: ") + std::strerror(errno));
  }
  W.Mapping_ = static_cast<std::uint8_t *>(Mapping);
  const auto Lowest = reinterpret_cast<std::uintptr_t>(W.Mapping_) + Page + Size;
  auto *Data = reinterpret_cast<std::uint8_t *>((Lowest + kHugePage - 1) / kHugePage * kHugePage - Size);
  if (pkey_mprotect(Data, Size, PROT_READ | PROT_WRITE, Key) != 0) {
    return SharedWindow(Size);  // a key this mapping cannot take: as without one
  }
  (void)madvise(Data, Size, MADV_HUGEPAGE);  // an optimisation only
  W.Data_ = Data;
  W.Writable_ = Data;
  W.WriteKey_ = Key;
  W.Size_ = Size;
  W.Base_ = static_cast<std::uint32_t>(FLASH_WINDOW_END - W.Size_);
  return W;
}

// Where there is no protection key: one memory file mapped read-only between
// guard pages and again writable, so no rewrite changes a protection either.
FlashWindow FlashWindow::SharedWindow(std::uint32_t Size) {
  int Fd = memfd_create("portolan-flash-window", MFD_CLOEXEC);
  if (Fd < 0 || ftruncate(Fd, Size) != 0) {
    int Error = errno;
    if (Fd >= 0) close(Fd);
    Fail("rewritable window", std::string("cannot make its memory file: ") + std::strerror(Error));
  }
  FlashWindow W;
  try {
    W = MapFile(Fd, 0, Size, "rewritable window", true);
  } catch (...) {
    close(Fd);
    throw;
  }
  void *Writable = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_SHARED, Fd, 0);
  close(Fd);
  if (Writable == MAP_FAILED) {
    Fail("rewritable window", std::string("cannot map it writable: ") + std::strerror(errno));
  }
  W.Writable_ = static_cast<std::uint8_t *>(Writable);
  return W;
}

void FlashWindow::Write(std::uint32_t Offset, std::span<const std::uint8_t> Data) {
  if (Writable_ == nullptr || Offset >= Size_) return;
  const std::size_t Room = Size_ - Offset;
  const std::size_t Length = Data.size() < Room ? Data.size() : Room;
  if (Length == 0) return;
  {
    KeyedWrites Open(WriteKey_);
    std::memcpy(Writable_ + Offset, Data.data(), Length);
  }
  Written_.emplace_back(Offset, static_cast<std::uint32_t>(Length));
}

void FlashWindow::Erase() {
  if (Written_.empty()) return;
  KeyedWrites Open(WriteKey_);
  for (auto [Offset, Length] : Written_) {
    std::memset(Writable_ + Offset, Erased_, Length);
  }
  Written_.clear();
}

FlashWindow FlashWindow::FromFile(const std::string &Path) {
  try {
    const RegularFile File = RegularFile::Open(Path);
    if (std::string Problem = SizeProblem(File.Size()); !Problem.empty()) {
      if (File.Size() <= kMaxSize && LooksLikeLayoutFile(File.ReadFirst(kLooksLikeBytes))) {
        Problem += ": it looks like a layout file (JSON); portolan build LAYOUT -o IMAGE makes the image it describes";
      }
      Fail(Path, Problem);
    }
    const std::size_t Size = static_cast<std::size_t>(File.Size());
    // Pages larger than the 4 KiB granule would leave the image's end short
    // of the guard page: such an image is copied instead.
    if (Size % PageSize() != 0) return FromBuffer(File.ReadAll(), Path);
    return MapFile(File.Descriptor(), 0, Size, Path);
  } catch (const FileError &E) {
    throw FlashWindowError(E.what());
  }
}

FlashWindow FlashWindow::Tail(std::uint32_t Skip) const {
  if (Skip >= Size_ || Skip % kSizeGranule != 0) {
    Fail("image", "no window of the top " + std::to_string(std::int64_t{Size_} - Skip) + " bytes");
  }
  const std::uint64_t Offset = FileOffset_ + Skip;
  if (File_ >= 0 && Offset % PageSize() == 0) return MapFile(File_, Offset, Size_ - Skip, "image");
  return FromBuffer(Bytes().subspan(Skip));
}

FlashWindow::FlashWindow(FlashWindow &&Other) noexcept
    : Mapping_(std::exchange(Other.Mapping_, nullptr)),
      MappingSize_(std::exchange(Other.MappingSize_, 0)),
      Data_(std::exchange(Other.Data_, nullptr)),
      Base_(std::exchange(Other.Base_, 0)),
      Size_(std::exchange(Other.Size_, 0)),
      File_(std::exchange(Other.File_, -1)),
      FileOffset_(std::exchange(Other.FileOffset_, 0)),
      Writable_(std::exchange(Other.Writable_, nullptr)),
      WriteKey_(std::exchange(Other.WriteKey_, -1)),
      Erased_(Other.Erased_),
      Written_(std::move(Other.Written_)) {}

FlashWindow &FlashWindow::operator=(FlashWindow &&Other) noexcept {
  if (this != &Other) {
    FlashWindow Old(std::move(*this));  // released, and deactivated if active, on leaving
    Mapping_ = std::exchange(Other.Mapping_, nullptr);
    MappingSize_ = std::exchange(Other.MappingSize_, 0);
    Data_ = std::exchange(Other.Data_, nullptr);
    Base_ = std::exchange(Other.Base_, 0);
    Size_ = std::exchange(Other.Size_, 0);
    File_ = std::exchange(Other.File_, -1);
    FileOffset_ = std::exchange(Other.FileOffset_, 0);
    Writable_ = std::exchange(Other.Writable_, nullptr);
    WriteKey_ = std::exchange(Other.WriteKey_, -1);
    Erased_ = Other.Erased_;
    Written_ = std::move(Other.Written_);
  }
  return *this;
}

FlashWindow::~FlashWindow() {
  if (File_ >= 0) close(File_);
  if (Writable_ != nullptr && WriteKey_ < 0) munmap(Writable_, Size_);  // a keyed window's is the view
  if (Mapping_ == nullptr) return;
  // The platform keeps only the image pointer: it is ours when it decodes our first byte.
  if (HostFlashWindowSize() == Size_ && HostFlashAddressOf(Data_) == Base_) {
    HostSetFlashWindow(nullptr, 0);
  }
  munmap(Mapping_, MappingSize_);
}

// At most 16 MiB, so the platform never refuses it for reaching below its floor.
void FlashWindow::Activate() const { (void)HostSetFlashWindow(Data_, Size_); }

ActiveWindow::ActiveWindow(const FlashWindow &Window)
    : Earlier_(HostFlashWindowImage()), EarlierSize_(HostFlashWindowSize()) {
  Window.Activate();
}

ActiveWindow::~ActiveWindow() { (void)HostSetFlashWindow(Earlier_, EarlierSize_); }

const std::uint8_t *FlashWindow::At(std::uint32_t Address) const {
  if (Data_ == nullptr || Address < Base_) return nullptr;
  return Data_ + (Address - Base_);
}

}  // namespace portolan::host
