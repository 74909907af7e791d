// The HOB list of a report, walked inside the range its Foundation gives.
#include "HobReport.h"
#include "ReportOut.h"

namespace {

BOOLEAN HobInRange(CONST REPORT_HOB_LIST *List, CONST UINT8 *Hob) {
  if (Hob < List->First || Hob >= List->End || (UINTN)(List->End - Hob) < sizeof(EFI_HOB_GENERIC_HEADER)) {
    return FALSE;
  }
  UINT16 Length = ((CONST EFI_HOB_GENERIC_HEADER *)Hob)->HobLength;
  return Length >= sizeof(EFI_HOB_GENERIC_HEADER) && Length <= (UINTN)(List->End - Hob);
}

}  // namespace

CONST EFI_HOB_GENERIC_HEADER *ReportHobAt(CONST REPORT_HOB_LIST *List, UINT32 Index) {
  CONST UINT8 *Hob = List->First;
  for (UINT32 I = 0;; ++I) {
    if (!HobInRange(List, Hob)) {
      return nullptr;
    }
    CONST EFI_HOB_GENERIC_HEADER *Header = (CONST EFI_HOB_GENERIC_HEADER *)Hob;
    if (I == Index) {
      return Header;
    }
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return nullptr;
    }
    Hob += Header->HobLength;
  }
}

VOID PutHobs(CONST REPORT_HOB_LIST *List) {
  Put("[");
  CONST UINT8 *Hob = List->First;
  for (UINT32 Index = 0; HobInRange(List, Hob); ++Index) {
    CONST EFI_HOB_GENERIC_HEADER *Header = (CONST EFI_HOB_GENERIC_HEADER *)Hob;
    if (Index != 0) {
      Put(", ");
    }
    Put("{\"type\": ");
    PutDec(Header->HobType);
    Put(", \"length\": ");
    PutDec(Header->HobLength);
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
      CONST EFI_HOB_GUID_TYPE *GuidHob = (CONST EFI_HOB_GUID_TYPE *)Hob;
      Put(", \"name\": ");
      PutGuidString(&GuidHob->Name);
      Put(", \"payload\": ");
      PutHexBytes(GuidHob + 1, Header->HobLength - sizeof(EFI_HOB_GUID_TYPE));
    }
    Put("}");
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      break;
    }
    Hob += Header->HobLength;
  }
  Put("]");
}
