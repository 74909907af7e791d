// SPDX-License-Identifier: Apache-2.0
// The layout file of an existing image, the inverse of BuildLayout: every
// volume found at a 4 KiB boundary with its header fields and its files (each
// at its own offset, its State byte as it is, its body as sections where it
// parses as sections), bytes outside the volumes as raw placements, and
// whatever the builder would still write differently as patches, so the
// layout builds back into the same image byte for byte. For an image the
// builder made there are no patches.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace portolan::layout {

struct ExportedLayout {
  nlohmann::ordered_json Layout;
  std::string Text;  // the layout file: Layout as text, within kMaxLayoutFileBytes
  std::size_t Volumes = 0;
  std::size_t Files = 0;
  std::size_t RawBytes = 0;    // bytes given as raw placements
  std::size_t PatchBytes = 0;  // bytes given as patches
  std::string Fallback;        // why the volumes were given up for raw bytes (empty when they were not)
};

// The layout of Image (a multiple of 4 KiB, at most 16 MiB), checked by
// building it. Volumes whose layout would be larger than a layout file may
// hold are given as raw bytes. LayoutError when Image cannot be an image.
ExportedLayout ExportLayout(std::span<const std::uint8_t> Image, const std::string &Name = "image");

}  // namespace portolan::layout
