# SPDX-License-Identifier: MIT
# The installed header carries its version as plain numbers, so that a C
# caller needs nothing generated; the manual pages name it in their footers.
# Both are written by hand: here they are held to project()'s version.
file(STRINGS "${PROJECT_SOURCE_DIR}/include/CmdMSQ.h" _cmdmsq_defines
  REGEX "^#define CMDMSQ_VERSION_(MAJOR|MINOR|PATCH) ")
foreach(_cmdmsq_part MAJOR MINOR PATCH)
  set(_cmdmsq_value "")
  foreach(_cmdmsq_line IN LISTS _cmdmsq_defines)
    if(_cmdmsq_line MATCHES "^#define CMDMSQ_VERSION_${_cmdmsq_part} +([0-9]+)$")
      set(_cmdmsq_value ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(NOT _cmdmsq_value STREQUAL "${PROJECT_VERSION_${_cmdmsq_part}}")
    message(FATAL_ERROR "include/CmdMSQ.h: CMDMSQ_VERSION_${_cmdmsq_part} is "
      "'${_cmdmsq_value}', project() says ${PROJECT_VERSION_${_cmdmsq_part}}")
  endif()
endforeach()
foreach(_cmdmsq_page gsm_MSQ.1 gsm_MSQ_peek.1 gsm_MSQ_setup.8 CmdMSQ.3)
  file(STRINGS "${PROJECT_SOURCE_DIR}/doc/${_cmdmsq_page}" _cmdmsq_th REGEX "^\\.TH ")
  if(NOT _cmdmsq_th MATCHES "\"CmdMSQ ${PROJECT_VERSION}\"")
    message(FATAL_ERROR "doc/${_cmdmsq_page}: its .TH line does not name "
      "\"CmdMSQ ${PROJECT_VERSION}\": ${_cmdmsq_th}")
  endif()
endforeach()
unset(_cmdmsq_defines)
unset(_cmdmsq_part)
unset(_cmdmsq_value)
unset(_cmdmsq_line)
unset(_cmdmsq_page)
unset(_cmdmsq_th)
