# Run after a GUI test program is built (cmake -P): lists its tests and
# writes the CTest file that runs each suite in one process of the program,
# and each case of OWN_PROCESS ("Suite.Case") in a process of its own.
# Inputs: PROGRAM, TARGET, CTEST_FILE, LABELS, ENVIRONMENT, TIMEOUT, OWN_PROCESS.
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
  RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE errors TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${listing}${errors}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  # "Suite.  # TypeParam = ..." and "  Case  # GetParam() = ...": the comment goes.
  string(REGEX REPLACE " +#.*$" "" line "${line}")
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(shared_in_${suite} 0)
  elseif(line MATCHES "^  ([^ ]+)$" AND suite)
    set(case "${CMAKE_MATCH_1}")
    # A disabled case runs only when asked for by name (a test's own child).
    if(case MATCHES "^DISABLED_" OR suite MATCHES "^DISABLED_")
      continue()
    endif()
    math(EXPR shared_in_${suite} "${shared_in_${suite}} + 1")
    list(FIND OWN_PROCESS "${suite}.${case}" own)
    if(NOT own EQUAL -1)
      list(APPEND own_in_${suite} "${suite}.${case}")
      math(EXPR shared_in_${suite} "${shared_in_${suite}} - 1")
    endif()
  endif()
endforeach()

set(text "")
macro(add_one name filter)
  string(APPEND text "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES LABELS [==[${LABELS}]==]"
    " ENVIRONMENT [==[${ENVIRONMENT}]==] TIMEOUT ${TIMEOUT})\n")
endmacro()
foreach(suite IN LISTS suites)
  set(filter "${suite}.*")
  if(own_in_${suite})
    string(REPLACE ";" ":" apart "${own_in_${suite}}")
    string(APPEND filter ":-${apart}")
  endif()
  if(shared_in_${suite} GREATER 0)
    add_one("${TARGET}.${suite}" "${filter}")
  endif()
  foreach(case IN LISTS own_in_${suite})
    add_one("${TARGET}.${case}" "${case}")
  endforeach()
endforeach()
file(WRITE "${CTEST_FILE}" "${text}")
