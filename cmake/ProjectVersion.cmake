# The product's version as the top-level CMakeLists.txt sets it, for what is not that project:
# the Windows host tests' own project includes this file (BRISQUEL_VERSION), and scripts run it,
#
#   cmake -P cmake/ProjectVersion.cmake      # prints 1.1.0
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../CMakeLists.txt" brisquel_project_line
     REGEX "^project\\(Brisquel VERSION [0-9]+\\.[0-9]+\\.[0-9]+ ")
if(NOT brisquel_project_line MATCHES "VERSION ([0-9]+\\.[0-9]+\\.[0-9]+) ")
    message(FATAL_ERROR "no \"project(Brisquel VERSION x.y.z ...)\" line in the top-level CMakeLists.txt")
endif()
set(BRISQUEL_VERSION "${CMAKE_MATCH_1}")
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${BRISQUEL_VERSION}")
endif()
