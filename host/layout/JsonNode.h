// SPDX-License-Identifier: Apache-2.0
// The JSON layer under the layout reader: the parse, which refuses a key given
// twice, deep nesting and out-of-range numbers by their path, and the node,
// whose accessors name the path of every value they refuse. What the keys
// mean is Layout.cpp's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Guid.h"

namespace portolan::layout {

// What kind of value J is, as a message says it ("an object").
const char *TypeName(const nlohmann::json &J);

// The JSON tree of Text. Name names the layout in messages. Throws LayoutError.
nlohmann::json ParseJson(std::string_view Text, const std::string &Name);

struct Context {
  std::string Name;
  std::filesystem::path BaseDir;
  // Content bytes made so far, against the layout's content budget.
  mutable std::uint64_t Made = 0;
};

// A JSON value and where it sits, so every message can name the path.
class Node {
 public:
  Node(const nlohmann::json &J, std::string Path, const Context &C) : J_(J), Path_(std::move(Path)), C_(C) {}

  const nlohmann::json &Json() const { return J_; }
  const std::string &Path() const { return Path_; }
  const Context &Ctx() const { return C_; }

  [[noreturn]] void Fail(const std::string &Problem) const;

  // The object's keys must all be among Allowed ("comment" is always allowed).
  void Keys(std::initializer_list<std::string_view> Allowed) const;

  bool Has(std::string_view Key) const { return J_.is_object() && J_.contains(Key); }

  Node Child(std::string_view Key) const;
  Node Required(std::string_view Key) const;
  std::optional<Node> Optional(std::string_view Key) const;

  std::vector<Node> Items() const;

  std::string String() const;
  bool Bool() const;

  // An unsigned number of at most Bits bits: a JSON integer, or a string in
  // decimal or 0x-hex, optionally with a KiB or MiB suffix.
  std::uint64_t Uint(unsigned Bits) const;
  std::uint32_t U32() const { return static_cast<std::uint32_t>(Uint(32)); }
  std::uint16_t U16() const { return static_cast<std::uint16_t>(Uint(16)); }
  std::uint8_t U8() const { return static_cast<std::uint8_t>(Uint(8)); }

  EFI_GUID Guid() const;

  // A path named in the layout, resolved against the layout's folder.
  std::filesystem::path FilePath() const;

  // A build output named in the layout (the PEIM, the boot stub): beside the
  // layout when it is there, else in the build's firmware folders.
  std::filesystem::path FirmwarePath() const;

 private:
  std::uint64_t ParseText(const std::string &Text) const;

  const nlohmann::json &J_;
  std::string Path_;
  const Context &C_;
};

}  // namespace portolan::layout
