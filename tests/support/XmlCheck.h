// A well-formedness check for the XML the host tools write (the SVG map): what
// a viewer refuses, found without an XML library.
#pragma once

#include <string>

namespace portolan::test {

// Empty when Text is a well-formed XML document (one root element, tags
// nested and closed, attribute values quoted, only the predefined and numeric
// character references, no control characters, valid UTF-8); else what is
// wrong and at which byte offset.
std::string XmlProblem(const std::string &Text);

}  // namespace portolan::test
