// SPDX-License-Identifier: Apache-2.0
#include "edit/EditCheck.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "edit/EditError.h"
#include "text/HexText.h"

namespace portolan::edit {

using text::HexText;

namespace {

constexpr std::uint64_t k4GiB = 0x100000000ull;

// What the search refuses or leaves alone, each message counted.
std::unordered_map<std::string, std::size_t> Refusals(const ImageVolumes &Found) {
  std::unordered_map<std::string, std::size_t> Count;
  for (const VolumeRef &V : Found.Volumes) {
    if (V.Unreadable) ++Count[*V.Unreadable];
  }
  for (const std::vector<std::string> *List : {&Found.Unopened, &Found.CapsReached}) {
    for (const std::string &Text : *List) ++Count[Text];
  }
  return Count;
}

void RequireNothingNewRefused(const ImageVolumes &Before, const ImageVolumes &After) {
  std::unordered_map<std::string, std::size_t> Known = Refusals(Before);
  for (const auto &[Text, Count] : Refusals(After)) {
    if (Count > Known[Text]) throw EditError("the edited image would hold what cannot be read soundly: " + Text);
  }
}

// The first offset where Old and New differ outside Allowed.
std::optional<std::uint64_t> FirstChangeOutside(std::span<const std::uint8_t> Old, std::span<const std::uint8_t> New,
                                                std::vector<ByteRange> Allowed) {
  std::sort(Allowed.begin(), Allowed.end(), [](const ByteRange &A, const ByteRange &B) { return A.Offset < B.Offset; });
  std::uint64_t From = 0;
  auto Compare = [&](std::uint64_t To) -> std::optional<std::uint64_t> {
    To = std::min<std::uint64_t>(To, Old.size());
    if (From >= To) return std::nullopt;
    const auto Stop = Old.begin() + static_cast<std::ptrdiff_t>(To);
    const auto Differ = std::mismatch(Old.begin() + static_cast<std::ptrdiff_t>(From), Stop,
                                      New.begin() + static_cast<std::ptrdiff_t>(From));
    if (Differ.first == Stop) return std::nullopt;
    return static_cast<std::uint64_t>(Differ.first - Old.begin());
  };
  for (const ByteRange &R : Allowed) {
    if (auto At = Compare(R.Offset)) return At;
    From = std::max(From, R.End);
  }
  return Compare(Old.size());
}

// Level 0 is the image, whose offsets are named by their flash address.
void RequireUnchangedOutside(std::span<const std::uint8_t> Old, std::span<const std::uint8_t> New,
                             const std::vector<ByteRange> &Allowed, bool InFlash, const std::string &Where) {
  if (Old.size() != New.size()) {
    throw EditError(Where + ": the edit made " + HexText(New.size()) + " bytes of " + HexText(Old.size()));
  }
  if (const std::optional<std::uint64_t> At = FirstChangeOutside(Old, New, Allowed)) {
    throw EditError(Where + ": the edit changed the byte at " +
                    (InFlash ? "address " + HexText(k4GiB - Old.size() + *At) : "offset " + HexText(*At)) +
                    ", outside what it edits");
  }
}

// The checksum bytes of each file around a nested volume, the only bytes of
// theirs an edit inside changes.
void AllowAround(const std::vector<EnclosingFile> &Around, std::vector<ByteRange> &Allowed) {
  for (const EnclosingFile &F : Around) Allowed.push_back({F.Offset + 16, F.Offset + 18});
}

void RequireAroundSealed(std::span<const std::uint8_t> New, const std::vector<EnclosingFile> &Around,
                         const std::string &Where) {
  for (const EnclosingFile &F : Around) {
    if (!FileChecksumSound(New.subspan(static_cast<std::size_t>(F.Offset), F.Size), F.HeaderSize)) {
      throw EditError(Where + ": the file at offset " + HexText(F.Offset) +
                      " around the edited volume has a wrong file checksum");
    }
  }
}

// Every valid file of the volume (read strictly) that overlaps Written.
void RequireWrittenFilesSealed(std::span<const std::uint8_t> Volume, const std::vector<ByteRange> &Written,
                               const std::string &Where) {
  for (const FileEntry &F : ReadVolumeFiles(Volume, Where).Files) {
    const bool Touched = std::any_of(Written.begin(), Written.end(), [&](const ByteRange &R) {
      return R.Offset < std::uint64_t{F.Offset} + F.Size && F.Offset < R.End;
    });
    if (Touched && F.Valid() && !FileChecksumSound(Volume.subspan(F.Offset, F.Size), F.HeaderSize)) {
      throw EditError(Where + ": the file at offset " + HexText(F.Offset) + " has a wrong file checksum");
    }
  }
}

// The data of the LZMA section at level Depth of Ref's path as the search
// of the edited image decompressed it: a volume there with the same path
// that far. Null when the search found none.
std::shared_ptr<const Bytes> DataFound(const ImageVolumes &Now, const VolumeRef &Ref, std::size_t Depth) {
  auto Same = [](const LzmaHop &A, const LzmaHop &B) {
    return A.VolumeOffset == B.VolumeOffset && A.FileOffset == B.FileOffset && A.SectionOffset == B.SectionOffset;
  };
  for (const VolumeRef &V : Now.Volumes) {
    if (V.Path.size() > Depth && std::equal(Ref.Path.begin(), Ref.Path.begin() + Depth + 1, V.Path.begin(), Same)) {
      return V.Path[Depth].Data;
    }
  }
  return nullptr;
}

// Compares level by level down the path: at each only the LZMA file that
// holds the next level and the room after it may differ, at the last only
// what the edit wrote. Each level's data is what the searches of Before
// (Ref's own path) and of After (Now) decompressed; read again where either
// lacks it.
void CompareDownThePath(std::span<const std::uint8_t> Before, std::span<const std::uint8_t> After,
                        const ImageVolumes &Now, const VolumeRef &Ref, const std::vector<ByteRange> &Edited) {
  std::shared_ptr<const Bytes> OldData, NewData;
  std::span<const std::uint8_t> Old = Before, New = After;
  std::string Where = "the image";
  bool InFlash = true;
  for (std::size_t Depth = 0; Depth < Ref.Path.size(); ++Depth) {
    const LzmaHop &Hop = Ref.Path[Depth];
    const VolumeFiles Was = ReadVolumeFiles(Old.subspan(static_cast<std::size_t>(Hop.VolumeOffset)), Hop.VolumeWhere);
    std::size_t Index = 0;
    while (Index < Was.Files.size() && Was.Files[Index].Offset != Hop.FileOffset) ++Index;
    if (Index == Was.Files.size()) throw EditError(Hop.Where + ": the file is gone");
    const ByteRange Room{Hop.FileOffset, RoomEnd(Was, Index)};
    std::vector<ByteRange> Allowed = {{Hop.VolumeOffset + Room.Offset, Hop.VolumeOffset + Room.End}};
    AllowAround(Hop.Around, Allowed);
    RequireUnchangedOutside(Old, New, Allowed, InFlash, Where);
    RequireWrittenFilesSealed(New.subspan(static_cast<std::size_t>(Hop.VolumeOffset)), {Room}, Hop.VolumeWhere);
    RequireAroundSealed(New, Hop.Around, Where);
    std::shared_ptr<const Bytes> NextOld = Hop.Data, NextNew = DataFound(Now, Ref, Depth);
    if (!NextOld) NextOld = std::make_shared<const Bytes>(ReadHop(Old, Hop));
    if (!NextNew) NextNew = std::make_shared<const Bytes>(ReadHop(New, Hop));
    OldData = std::move(NextOld);
    NewData = std::move(NextNew);
    Old = *OldData;
    New = *NewData;
    Where = "the data of " + Hop.Where;
    InFlash = false;
  }
  std::vector<ByteRange> Allowed;
  for (const ByteRange &R : Edited) Allowed.push_back({Ref.Offset + R.Offset, Ref.Offset + R.End});
  AllowAround(Ref.Around, Allowed);
  RequireUnchangedOutside(Old, New, Allowed, InFlash, Where);
  RequireWrittenFilesSealed(New.subspan(static_cast<std::size_t>(Ref.Offset), static_cast<std::size_t>(Ref.Length)),
                            Edited, Ref.Where);
  RequireAroundSealed(New, Ref.Around, Where);
}

}  // namespace

void CheckEdit(std::span<const std::uint8_t> Before, const ImageVolumes &Found, std::span<const std::uint8_t> After,
               const VolumeRef &Ref, const std::vector<ByteRange> &Edited, std::span<const DecodedStream> Known) {
  const ImageVolumes Now = FindVolumes(After, Known);
  RequireNothingNewRefused(Found, Now);
  try {
    CompareDownThePath(Before, After, Now, Ref, Edited);
  } catch (const EditError &E) {
    // The input was read soundly, so what fails here the edit itself made.
    throw EditError(std::string(E.what()) + " (a fault of the editor: nothing is written)");
  }
}

}  // namespace portolan::edit
