// SPDX-License-Identifier: Apache-2.0
// FindFlashMapInFv walked once per distinct call while one is alive (one entry
// input); see WalkOnce.cpp.
#pragma once

namespace portolan::fuzz {

class WalkOnce {
 public:
  WalkOnce();
  ~WalkOnce();
  WalkOnce(const WalkOnce &) = delete;
  WalkOnce &operator=(const WalkOnce &) = delete;
};

}  // namespace portolan::fuzz
