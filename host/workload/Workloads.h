// SPDX-License-Identifier: Apache-2.0
// Builder-made flash images and configuration stores of the shapes the module
// meets: the fuzz seed corpora, the fault sweep and the benchmarks all use
// these, so what is fuzzed, swept and measured is the same.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/ConfigStoreWriter.h"
#include "image/ImageBuilder.h"

namespace portolan::workload {

using image::Bytes;

struct FlashImage {
  std::string Name;
  Bytes Image;
  std::uint32_t BootFv = 0;  // what FfsFindNextVolume answers
};

// Every 8 MiB image below follows one plan: the primary store area
// (gConfigStoreAreaGuid, Kind 1) at 0xFF800000, a spare area (type 0xFE), the
// main volume (type 1) at 0xFF9C0000, the boot volume at 0xFFFE0000; the
// flash-map file's body is the fallback store followed by the table.
inline constexpr std::uint32_t kPrimaryStore = 0xFF800000;
inline constexpr std::uint32_t kPrimaryStoreLength = 0x20000;
inline constexpr std::uint32_t kMainVolume = 0xFF9C0000;
inline constexpr std::uint32_t kMainVolumeLength = 0x40000;
inline constexpr std::uint32_t kBootVolume = 0xFFFE0000;

// Values of the two stores of these images, looked up under gConfigVendorGuid:
// "BootTimeout" in both (primary 5, fallback 3), "Language" only in the
// primary, "SafeMode" only in the fallback.
Bytes PrimaryStore();
Bytes FallbackStore();

FlashImage TableInFixedVolume();      // stage 1: the flash-map volume at 0xFF9B0000
FlashImage TableInVolumeBelowBoot();  // stage 2: three 64 KiB steps below the boot volume
// Stage 3: the table at a raw address. Lowest puts it at 0xFF800400, the last
// address the scan compares, and leaves every candidate volume empty: the
// search's worst case. Otherwise it sits 1 KiB steps below the boot volume,
// beside a flash-map file that holds no table.
FlashImage TableByRawScan(bool Lowest);
FlashImage DamagedMainVolume();  // stage 1, main volume's second file has a bad header checksum
FlashImage MainVolumeMissing();  // stage 1, nothing at the main area
FlashImage NoTable();            // volumes, but no table anywhere
// Stage 1 with a large-file flash-map file (its 24-bit Size kept true, so the
// walk can step over it) and an 8-byte first section header.
FlashImage LargeFlashMapFile();
FlashImage ZeroPolarityVolumes();  // stage 1, volumes with erase polarity 0 in a part erased to 0x00
// A 1 MiB part: boot volume at the top, the flash-map volume below it, the rest
// of the search's range (0xFF800000 up) outside the window.
FlashImage SmallPart();

std::vector<FlashImage> AllImages();

// A volume of Length bytes at Base holding Files small files (Body bytes of
// raw body each), for the walk's benchmark.
image::VolumeLayout AddSmallFilesVolume(image::Image &Image, std::uint32_t Base, std::uint32_t Length, unsigned Files,
                                        std::uint32_t Body);

// A configuration store of exactly Size bytes: LiveRecords live records (the
// vendor GUID, then name and value records in pairs, a second vendor's GUID
// when the count is even), the rest of the region filled with superseded value
// records, as a store looks after many updates. Names are Prefix + a number;
// the last pair's name is LastName(Prefix, LiveRecords). Size must hold the
// live records.
Bytes FilledStore(std::uint32_t Size, unsigned LiveRecords, const std::u16string &Prefix);
// The writer behind FilledStore, for its record layout.
image::ConfigStoreWriter FilledStoreWriter(std::uint32_t Size, unsigned LiveRecords, const std::u16string &Prefix);
std::u16string LastName(const std::u16string &Prefix, unsigned LiveRecords);
// Whether FilledStore(Size, LiveRecords) fits.
bool StoreFits(std::uint32_t Size, unsigned LiveRecords);

}  // namespace portolan::workload
