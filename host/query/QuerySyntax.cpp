// SPDX-License-Identifier: Apache-2.0
#include "query/QuerySyntax.h"

#include <algorithm>
#include <cstdint>

#include "text/NumberText.h"

namespace portolan::query {

using run::RunError;

namespace {

// A fault position beyond any run the module makes: a million service calls.
constexpr std::uint64_t kMaxFaultCall = 1000000;

}  // namespace

// Splits at the first colon only: "5:null" gives type 5 and the form "null". Without a colon,
// substr(0, npos) takes the whole text as the type.
run::AreaQuery ParseAreaQuery(const std::string &Text) {
  const std::size_t Colon = Text.find(':');
  const std::string Number = Text.substr(0, Colon);
  const text::ParsedNumber Type = text::ParseUnsigned(Number);
  if (Type.Why == text::ParsedNumber::NotANumber) throw RunError("--area: \"" + Number + "\" is not a number");
  // The type goes into a uint8_t, so 255 is the last value accepted; 256 is refused here rather
  // than cut to 0 by the cast below.
  if (Type.Why == text::ParsedNumber::TooLarge || Type.Value > 0xFF) {
    throw RunError("--area: " + Number + " does not fit in 8 bits");
  }
  run::AreaQuery Q(static_cast<std::uint8_t>(Type.Value));
  if (Colon == std::string::npos) return Q;
  const std::string Form = Text.substr(Colon + 1);
  if (Form == "null") {
    Q.NullNumEntries = true;
  } else if (Form == "null-entries") {
    Q.NullEntries = true;
  } else {
    throw RunError("--area \"" + Text +
                   "\": expected TYPE, TYPE:null (a null NumEntries) or TYPE:null-entries "
                   "(a null Entries), got \"" +
                   Form + "\" after the type");
  }
  return Q;
}

// The first colon ends the name, so a name cannot hold one. "Foo:16:null" gives the name Foo, the
// size 16 and a null data pointer.
run::GetQuery ParseGetQuery(const std::string &Text) {
  run::GetQuery Q;
  std::string Name = Text;
  std::string Rest;
  if (auto Colon = Text.find(':'); Colon != std::string::npos) {
    Name = Text.substr(0, Colon);
    Rest = Text.substr(Colon + 1);
  }
  if (Name.empty()) throw RunError("--get \"" + Text + "\": empty variable name");
  // Each byte becomes one char16_t, which is right only for ASCII; the range test keeps UTF-8
  // sequences and control characters out of the name.
  for (unsigned char C : Name) {
    if (C < 0x20 || C > 0x7E) throw RunError("--get \"" + Text + "\": the name must be printable ASCII");
    Q.Name.push_back(static_cast<char16_t>(C));
  }
  // Text is asked, not Rest, because Rest is empty both for "NAME" and for "NAME:". The first
  // leaves the size unassigned; the second goes on to have its empty size parsed.
  if (Text.find(':') == std::string::npos) return Q;
  std::string SizeText = Rest;
  if (auto Colon = Rest.find(':'); Colon != std::string::npos) {
    SizeText = Rest.substr(0, Colon);
    if (Rest.substr(Colon + 1) != "null") {
      throw RunError("--get \"" + Text + "\": expected NAME:SIZE:null, got \"" + Rest.substr(Colon + 1) +
                     "\" after the size");
    }
    Q.DataNull = true;
  }
  const text::ParsedNumber Size = text::ParseUnsigned(SizeText);
  if (Size.Why == text::ParsedNumber::NotANumber) {
    throw RunError("--get \"" + Text + "\": size \"" + SizeText + "\" is not a number");
  }
  if (Size.Why == text::ParsedNumber::TooLarge || Size.Value > run::kMaxReadBack) {
    throw RunError("--get \"" + Text + "\": size " + SizeText + " is over " + std::to_string(run::kMaxReadBack) +
                   " bytes");
  }
  Q.Size = static_cast<std::uint32_t>(Size.Value);
  return Q;
}

// ParseFault both checks against this list and spells it out in its error message, so a service
// added here is accepted and named there at once.
std::vector<host::Service> FaultableServices() {
  return {host::Service::CreateHob, host::Service::AllocatePool, host::Service::InstallPpi, host::Service::SetBootMode,
          host::Service::FfsFindNextVolume};
}

run::Fault ParseFault(const std::string &Text) {
  const std::string Usage = "--fail \"" + Text + "\": ";
  std::vector<std::string> Parts;
  std::size_t From = 0;
  // Empty parts are kept, so "CreateHob::X" splits into three with an empty call number, which is
  // then reported as such instead of shifting the status into its place.
  while (true) {
    std::size_t Colon = Text.find(':', From);
    Parts.push_back(Text.substr(From, Colon == std::string::npos ? std::string::npos : Colon - From));
    if (Colon == std::string::npos) break;
    From = Colon + 1;
  }
  if (Parts.size() < 2 || Parts.size() > 3) throw RunError(Usage + "expected SERVICE:N[:STATUS]");
  run::Fault F;
  auto Which = host::ServiceFromName(Parts[0]);
  const std::vector<host::Service> Faultable = FaultableServices();
  // A name can be a known service and still not be one that may be made to fail; both cases get
  // the same message.
  if (!Which || std::find(Faultable.begin(), Faultable.end(), *Which) == Faultable.end()) {
    std::string Expected;
    for (std::size_t I = 0; I < Faultable.size(); ++I) {
      // Joins the names as a phrase: nothing before the first, " or " before the last, ", " before
      // the others.
      Expected += std::string(I == 0                      ? ""
                              : I + 1 == Faultable.size() ? " or "
                                                          : ", ") +
                  host::ServiceName(Faultable[I]);
    }
    throw RunError(Usage + "unknown service \"" + Parts[0] + "\" (expected " + Expected + ")");
  }
  F.Which = *Which;
  const text::ParsedNumber N = text::ParseUnsigned(Parts[1], false);
  // Calls are counted from 1, so 0 is refused. Value is looked at only when the parse succeeded.
  if (N.Why == text::ParsedNumber::NotANumber || (N.Why == text::ParsedNumber::None && N.Value == 0)) {
    throw RunError(Usage + "call number \"" + Parts[1] + "\" is not a number from 1 up");
  }
  if (N.Why == text::ParsedNumber::TooLarge || N.Value > kMaxFaultCall) {
    throw RunError(Usage + "call number " + Parts[1] + " is too large (at most " + std::to_string(kMaxFaultCall) + ")");
  }
  F.Nth = static_cast<unsigned>(N.Value);
  // Without a third part, the status that run::Fault starts with stays in force.
  if (Parts.size() == 3) {
    auto Status = host::StatusFromText(Parts[2]);
    if (!Status) throw RunError(Usage + "unknown status \"" + Parts[2] + "\" (a name like EFI_NOT_FOUND, or hex)");
    F.Status = *Status;
  }
  return F;
}

}  // namespace portolan::query
