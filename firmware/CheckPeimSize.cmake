# SPDX-License-Identifier: Apache-2.0
# A PEIM must not outgrow its budget: cmake -DFILE=<efi> -DLIMIT=<bytes> -P CheckPeimSize.cmake
file(SIZE ${FILE} actual)
if(actual GREATER LIMIT)
  message(FATAL_ERROR "${FILE}: ${actual} bytes, more than its limit of ${LIMIT}")
endif()
