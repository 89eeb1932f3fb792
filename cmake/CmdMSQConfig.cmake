# SPDX-License-Identifier: MIT
# find_package(CmdMSQ): the imported target CmdMSQ::CmdMSQ.
include("${CMAKE_CURRENT_LIST_DIR}/CmdMSQTargets.cmake")

# CMake records the languages compiled into a static library (here C++) so
# that its users link that language's runtime. This C++ needs none: a C
# program must link it with the C driver and need nothing beyond libc, even
# in a project that also enables C++.
get_property(_cmdmsq_configs TARGET CmdMSQ::CmdMSQ PROPERTY IMPORTED_CONFIGURATIONS)
foreach(_cmdmsq_config IN LISTS _cmdmsq_configs)
  get_property(_cmdmsq_langs TARGET CmdMSQ::CmdMSQ
    PROPERTY IMPORTED_LINK_INTERFACE_LANGUAGES_${_cmdmsq_config})
  if(_cmdmsq_langs)
    set_property(TARGET CmdMSQ::CmdMSQ
      PROPERTY IMPORTED_LINK_INTERFACE_LANGUAGES_${_cmdmsq_config} C)
  endif()
endforeach()
unset(_cmdmsq_configs)
unset(_cmdmsq_config)
unset(_cmdmsq_langs)
