# Regenerates the Unicode tables and fails when the committed file differs.
if(NOT EXISTS /usr/share/unicode/UnicodeData.txt)
  message(FATAL_ERROR "/usr/share/unicode is missing: install Debian's unicode-data package")
endif()
execute_process(COMMAND python3 ${SOURCE_DIR}/scripts/gen_unicode_tables.py /usr/share/unicode ${OUT}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gen_unicode_tables.py failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT} ${SOURCE_DIR}/src/unicode/unicode_tables.inc
                RESULT_VARIABLE differ)
if(differ)
  message(FATAL_ERROR "src/unicode/unicode_tables.inc is stale: run scripts/gen_unicode_tables.py "
                      "/usr/share/unicode src/unicode/unicode_tables.inc")
endif()
