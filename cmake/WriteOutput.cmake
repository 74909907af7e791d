# SPDX-License-Identifier: Apache-2.0
# Run at build time (cmake -P): writes what PROGRAM prints for ARGUMENT to OUTPUT.
execute_process(COMMAND ${PROGRAM} ${ARGUMENT} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE failed)
if(failed)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "${PROGRAM} ${ARGUMENT} failed: ${failed}")
endif()
