/*
 * Walks a schema and a document side by side and collects each mismatch as a line of text with its
 * place in the document. Check calls itself for references, object members, array items and
 * alternatives, appending to the list its caller passes. Most failures are recorded and checking
 * goes on, so one run can report several; a wrong type or an unusable reference ends the check of
 * that value.
 */
#include "support/JsonSchema.h"

#include <regex>
#include <set>

namespace portolan::test {
namespace {

using nlohmann::json;

// An integer also satisfies "number". An unknown type name matches nothing and so shows up as a
// type failure.
bool HasType(const json &V, const std::string &Type) {
  if (Type == "object") return V.is_object();
  if (Type == "array") return V.is_array();
  if (Type == "string") return V.is_string();
  if (Type == "integer") return V.is_number_integer();
  if (Type == "number") return V.is_number();
  if (Type == "boolean") return V.is_boolean();
  if (Type == "null") return V.is_null();
  return false;
}

class Checker {
 public:
  explicit Checker(const json &Root) : Root_(Root) {}

  void Check(const json &S, const json &V, const std::string &At, std::vector<std::string> &Out) const {
    static const std::set<std::string> kKnown = {
        "$schema", "$id",     "title",      "description", "$defs",
        "$ref",    "type",    "const",      "enum",        "pattern",
        "minimum", "maximum", "properties", "required",    "additionalProperties",
        "items",   "anyOf"};
    // Runs at each schema level that is visited, before any test that can return early.
    for (const auto &[Key, Value] : S.items()) {
      if (!kKnown.count(Key)) Out.push_back(At + ": schema keyword \"" + Key + "\" is not checked");
    }
    // The root's path is the empty string, which is reported as "/".
    auto Fail = [&](const std::string &What) { Out.push_back((At.empty() ? "/" : At) + ": " + What); };
    if (S.contains("$ref")) {
      // Dropping the '#' leaves a JSON pointer: "#/$defs/area" becomes "/$defs/area", looked up
      // from the root schema whatever the current depth.
      const std::string Ref = S["$ref"];
      if (Ref.rfind("#/", 0) != 0) return Fail("only local $ref: " + Ref);
      const json::json_pointer Pointer(Ref.substr(1));
      if (!Root_.contains(Pointer)) return Fail("$ref " + Ref + " names nothing");
      // There is no return here, so keywords standing beside the $ref are applied as well.
      Check(Root_.at(Pointer), V, At, Out);
    }
    if (S.contains("type")) {
      const json &T = S["type"];
      bool Ok = false;
      // A single type name is wrapped in an array, so "string" and ["string", "null"] take the
      // same path.
      for (const json &One : T.is_array() ? T : json::array({T})) Ok = Ok || HasType(V, One.get<std::string>());
      // Stops here, since the later checks would only add follow-on problems for a value of the
      // wrong type.
      if (!Ok) return Fail("is " + std::string(V.type_name()) + ", not " + T.dump());
    }
    if (S.contains("const") && V != S["const"]) Fail("is " + V.dump() + ", not " + S["const"].dump());
    if (S.contains("enum")) {
      const json &E = S["enum"];
      if (std::find(E.begin(), E.end(), V) == E.end()) Fail(V.dump() + " is none of " + E.dump());
    }
    // The search is unanchored: a pattern must carry its own ^ and $ to cover the whole string.
    if (S.contains("pattern") && V.is_string() &&
        !std::regex_search(V.get<std::string>(), std::regex(S["pattern"].get<std::string>()))) {
      Fail(V.dump() + " does not match " + S["pattern"].get<std::string>());
    }
    if (S.contains("minimum") && V.is_number() && V.get<double>() < S["minimum"].get<double>()) {
      Fail(V.dump() + " is below " + S["minimum"].dump());
    }
    if (S.contains("maximum") && V.is_number() && V.get<double>() > S["maximum"].get<double>()) {
      Fail(V.dump() + " is above " + S["maximum"].dump());
    }
    if (V.is_object()) {
      for (const json &Key : S.value("required", json::array())) {
        if (!V.contains(Key.get<std::string>())) Fail("has no \"" + Key.get<std::string>() + "\"");
      }
      const json Properties = S.value("properties", json::object());
      for (const auto &[Key, Value] : V.items()) {
        const std::string Where = At + "/" + Key;
        if (Properties.contains(Key)) {
          Check(Properties[Key], Value, Where, Out);
        } else if (S.contains("additionalProperties")) {
          // Reached only for keys that properties does not list. The value false forbids them,
          // true accepts them unchecked, and a schema is applied to each one.
          const json &More = S["additionalProperties"];
          if (More.is_boolean()) {
            if (!More.get<bool>()) Out.push_back(Where + ": not a key of the schema");
          } else {
            Check(More, Value, Where, Out);
          }
        }
      }
    }
    if (V.is_array() && S.contains("items")) {
      for (std::size_t I = 0; I < V.size(); ++I) Check(S["items"], V[I], At + "/" + std::to_string(I), Out);
    }
    // Must stay the last check, because the first alternative that fits returns from the function.
    if (S.contains("anyOf")) {
      std::vector<std::string> Closest;
      for (const json &Alternative : S["anyOf"]) {
        std::vector<std::string> Problems;
        Check(Alternative, V, At, Problems);
        if (Problems.empty()) return;
        // Keeps the alternative with the fewest problems, the earlier one on a tie; its problems
        // show what came nearest to fitting.
        if (Closest.empty() || Problems.size() < Closest.size()) Closest = Problems;
      }
      Fail("matches no alternative of anyOf; the closest fails on:");
      Out.insert(Out.end(), Closest.begin(), Closest.end());
    }
  }

 private:
  // Held by reference, so the schema must outlive the checker.
  const json &Root_;
};

}  // namespace

std::vector<std::string> SchemaProblems(const json &Schema, const json &Document) {
  std::vector<std::string> Out;
  Checker(Schema).Check(Schema, Document, "", Out);
  return Out;
}

}  // namespace portolan::test
