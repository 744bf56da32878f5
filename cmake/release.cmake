# Builds bootstrap in Release for ARCH (x86_64 natively, arm64 with the cross compiler) in a
# build tree of its own, checks its machine, and zips it to OUT; with HTTP_OUT, the same of
# examples/http.
#   cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DARCH=x86_64|arm64 -DOUT=... [-DHTTP_OUT=...] -P release.cmake
set(args -S ${SOURCE_DIR} -B ${BINARY_DIR} -G Ninja -DCMAKE_BUILD_TYPE=Release
    -DECHO_LAMBDA_TESTS=OFF -DECHO_LAMBDA_BENCH=OFF -DECHO_LAMBDA_LOCAL=OFF)
if(ARCH STREQUAL "arm64")
  find_program(CROSS aarch64-linux-gnu-g++)
  if(NOT CROSS)
    message(FATAL_ERROR "aarch64-linux-gnu-g++ is missing: install Debian's g++-aarch64-linux-gnu")
  endif()
  list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/aarch64-linux-gnu.cmake)
  set(machine 183)  # EM_AARCH64
elseif(ARCH STREQUAL "x86_64")
  set(machine 62)   # EM_X86_64
else()
  message(FATAL_ERROR "ARCH is x86_64 or arm64, not ${ARCH}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} ${args} OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the ${ARCH} build failed")
endif()
# Builds `target`, checks that `exe` is for ARCH, and zips it to `out`.
function(package target exe out)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --target ${target} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building the ${ARCH} ${target} failed")
  endif()
  # e_machine, the 16-bit field at offset 18 of the ELF header.
  file(READ ${exe} header LIMIT 20 HEX)
  string(SUBSTRING "${header}" 36 4 field)
  math(EXPR found "0x${field}" OUTPUT_FORMAT DECIMAL)
  math(EXPR swapped "((${found} & 255) << 8) | (${found} >> 8)")
  if(NOT swapped EQUAL machine)
    message(FATAL_ERROR "${exe} is for ELF machine ${swapped}, not ${ARCH}")
  endif()
  execute_process(COMMAND python3 ${SOURCE_DIR}/scripts/mkzip.py ${out} ${exe} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "zipping ${exe} failed")
  endif()
  file(SIZE ${out} size)
  message(STATUS "${out}: ${size} bytes")
endfunction()

package(echo_lambda_bootstrap ${BINARY_DIR}/src/bootstrap/bootstrap ${OUT})
if(HTTP_OUT)
  package(http_example ${BINARY_DIR}/http_example-bootstrap/bootstrap ${HTTP_OUT})
endif()
