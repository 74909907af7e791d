// SPDX-License-Identifier: Apache-2.0
// A picture of the flash window for layout reviews: one column from the
// window's base (bottom) to 4 GiB (top), with the flash map's areas, the
// firmware volumes and the configuration stores side by side, each labelled
// with what it is, its base and its length.
#pragma once

#include <string>

#include "review/Review.h"

namespace portolan::inspect {

// A standalone SVG document.
std::string FlashMapSvg(const Report &R);

}  // namespace portolan::inspect
