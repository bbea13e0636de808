# The Unicode simple case-folding table of the xray key folding, generated at build time from the
# system's CaseFolding.txt (Debian package unicode-data) into the build tree.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(VL_CASEFOLDING_TXT /usr/share/unicode/CaseFolding.txt CACHE FILEPATH "Unicode CaseFolding.txt")
if(NOT EXISTS ${VL_CASEFOLDING_TXT})
  message(FATAL_ERROR "${VL_CASEFOLDING_TXT} not found: install unicode-data (scripts/setup)")
endif()
set(VL_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(VL_CASEFOLD_TABLE ${VL_GENERATED_DIR}/casefold_table.inc)
add_custom_command(
  OUTPUT ${VL_CASEFOLD_TABLE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VL_GENERATED_DIR}
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/gen_casefold.py ${VL_CASEFOLDING_TXT}
          ${VL_CASEFOLD_TABLE}
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/gen_casefold.py ${VL_CASEFOLDING_TXT}
  COMMENT "Generating the case-folding table"
  VERBATIM)
target_sources(vorlane_core PRIVATE ${VL_CASEFOLD_TABLE})
target_include_directories(vorlane_core PRIVATE ${VL_GENERATED_DIR})
