# Build conventions shared by every module.

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

if(TALVEK_FUZZ)
  # libFuzzer targets: every library instrumented for the fuzzer's coverage,
  # with AddressSanitizer and UndefinedBehaviorSanitizer; only the fuzz
  # programs link the fuzzer's main.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TALVEK_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++)")
  endif()
  if(NOT TALVEK_SANITIZE STREQUAL "")
    message(FATAL_ERROR "TALVEK_FUZZ brings its own sanitizers; leave TALVEK_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(talvek_fuzz)
endif()

if(TALVEK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TALVEK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TALVEK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TALVEK_SANITIZE must be empty, 'address' or 'thread'")
endif()

# talvek_tests(<target> SOURCES ... LIBS ... LABELS ... [COSTS Name=n ...]
#              [SERIAL Name ...])
# One test program per module; every test is registered with CTest under the
# module's labels. Label "threaded" marks suites that also run under TSan.
# COSTS: the seconds the tests of a suite ("Suite=n") or one test
# ("Suite.Case=n", after its suite's) take, for tests long enough that
# ctest -j should start them early (the others cost nothing and start last).
# SERIAL: suites or tests that change the whole machine's state (such as
# dropping the kernel's caches, which other tests' mounts rely on): ctest
# runs each of them with no other test beside it.
function(talvek_tests target)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;COSTS;SERIAL" ${ARGN})
  if(NOT TALVEK_BUILD_TESTS OR NOT T_SOURCES)
    return()
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  # gtest_discover_tests passes one label only; a second include file gives
  # every discovered test the whole list.
  gtest_discover_tests(${target} TEST_LIST ${target}_TESTS DISCOVERY_TIMEOUT 120)
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  # The lines that give a property to the tests of a suite ("Suite") or to
  # one test ("Suite.Case") once they are discovered.
  set(properties "")
  macro(talvek_tests_property name property value)
    string(APPEND properties "  foreach(test IN LISTS ${target}_TESTS)\n"
      "    if(test STREQUAL \"${name}\" OR test MATCHES \"^${name}\\\\.\")\n"
      "      set_tests_properties(\${test} PROPERTIES ${property} ${value})\n    endif()\n  endforeach()\n")
  endmacro()
  foreach(entry IN LISTS T_COSTS)
    if(NOT entry MATCHES "^([^=]+)=([0-9.]+)$")
      message(FATAL_ERROR "COSTS takes Name=n, not \"${entry}\"")
    endif()
    talvek_tests_property(${CMAKE_MATCH_1} COST ${CMAKE_MATCH_2})
  endforeach()
  foreach(name IN LISTS T_SERIAL)
    talvek_tests_property(${name} RUN_SERIAL TRUE)
  endforeach()
  file(WRITE ${label_script}
    "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\n"
    "${properties}endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()

# talvek_bench(<target> SOURCES ... LIBS ...): Google Benchmark programs,
# built everywhere and run by hand (never by the tests).
function(talvek_bench target)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TALVEK_BUILD_BENCH OR NOT B_SOURCES)
    return()
  endif()
  add_executable(${target} ${B_SOURCES})
  target_link_libraries(${target} PRIVATE ${B_LIBS} benchmark::benchmark_main benchmark::benchmark Threads::Threads)
endfunction()

# talvek_glob(<var> <patterns...>): source globs that notice new files.
macro(talvek_glob var)
  file(GLOB ${var} CONFIGURE_DEPENDS ${ARGN})
endmacro()

# talvek_library(<target> SOURCES ... INCLUDES ... LIBS ...): a module's
# static library; while a module has no sources yet it is an interface
# library, so its dependants still configure.
function(talvek_library target)
  cmake_parse_arguments(L "" "" "SOURCES;INCLUDES;LIBS" ${ARGN})
  if(L_SOURCES)
    add_library(${target} STATIC ${L_SOURCES})
    target_include_directories(${target} PUBLIC ${L_INCLUDES})
    target_link_libraries(${target} PUBLIC ${L_LIBS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${L_INCLUDES})
    target_link_libraries(${target} INTERFACE ${L_LIBS})
  endif()
endfunction()

# talvek_fuzz(<folder> <prefix> LIBS ... [INCLUDES ...]): one libFuzzer
# program per <folder>/*.cpp, named <prefix>_<file stem>, with its seed
# corpus in <folder>/corpus/<file stem>/. Built only with TALVEK_FUZZ (target
# talvek_fuzz builds them all); scripts/fuzz reads the list of programs from
# <build>/fuzz_targets.txt.
function(talvek_fuzz folder prefix)
  cmake_parse_arguments(F "" "" "LIBS;INCLUDES" ${ARGN})
  if(NOT TALVEK_FUZZ)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  foreach(source ${sources})
    get_filename_component(stem ${source} NAME_WE)
    set(target ${prefix}_${stem})
    add_executable(${target} ${source})
    target_link_libraries(${target} PRIVATE ${F_LIBS} Threads::Threads)
    target_include_directories(${target} PRIVATE ${F_INCLUDES})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    add_dependencies(talvek_fuzz ${target})
    set_property(GLOBAL APPEND PROPERTY TALVEK_FUZZ_LIST "${target} $<TARGET_FILE:${target}> ${folder}/corpus/${stem}")
  endforeach()
endfunction()
