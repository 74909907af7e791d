// A checker for the part of JSON Schema (2020-12) that docs/schemas/ uses:
// type, const, enum, pattern, minimum, maximum, properties, required,
// additionalProperties, items, anyOf and local $ref. nlohmann-json has no
// validator; a keyword outside this part is itself reported, so a schema
// cannot lean on a check that is not made.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace portolan::test {

// What in Document breaks Schema, each as "/json/pointer: problem"; empty
// when it conforms.
std::vector<std::string> SchemaProblems(const nlohmann::json &Schema, const nlohmann::json &Document);

}  // namespace portolan::test
