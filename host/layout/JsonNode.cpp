// SPDX-License-Identifier: Apache-2.0
#include "layout/JsonNode.h"

#include <algorithm>

#include "boot/BootImage.h"
#include "guid/GuidText.h"
#include "guid/KnownGuids.h"
#include "layout/Layout.h"
#include "text/HexText.h"
#include "text/NumberText.h"

namespace portolan::layout {

using text::HexText;

using nlohmann::json;

namespace {

// Nesting is bounded because the reader's walk over the values is recursive.
constexpr std::size_t kMaxNesting = 100;

// For messages: longer text keeps 37 bytes plus "...", so the result never exceeds 40.
std::string Brief(const json &J) {
  std::string Text = J.dump();
  if (Text.size() > 40) Text = Text.substr(0, 37) + "...";
  return Text;
}

// Builds the JSON tree as the parser reads it, refusing on the way what the
// layout reader must never meet: a key given twice, nesting deeper than
// kMaxNesting, a number too large for any field. Each is named by its path.
// (nlohmann's callback parser would do the first, but it rescans the parent
// at every object's end: quadratic in an array of objects.)
class LayoutSax : public json::json_sax_t {
 public:
  // Root and Name are held by reference and Text as a view, so all three must outlive the parse.
  LayoutSax(json &Root, std::string_view Text, const std::string &Name) : Root_(Root), Text_(Text), Name_(Name) {}

  // The value handlers return true or throw; returning false would stop the parse without a
  // message.
  bool null() override { return Put(json(nullptr)); }
  bool boolean(bool Value) override { return Put(json(Value)); }
  bool number_integer(number_integer_t Value) override { return Put(json(Value)); }
  bool number_unsigned(number_unsigned_t Value) override { return Put(json(Value)); }
  bool number_float(number_float_t Value, const string_t &) override { return Put(json(Value)); }
  bool string(string_t &Value) override { return Put(json(std::move(Value))); }
  bool binary(binary_t &Value) override { return Put(json::binary(std::move(Value))); }

  bool start_object(std::size_t) override { return Open(json::object()); }
  bool start_array(std::size_t) override { return Open(json::array()); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  // Inserts a null placeholder that the next value overwrites through Slot_. F.Key is set first
  // because Key is moved from below and because Path() needs it to name a duplicate.
  bool key(string_t &Key) override {
    Frame &F = Frames_.back();
    F.Key = Key;
    auto [It, New] = F.Value->get_ref<json::object_t &>().emplace(std::move(Key), nullptr);
    if (!New) Fail(Path(), "duplicate key");
    Slot_ = &It->second;
    return true;
  }

  // Always throws. Path(true) is used for an overflowing number because that value has not been
  // placed yet: in {"a":[1,1e400]} it gives a[1].
  bool parse_error(std::size_t Position, const std::string &Token, const nlohmann::detail::exception &E) override {
    if (E.id == 406) {
      // The lexer's number overflow: 1e400 and the like. Name the value's path.
      Fail(Path(true), "number " + Token + " is out of range (numbers here are integers that fit their field)");
    }
    // Position counts the bytes read, the one the parser gave up at included.
    std::size_t Line = 1, Column = 1;
    const std::size_t Stop = std::min<std::size_t>(Position == 0 ? 0 : Position - 1, Text_.size());
    for (std::size_t I = 0; I < Stop; ++I) {
      if (Text_[I] == '\n') {
        ++Line;
        Column = 1;
      } else {
        ++Column;
      }
    }
    std::string Why = E.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
    if (auto At = Why.find(": "); At != std::string::npos) Why = Why.substr(At + 2);
    throw LayoutError(Name_ + ":" + std::to_string(Line) + ":" + std::to_string(Column) + ": malformed JSON: " + Why);
  }

 private:
  // Value points into the tree under Root_. It stays valid because a parent array gets no new
  // element while a child container is open.
  struct Frame {
    json *Value;
    std::string Key;  // objects: the last key read
  };

  // Where the next value goes: the root, the end of an array, or the slot of
  // the key just read.
  json *Place(json Value) {
    if (Frames_.empty()) {
      Root_ = std::move(Value);
      return &Root_;
    }
    json *Parent = Frames_.back().Value;
    if (Parent->is_array()) {
      Parent->push_back(std::move(Value));
      return &Parent->back();
    }
    *Slot_ = std::move(Value);
    return Slot_;
  }
  bool Put(json Value) {
    Place(std::move(Value));
    return true;
  }
  // The check comes before the push, so 100 levels are accepted and the 101st is refused. Place
  // returns the container's address in the tree, so its children are written there directly and
  // closing it copies nothing.
  bool Open(json Empty) {
    if (Frames_.size() >= kMaxNesting) {
      Fail(Path(true), "nesting deeper than " + std::to_string(kMaxNesting) + " levels of arrays and objects");
    }
    json *Value = Place(std::move(Empty));
    Frames_.push_back(Frame{Value, {}});
    return true;
  }
  // Slot_ may be stale after this, harmlessly: an object's next value follows a new key, and
  // arrays don't use it.
  bool Close() {
    Frames_.pop_back();
    return true;
  }

  // The path of the innermost key, or with Next that of the value being read.
  // A deep path is cut short after its first steps: they say where it is.
  std::string Path(bool Next = false) const {
    constexpr std::size_t kShownSteps = 8;
    std::string P;
    for (std::size_t I = 0; I < Frames_.size(); ++I) {
      const Frame &F = Frames_[I];
      const bool Last = I + 1 == Frames_.size();
      if (I == kShownSteps) return P + "...";
      if (F.Value->is_object()) {
        // An innermost object with an empty key adds no step, so the path ends at the object
        // itself.
        if (Last && !Next && F.Key.empty()) break;
        P += (P.empty() ? "" : ".") + F.Key;
      } else {
        const std::size_t Size = F.Value->size();
        // An open child is already in its array, so its index is Size - 1; a value still being
        // read will get index Size. The zero test keeps the unsigned subtraction from wrapping.
        P += "[" + std::to_string(Last && Next ? Size : Size == 0 ? 0 : Size - 1) + "]";
      }
    }
    return P;
  }
  [[noreturn]] void Fail(const std::string &Where, const std::string &Problem) const {
    throw LayoutError(Name_ + ": " + (Where.empty() ? std::string() : Where + ": ") + Problem);
  }

  json &Root_;
  std::string_view Text_;
  const std::string &Name_;
  std::vector<Frame> Frames_;
  // Set by key() and used by Place for the value that follows. Inserting into the object's map
  // does not move existing entries.
  json *Slot_ = nullptr;
};

}  // namespace

// The result of sax_parse can be ignored because every handler that refuses input throws instead
// of returning false.
json ParseJson(std::string_view Text, const std::string &Name) {
  json Root;
  LayoutSax Sax(Root, Text, Name);
  json::sax_parse(Text.begin(), Text.end(), &Sax);
  return Root;
}

// The names carry their article to fit after "got" in messages.
const char *TypeName(const json &J) {
  switch (J.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::object:
      return "an object";
    case json::value_t::array:
      return "an array";
    case json::value_t::string:
      return "a string";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "an integer";
    case json::value_t::number_float:
      return "a fractional number";
    default:
      return "a value";
  }
}

void Node::Fail(const std::string &Problem) const {
  throw LayoutError(C_.Name + ": " + (Path_.empty() ? std::string() : Path_ + ": ") + Problem);
}

// Rejects the first key outside Allowed, so a misspelt optional key is reported instead of
// silently ignored. "comment" is accepted in any object.
void Node::Keys(std::initializer_list<std::string_view> Allowed) const {
  if (!J_.is_object()) Fail(std::string("expected an object, got ") + TypeName(J_));
  for (auto It = J_.begin(); It != J_.end(); ++It) {
    if (It.key() == "comment") continue;
    if (std::find(Allowed.begin(), Allowed.end(), It.key()) == Allowed.end()) {
      std::string List;
      for (std::string_view A : Allowed) List += (List.empty() ? "" : ", ") + std::string(A);
      Child(It.key()).Fail("unknown key (expected one of: " + List + ")");
    }
  }
}

// The key must exist, since at() would throw the library's own exception, without a path. Required
// and Optional test Has first; Keys passes a key it has just iterated.
Node Node::Child(std::string_view Key) const {
  return Node(J_.at(std::string(Key)), Path_.empty() ? std::string(Key) : Path_ + "." + std::string(Key), C_);
}
Node Node::Required(std::string_view Key) const {
  if (!Has(Key)) Fail("missing key \"" + std::string(Key) + "\"");
  return Child(Key);
}
std::optional<Node> Node::Optional(std::string_view Key) const {
  if (!Has(Key)) return std::nullopt;
  return Child(Key);
}

// Element paths take the same form as those of LayoutSax, such as a[0].
std::vector<Node> Node::Items() const {
  if (!J_.is_array()) Fail(std::string("expected an array, got ") + TypeName(J_));
  std::vector<Node> Out;
  for (std::size_t I = 0; I < J_.size(); ++I) Out.emplace_back(J_[I], Path_ + "[" + std::to_string(I) + "]", C_);
  return Out;
}

std::string Node::String() const {
  if (!J_.is_string()) Fail(std::string("expected a string, got ") + TypeName(J_));
  return J_.get<std::string>();
}

bool Node::Bool() const {
  if (J_.is_boolean()) return J_.get<bool>();
  // The numbers 0 and 1 also count as booleans; 2, -1 and the string "true" are refused.
  if (J_.is_number_unsigned() && J_.get<std::uint64_t>() <= 1) return J_.get<std::uint64_t>() == 1;
  Fail(std::string("expected true or false, got ") + Brief(J_));
}

std::uint64_t Node::Uint(unsigned Bits) const {
  std::uint64_t Value = 0;
  if (J_.is_number_unsigned()) {
    Value = J_.get<std::uint64_t>();
  } else if (J_.is_number_integer()) {
    Fail("negative number " + Brief(J_));
  } else if (J_.is_string()) {
    Value = ParseText(J_.get<std::string>());
  } else {
    Fail(std::string("expected a number or a numeric string, got ") + Brief(J_));
  }
  if (Bits < 64 && Value >> Bits != 0) {
    Fail(HexText(Value) + " does not fit in " + std::to_string(Bits) + " bits");
  }
  return Value;
}

EFI_GUID Node::Guid() const {
  std::string Text = String();
  try {
    return guid::GuidFromText(Text);
  } catch (const guid::GuidTextError &E) {
    std::string Why = E.what();
    const std::string Prefix = "GUID \"" + Text + "\": ";
    // Drops the exception's own GUID prefix, since the message built below quotes the text again.
    if (Why.rfind(Prefix, 0) == 0) Why = Why.substr(Prefix.size());
    if (Why.find("unknown GUID name") == 0) Fail(Why);
    Fail("bad GUID \"" + Text + "\" (" + Why + ")");
  }
}

// Relative names are resolved against the context's BaseDir, not the process's working directory.
std::filesystem::path Node::FilePath() const {
  std::filesystem::path P = String();
  if (P.empty()) Fail("empty file name");
  return P.is_absolute() ? P : C_.BaseDir / P;
}

// Tries BaseDir first, then the firmware directories in order. An absolute path is returned
// without an existence check, and a name found nowhere comes back as its BaseDir path. With the
// error_code overload, a failed lookup counts as absent instead of throwing.
std::filesystem::path Node::FirmwarePath() const {
  const std::filesystem::path Local = FilePath();
  std::error_code Ec;
  if (std::filesystem::path(String()).is_absolute() || std::filesystem::exists(Local, Ec)) return Local;
  for (const std::filesystem::path &Dir : boot::FirmwareSearchDirs()) {
    if (std::filesystem::exists(Dir / String(), Ec)) return Dir / String();
  }
  return Local;
}

// Numeric strings go through here, with malformed and too large text reported separately; Uint
// checks the field's width afterwards.
std::uint64_t Node::ParseText(const std::string &Text) const {
  const text::ParsedNumber N = text::ParseUnsigned(Text);
  if (N.Why == text::ParsedNumber::NotANumber) Fail("not a number: \"" + Text + "\"");
  if (N.Why == text::ParsedNumber::TooLarge) Fail("number too large: \"" + Text + "\"");
  return N.Value;
}

}  // namespace portolan::layout
