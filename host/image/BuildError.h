// SPDX-License-Identifier: Apache-2.0
// The image builder's one error type.
#pragma once

#include "error/HostError.h"

namespace portolan::image {

// Every problem the image builder finds; the message names what and where.
struct BuildError : HostError {
  using HostError::HostError;
};

}  // namespace portolan::image
