# Run after a GUI test program is built (cmake -P): lists its tests and
# writes the CTest file that runs each suite in one process of the program,
# and each case of OWN_PROCESS ("Suite.Case") in a process of its own. A
# suite of SHARDS ("Suite=n") is split into n tests by GoogleTest's sharding,
# each running about a nth of its cases. Each test's COST, the order ctest -j
# starts them in (a clean clone has no timings of an earlier run), is the
# seconds it takes: the n of COSTS ("Name=n", Name a suite, "Suite.Case" of
# OWN_PROCESS or "Suite.iofn" of SHARDS) for a long test, measured; else its
# number of cases times CASE_COST (quarters of a second), a guess kept below
# every measured one.
# Inputs: PROGRAM, TARGET, CTEST_FILE, LABELS, ENVIRONMENT, TIMEOUT, OWN_PROCESS,
# SHARDS, COSTS, CASE_COST.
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

foreach(entry IN LISTS SHARDS)
  if(NOT entry MATCHES "^([^=]+)=([0-9]+)$")
    message(FATAL_ERROR "SHARDS takes Suite=n, not \"${entry}\"")
  endif()
  set(shards_of_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
endforeach()

foreach(entry IN LISTS COSTS)
  if(NOT entry MATCHES "^([^=]+)=([0-9.]+)$")
    message(FATAL_ERROR "COSTS takes Name=n, not \"${entry}\"")
  endif()
  set(cost_of_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
endforeach()

set(text "")
set(named "")
# `part`: the test's name after the target's.
macro(add_one part filter cases environment)
  set(name "${TARGET}.${part}")
  # CASE_COST: quarters of a second a case is guessed to take.
  math(EXPR quarters "${cases} * ${CASE_COST}")
  math(EXPR whole "${quarters} / 4")
  math(EXPR part_of "${quarters} % 4 * 25")
  set(cost "${whole}.${part_of}")
  if(DEFINED cost_of_${part})
    set(cost ${cost_of_${part}})
    list(APPEND named "${part}")
  elseif(DEFINED cost_of_${suite})
    set(cost ${cost_of_${suite}})
    list(APPEND named "${suite}")
  endif()
  string(APPEND text "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES LABELS [==[${LABELS}]==]"
    " ENVIRONMENT [==[${environment}]==] TIMEOUT ${TIMEOUT} COST ${cost})\n")
endmacro()
foreach(suite IN LISTS suites)
  set(filter "${suite}.*")
  if(own_in_${suite})
    string(REPLACE ";" ":" apart "${own_in_${suite}}")
    string(APPEND filter ":-${apart}")
  endif()
  set(cases ${shared_in_${suite}})
  set(shards 1)
  if(DEFINED shards_of_${suite})
    set(shards ${shards_of_${suite}})
  endif()
  if(shards GREATER cases)
    set(shards ${cases})
  endif()
  if(shards GREATER 1)
    math(EXPR last "${shards} - 1")
    foreach(index RANGE ${last})
      math(EXPR number "${index} + 1")
      math(EXPR share "(${cases} + ${shards} - 1) / ${shards}")
      add_one("${suite}.${number}of${shards}" "${filter}" ${share}
        "${ENVIRONMENT};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
    endforeach()
  elseif(cases GREATER 0)
    add_one("${suite}" "${filter}" ${cases} "${ENVIRONMENT}")
  endif()
  foreach(case IN LISTS own_in_${suite})
    add_one("${case}" "${case}" 1 "${ENVIRONMENT}")
  endforeach()
endforeach()
foreach(entry IN LISTS SHARDS)
  string(REGEX REPLACE "=.*" "" suite "${entry}")
  list(FIND suites "${suite}" known)
  if(known EQUAL -1)
    message(FATAL_ERROR "SHARDS names ${suite}, which ${TARGET} does not hold")
  endif()
endforeach()
foreach(entry IN LISTS COSTS)
  string(REGEX REPLACE "=.*" "" part "${entry}")
  list(FIND named "${part}" known)
  if(known EQUAL -1)
    message(FATAL_ERROR "COSTS names ${part}, which is no suite or test of ${TARGET}")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${text}")
