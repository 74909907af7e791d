// SPDX-License-Identifier: Apache-2.0
#include "image/Fmap.h"

#include <algorithm>
#include <cstring>

#include "bytes/LittleEndian.h"
#include "text/HexText.h"

namespace portolan::image {
namespace {

// Names are single words of printable ASCII, as flashrom wants the header's
// to be; the writer holds area names to the same, so any reader can select them.
bool IsNameChar(char C) { return C > ' ' && C < 0x7F; }

void PutName(char (&Field)[kFmapNameSize], const std::string &Name, const std::string &What) {
  if (Name.empty() || Name.size() >= kFmapNameSize || !std::all_of(Name.begin(), Name.end(), IsNameChar)) {
    throw BuildError(What + " \"" + Name + "\": an FMAP name is 1 to " + std::to_string(kFmapNameSize - 1) +
                     " printable characters without spaces");
  }
  std::memset(Field, 0, kFmapNameSize);
  std::memcpy(Field, Name.data(), Name.size());
}

// The name in Field and whether a NUL ends it inside the field.
std::string TakeName(const char (&Field)[kFmapNameSize], bool &Terminated) {
  const char *End = std::find(Field, Field + kFmapNameSize, '\0');
  Terminated = End != Field + kFmapNameSize;
  return std::string(Field, End);
}

}  // namespace

Bytes FmapBytes(const Fmap &Map) {
  if (Map.Areas.size() > kFmapMaxAreas) {
    throw BuildError("FMAP of " + std::to_string(Map.Areas.size()) + " areas: at most " +
                     std::to_string(kFmapMaxAreas) + " fit its count");
  }
  FmapHeaderRecord H{};
  std::memcpy(H.Signature, kFmapSignature, sizeof(H.Signature));
  H.VersionMajor = kFmapVersionMajor;
  H.VersionMinor = kFmapVersionMinor;
  H.Base = Map.Base;
  H.Size = Map.Size;
  PutName(H.Name, Map.Name, "FMAP name");
  H.NumAreas = static_cast<std::uint16_t>(Map.Areas.size());
  Bytes Out(sizeof(H) + Map.Areas.size() * sizeof(FmapAreaRecord));
  std::memcpy(Out.data(), &H, sizeof(H));
  std::size_t At = sizeof(H);
  for (const FmapArea &A : Map.Areas) {
    FmapAreaRecord R{};
    R.Offset = A.Offset;
    R.Size = A.Size;
    PutName(R.Name, A.Name, "FMAP area name");
    R.Flags = A.Flags;
    std::memcpy(Out.data() + At, &R, sizeof(R));
    At += sizeof(R);
  }
  return Out;
}

FmapRead ReadFmap(std::span<const std::uint8_t> Data, std::size_t At, std::size_t MaxAreas) {
  FmapRead Out;
  const std::optional<FmapHeaderRecord> H = bytes::ReadRecord<FmapHeaderRecord>(Data, At);
  if (!H) {
    Out.Fault = "the header runs past the end";
    return Out;
  }
  if (std::memcmp(H->Signature, kFmapSignature, sizeof(kFmapSignature)) != 0) {
    Out.Fault = "no \"__FMAP__\" signature";
    return Out;
  }
  Fmap &M = Out.Map;
  M.VersionMajor = H->VersionMajor;
  M.VersionMinor = H->VersionMinor;
  M.Base = H->Base;
  M.Size = H->Size;
  bool Terminated = false;
  M.Name = TakeName(H->Name, Terminated);
  M.NumAreas = H->NumAreas;
  if (M.VersionMajor != kFmapVersionMajor || M.VersionMinor > kFmapVersionMinor) {
    Out.Fault =
        "version " + std::to_string(M.VersionMajor) + "." + std::to_string(M.VersionMinor) + " is not 1.0 or 1.1";
  } else if (!Terminated) {
    Out.Fault = "the name has no terminating NUL in its 32 bytes";
  } else if (!bytes::Fits(Data.size(), At + sizeof(FmapHeaderRecord),
                          std::size_t{M.NumAreas} * sizeof(FmapAreaRecord))) {
    Out.Fault = std::to_string(M.NumAreas) + " areas run past the end";
  }
  if (!Out.Fault.empty()) return Out;
  const std::size_t Listed = std::min<std::size_t>(M.NumAreas, MaxAreas);
  M.Areas.reserve(Listed);
  for (std::size_t I = 0; I < Listed; ++I) {
    const FmapAreaRecord R = *bytes::ReadRecord<FmapAreaRecord>(Data, At + sizeof(FmapHeaderRecord) + I * sizeof(R));
    FmapArea A;
    A.Offset = R.Offset;
    A.Size = R.Size;
    A.Name = TakeName(R.Name, A.NameTerminated);
    A.Flags = R.Flags;
    M.Areas.push_back(std::move(A));
  }
  return Out;
}

std::string FmapNameText(const std::string &Name) {
  std::string Out;
  for (const char C : Name) {
    const auto U = static_cast<std::uint8_t>(C);
    if (IsNameChar(C)) {
      Out += C;
    } else {
      Out += "\\x" + text::HexBytes({&U, 1});
    }
  }
  return Out;
}

std::optional<std::size_t> FindFmapSignature(std::span<const std::uint8_t> Data, std::size_t From) {
  if (From > Data.size()) return std::nullopt;
  for (std::size_t At = (From + 3) / 4 * 4; bytes::Fits(Data.size(), At, sizeof(kFmapSignature)); At += 4) {
    if (std::memcmp(Data.data() + At, kFmapSignature, sizeof(kFmapSignature)) == 0) return At;
  }
  return std::nullopt;
}

}  // namespace portolan::image
