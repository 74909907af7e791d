# SPDX-License-Identifier: Apache-2.0
# The stub must fill [0xFFFF8000, 4 GiB) exactly: its last 16 bytes are the reset vector.
file(SIZE ${FILE} actual)
if(NOT actual EQUAL SIZE)
  message(FATAL_ERROR "${FILE}: ${actual} bytes, expected ${SIZE} (the stub must end at 4 GiB)")
endif()
