# echo_lambda_package(<target> [ZIP <path>])
#
# Makes the executable <target>, a program that serves its handler with runtime::Start,
# what Lambda's custom runtime runs: linked statically (and stripped in Release), named
# bootstrap in a folder of its own, and zipped into <path> (default
# <current binary dir>/<target>.zip) by the target <target>_zip: one entry, bootstrap,
# mode 0755, with a fixed time, so building the same program again gives the same zip.
function(echo_lambda_package target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "ZIP" "")
  if(NOT arg_ZIP)
    set(arg_ZIP ${CMAKE_CURRENT_BINARY_DIR}/${target}.zip)
  endif()
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/${target}-bootstrap)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME bootstrap RUNTIME_OUTPUT_DIRECTORY ${folder})
  # The runtime layer's code is in sections of its own: what is not called stays out.
  target_link_options(${target} PRIVATE -static -Wl,--gc-sections $<$<CONFIG:Release>:-s>)
  add_custom_command(OUTPUT ${arg_ZIP}
    COMMAND ${CMAKE_COMMAND} -E chdir ${folder}
            ${CMAKE_COMMAND} -E tar cf ${arg_ZIP} --format=zip "--mtime=1980-01-01 00:00:00 UTC" bootstrap
    DEPENDS ${target}
    COMMENT "Zipping ${target} as bootstrap into ${arg_ZIP}"
    VERBATIM)
  add_custom_target(${target}_zip ALL DEPENDS ${arg_ZIP})
endfunction()
