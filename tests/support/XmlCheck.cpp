/*
 * Checks XML text for well-formedness and returns the first problem with its byte position, or an
 * empty string if none is found. One pass validates the bytes, then a second walks tags,
 * references and text with a stack of open elements. Only a subset of XML is accepted: a DOCTYPE,
 * a CDATA section or a processing instruction after the declaration is reported as a tag without a
 * name.
 */
#include "support/XmlCheck.h"

#include <cctype>
#include <vector>

namespace portolan::test {
namespace {

// Any byte from 0x80 up counts as part of a name; the byte pass has already rejected invalid UTF-8
// by the time names are read.
bool NameChar(char C) {
  return std::isalnum(static_cast<unsigned char>(C)) || C == '-' || C == '_' || C == ':' || C == '.' ||
         static_cast<unsigned char>(C) >= 0x80;
}

// The length of the valid UTF-8 sequence at At, or 0.
std::size_t Utf8(const std::string &T, std::size_t At) {
  const auto B = [&](std::size_t I) { return static_cast<unsigned char>(T[I]); };
  const unsigned char L = B(At);
  // The lead byte gives the length. 0x80 to 0xC1 are continuation bytes or overlong forms, and
  // 0xF5 and above lie beyond Unicode, so both give 0. For E2 82 AC the result is 3.
  const std::size_t N = L < 0x80 ? 1 : L < 0xC2 ? 0 : L < 0xE0 ? 2 : L < 0xF0 ? 3 : L < 0xF5 ? 4 : 0;
  if (N == 0 || At + N > T.size()) return 0;
  for (std::size_t I = At + 1; I < At + N; ++I) {
    if ((B(I) & 0xC0) != 0x80) return 0;
  }
  return N;
}

}  // namespace

std::string XmlProblem(const std::string &T) {
  auto At = [](std::size_t I, const std::string &What) { return What + " at byte " + std::to_string(I); };
  for (std::size_t I = 0; I < T.size();) {
    const auto C = static_cast<unsigned char>(T[I]);
    if (C < 0x20 && C != '\t' && C != '\n' && C != '\r') return At(I, "control character");
    const std::size_t N = Utf8(T, I);
    if (N == 0) return At(I, "invalid UTF-8");
    I += N;
  }
  // A reference: &name; with one of the five predefined names, or &#N; / &#xN;.
  auto Reference = [&](std::size_t &I) {
    const std::size_t End = T.find(';', I);
    if (End == std::string::npos) return false;
    const std::string Name = T.substr(I + 1, End - I - 1);
    bool Ok = Name == "amp" || Name == "lt" || Name == "gt" || Name == "quot" || Name == "apos";
    if (!Ok && Name.size() > 1 && Name[0] == '#') {
      const bool HexForm = Name[1] == 'x';
      const std::size_t From = HexForm ? 2 : 1;
      // At least one digit must follow the prefix: "&#x41;" passes, "&#x;" does not.
      Ok = Name.size() > From;
      for (std::size_t K = From; K < Name.size(); ++K) {
        Ok = Ok && (HexForm ? std::isxdigit(static_cast<unsigned char>(Name[K]))
                            : std::isdigit(static_cast<unsigned char>(Name[K])));
      }
    }
    I = End + 1;
    return Ok;
  };
  // Names of the elements not yet closed, innermost last. Once RootSeen is set, an empty stack
  // means the root has ended.
  std::vector<std::string> Open;
  bool RootSeen = false;
  std::size_t I = 0;
  if (T.compare(0, 5, "<?xml") == 0) {
    I = T.find("?>");
    if (I == std::string::npos) return At(0, "unterminated XML declaration");
    I += 2;
  }
  while (I < T.size()) {
    const char C = T[I];
    if (C == '<') {
      if (T.compare(I, 4, "<!--") == 0) {
        // Searching starts after the opening mark, so its own dashes cannot serve as the end of
        // the comment.
        const std::size_t End = T.find("-->", I + 4);
        if (End == std::string::npos) return At(I, "unterminated comment");
        I = End + 3;
        continue;
      }
      const bool Closing = I + 1 < T.size() && T[I + 1] == '/';
      std::size_t K = I + (Closing ? 2 : 1);
      const std::size_t NameStart = K;
      while (K < T.size() && NameChar(T[K])) ++K;
      if (K == NameStart) return At(I, "tag without a name");
      const std::string Name = T.substr(NameStart, K - NameStart);
      if (Closing) {
        while (K < T.size() && std::isspace(static_cast<unsigned char>(T[K]))) ++K;
        if (K >= T.size() || T[K] != '>') return At(I, "malformed end tag");
        // End tags must match the innermost open element, so <a><b></a> fails at </a>.
        if (Open.empty() || Open.back() != Name)
          return At(I, "end tag </" + Name + "> does not close the open element");
        Open.pop_back();
        I = K + 1;
        continue;
      }
      if (Open.empty() && RootSeen) return At(I, "a second root element");
      RootSeen = true;
      std::vector<std::string> Attributes;
      while (true) {
        // Remembers where the last name or value ended. If no space was skipped and the tag does
        // not end here, two attributes touch, as in a="1"b="2".
        const std::size_t Before = K;
        while (K < T.size() && std::isspace(static_cast<unsigned char>(T[K]))) ++K;
        if (K >= T.size()) return At(I, "unterminated tag");
        // Tested before the space rule, because a tag such as <a> may end without any space.
        if (T[K] == '>' || T.compare(K, 2, "/>") == 0) break;
        if (K == Before) return At(K, "attributes not separated by space");
        const std::size_t AttrStart = K;
        while (K < T.size() && NameChar(T[K])) ++K;
        if (K == AttrStart || K >= T.size() || T[K] != '=') return At(K, "malformed attribute");
        const std::string Attr = T.substr(AttrStart, K - AttrStart);
        for (const std::string &Seen : Attributes) {
          if (Seen == Attr) return At(AttrStart, "attribute " + Attr + " given twice");
        }
        Attributes.push_back(Attr);
        ++K;
        if (K >= T.size() || (T[K] != '"' && T[K] != '\'')) return At(K, "unquoted attribute value");
        // Only the same kind of quote ends the value, so the other kind may appear inside it.
        const char Quote = T[K++];
        while (K < T.size() && T[K] != Quote) {
          if (T[K] == '<') return At(K, "'<' in an attribute value");
          if (T[K] == '&') {
            if (!Reference(K)) return At(K, "bad character reference");
            continue;
          }
          ++K;
        }
        if (K >= T.size()) return At(AttrStart, "unterminated attribute value");
        ++K;
      }
      // The loop above leaves K at '>' or at the '/' of "/>". A self-closing element is never
      // pushed, as no end tag will follow.
      if (T[K] == '/') {
        I = K + 2;
      } else {
        Open.push_back(Name);
        I = K + 1;
      }
      continue;
    }
    if (C == '&') {
      const std::size_t Here = I;
      if (!Reference(I)) return At(Here, "bad character reference");
      continue;
    }
    if (C == '>' && I >= 2 && T.compare(I - 2, 2, "]]") == 0) return At(I, "\"]]>\" in character data");
    if (Open.empty() && !std::isspace(static_cast<unsigned char>(C))) return At(I, "text outside the root element");
    ++I;
  }
  // Empty input, or input with only spaces and comments, ends up here.
  if (!RootSeen) return "no root element";
  if (!Open.empty()) return "element <" + Open.back() + "> is never closed";
  return {};
}

}  // namespace portolan::test
