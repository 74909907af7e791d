// The image builder's one error type.
#pragma once

#include <stdexcept>

namespace portolan::image {

// Every problem the image builder finds; the message names what and where.
struct BuildError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace portolan::image
