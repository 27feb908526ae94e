# Properties of the tests gtest_discover_tests(TARGET DISCOVERY_MODE PRE_TEST)
# finds.
#
#   sealdesk_discovered_tests(TARGET [ENVIRONMENT NAME=VALUE...] [LABELS label...])
#
# gtest_discover_tests' own PROPERTIES splits a list value into separate
# arguments, so that of ENVIRONMENT "A=1;B=2" only A=1 arrives and B=2 turns
# into a property name, taking the next argument with it. This sets the
# properties from a file ctest reads after the discovery, on every test found.
function(sealdesk_discovered_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "ENVIRONMENT;LABELS")
  set(properties "")
  if(arg_ENVIRONMENT)
    string(APPEND properties " ENVIRONMENT [==[${arg_ENVIRONMENT}]==]")
  endif()
  if(arg_LABELS)
    string(APPEND properties " LABELS [==[${arg_LABELS}]==]")
  endif()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake)
  file(WRITE ${file}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES${properties})\n"
    "endif()\n")
  # After the file of gtest_discover_tests, which defines the tests.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
