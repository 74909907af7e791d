// SPDX-License-Identifier: Apache-2.0
// One entry input asks FindFlashMapInFv the same questions three times: the
// reference stages, LocateFlashMap alone, and the entry's own search walk the
// same volumes of the same window in the same order. The walk keeps no state
// (fuzz_fv_walk checks that it answers twice alike), so while an input's
// WalkOnce is alive each distinct call is walked once and answered again from
// its record; its coverage is the first walk's. The link wraps the module's
// symbol (fuzz/Bodies.cmake), so the module's own calls come here too; outside
// a WalkOnce every call is passed straight on.
#include "fuzz/entry/WalkOnce.h"

#include <vector>

#include "fv/FvWalk.h"

extern "C" EFI_STATUS RealFindFlashMapInFv(UINT32 Volume, UINT64 VolumeLength, UINT64 *FileDataBase,
                                           UINT32 *FileDataSize,
                                           UINT32 *FlashMap) __asm__("__real__Z16FindFlashMapInFvjyPyPjS0_");
extern "C" EFI_STATUS RecordedFindFlashMapInFv(UINT32 Volume, UINT64 VolumeLength, UINT64 *FileDataBase,
                                               UINT32 *FileDataSize,
                                               UINT32 *FlashMap) __asm__("__wrap__Z16FindFlashMapInFvjyPyPjS0_");

namespace portolan::fuzz {
namespace {

// A call by all it reads (the out-values a walk may leave alone included) and
// all it leaves.
struct WalkRecord {
  UINT32 Volume;
  UINT64 Length;
  UINT64 BaseIn;
  UINT32 SizeIn;
  UINT32 MapIn;
  UINT64 BaseOut;
  UINT32 SizeOut;
  UINT32 MapOut;
  EFI_STATUS Status;
};

struct Records {
  bool Active = false;
  std::vector<WalkRecord> List;
};

Records &TheRecords() {
  static Records R;
  return R;
}

}  // namespace

WalkOnce::WalkOnce() {
  TheRecords().List.clear();
  TheRecords().Active = true;
}

WalkOnce::~WalkOnce() {
  TheRecords().Active = false;
  TheRecords().List.clear();
}

}  // namespace portolan::fuzz

EFI_STATUS RecordedFindFlashMapInFv(UINT32 Volume, UINT64 VolumeLength, UINT64 *FileDataBase, UINT32 *FileDataSize,
                                    UINT32 *FlashMap) {
  auto &R = portolan::fuzz::TheRecords();
  if (!R.Active || FileDataBase == nullptr || FileDataSize == nullptr || FlashMap == nullptr) {
    return RealFindFlashMapInFv(Volume, VolumeLength, FileDataBase, FileDataSize, FlashMap);
  }
  for (const auto &W : R.List) {
    if (W.Volume == Volume && W.Length == VolumeLength && W.BaseIn == *FileDataBase && W.SizeIn == *FileDataSize &&
        W.MapIn == *FlashMap) {
      *FileDataBase = W.BaseOut;
      *FileDataSize = W.SizeOut;
      *FlashMap = W.MapOut;
      return W.Status;
    }
  }
  portolan::fuzz::WalkRecord W{Volume, VolumeLength, *FileDataBase, *FileDataSize, *FlashMap, 0, 0, 0, 0};
  W.Status = RealFindFlashMapInFv(Volume, VolumeLength, FileDataBase, FileDataSize, FlashMap);
  W.BaseOut = *FileDataBase;
  W.SizeOut = *FileDataSize;
  W.MapOut = *FlashMap;
  R.List.push_back(W);
  return W.Status;
}
