// The one error of the image editor: its message names what is wrong and
// where, in a single line, so the portolan command can print it as it is.
#pragma once

#include <stdexcept>

namespace portolan::edit {

struct EditError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace portolan::edit
