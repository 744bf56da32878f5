# echo_lambda_package(<target> [ZIP <path>])
#
# Makes the executable <target>, a program that serves its handler with runtime::Start,
# what Lambda's custom runtime runs: optimized whatever the build type (-O2 where the build
# type does not optimize, as with none given), linked statically and stripped, named
# bootstrap in a folder of its own, and zipped into <path> (default
# <current binary dir>/<target>.zip) by the target <target>_zip: one entry, bootstrap,
# mode 0755, with a fixed time and no extra fields (written by mkzip.py, with Python 3), so
# building the same program again gives the same zip.
# The zip writer, found where this file is (installed beside it, or in the source tree).
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/mkzip.py)
  set(ECHO_LAMBDA_MKZIP ${CMAKE_CURRENT_LIST_DIR}/mkzip.py CACHE INTERNAL "echo-lambda's zip writer")
else()
  set(ECHO_LAMBDA_MKZIP ${CMAKE_CURRENT_LIST_DIR}/../scripts/mkzip.py CACHE INTERNAL "echo-lambda's zip writer")
endif()
find_package(Python3 COMPONENTS Interpreter QUIET)
# What optimizes code that its build type would not (Debug, or no type at all).
set(ECHO_LAMBDA_OPTIMIZED $<$<NOT:$<OR:$<CONFIG:Release>,$<CONFIG:RelWithDebInfo>,$<CONFIG:MinSizeRel>>>:-O2>)

function(echo_lambda_package target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "ZIP" "")
  if(NOT arg_ZIP)
    set(arg_ZIP ${CMAKE_CURRENT_BINARY_DIR}/${target}.zip)
  endif()
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/${target}-bootstrap)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME bootstrap RUNTIME_OUTPUT_DIRECTORY ${folder})
  # A deployment package is what runs in Lambda, whatever this tree is built for.
  target_compile_options(${target} PRIVATE ${ECHO_LAMBDA_OPTIMIZED})
  # The runtime layer's code is in sections of its own: what is not called stays out.
  target_link_options(${target} PRIVATE -static -Wl,--gc-sections -s)
  if(Python3_Interpreter_FOUND)
    set(zip_command ${Python3_EXECUTABLE} ${ECHO_LAMBDA_MKZIP} ${arg_ZIP} ${folder}/bootstrap)
  else()
    # Without Python the entry's time is fixed, but its extra fields carry the file's own.
    set(zip_command ${CMAKE_COMMAND} -E chdir ${folder} ${CMAKE_COMMAND} -E tar cf ${arg_ZIP} --format=zip
                    "--mtime=1980-01-01 00:00:00 UTC" bootstrap)
  endif()
  add_custom_command(OUTPUT ${arg_ZIP}
    COMMAND ${zip_command}
    DEPENDS ${target}
    COMMENT "Zipping ${target} as bootstrap into ${arg_ZIP}"
    VERBATIM)
  add_custom_target(${target}_zip ALL DEPENDS ${arg_ZIP})
endfunction()
