# vpui_gui_tests(<target> [WINDOW_MANAGER] [REAL_SERVICE] SOURCES ... LIBS ... LABELS ...
#                [OWN_PROCESS Suite.Case ...] [SHARDS Suite=n ...] [COSTS Suite=n ...])
# A GUI test program: GoogleTest with the harness's main, which starts its
# own Xvfb, and with WINDOW_MANAGER openbox on it, for the tests of window
# places, sizes, focus and window-manager hints; its tests also carry the
# label vpui_wm (ctest -L vpui_wm runs every window-manager suite). Each suite is one CTest test
# whose cases all run in one process (one Xvfb): the fixture leaves no
# window, dialog or service behind. A case of OWN_PROCESS runs alone in a
# process (a test of something the process keeps for its life). Listing the
# tests needs no display, so the suites are found anywhere.
# REAL_SERVICE: the program starts the real service (RealService, RealPool).
# SHARDS: a suite much longer than the others runs as n CTest tests, each a
# process with about a nth of its cases, so ctest -j stays busy to the end.
# Each test's COST (the order ctest -j starts them in) is the seconds it
# takes: COSTS (Name=n: a suite, an OWN_PROCESS case or a shard) gives those
# of the long tests, measured at ctest -j 8 on a quiet machine, so that they
# start first; the others get a guess below them from their count of cases
# (a quarter of a second each, a second in a REAL_SERVICE program).
# The tests run under ASan and UBSan with LeakSanitizer told about the
# toolkit's one-time allocations; the application's images are copied next
# to the program, where the application finds them too.
set(VPUI_LSAN_SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR}/lsan.supp)
set(VPUI_RESOURCES_DIR ${CMAKE_CURRENT_LIST_DIR}/../resources)
set(VPUI_GUI_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/VpuiGuiSuites.cmake)
# What RealService and RealPool start: only the programs that use them
# (REAL_SERVICE) wait for these to be built.
set(VPUI_REAL_SERVICE_PROGRAMS talvekd kova kovabd shareattachd mount_kova talvekcli)

# The images are copied once for each folder of programs (the programs are
# made in their folder's build folder), by a target the programs depend on:
# a copy after each program's link made programs of one folder, linked at
# once, write the same files together, and such a copy fails.
function(vpui_copy_resources target)
  file(RELATIVE_PATH folder ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
  string(MAKE_C_IDENTIFIER "vpui_icons_${folder}" icons)
  if(NOT TARGET ${icons})
    file(GLOB_RECURSE images CONFIGURE_DEPENDS ${VPUI_RESOURCES_DIR}/icons/*)
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/resources/icons.stamp)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -E copy_directory ${VPUI_RESOURCES_DIR}/icons ${CMAKE_CURRENT_BINARY_DIR}/resources/icons
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${images}
      VERBATIM)
    add_custom_target(${icons} DEPENDS ${stamp})
  endif()
  add_dependencies(${target} ${icons})
endfunction()

function(vpui_gui_tests target)
  cmake_parse_arguments(T "WINDOW_MANAGER;REAL_SERVICE" "" "SOURCES;LIBS;LABELS;OWN_PROCESS;SHARDS;COSTS" ${ARGN})
  if(NOT TALVEK_BUILD_TESTS OR NOT T_SOURCES)
    return()
  endif()
  set(main vpui_gui_test_main)
  if(T_WINDOW_MANAGER)
    set(main vpui_gui_test_main_wm)
    list(APPEND T_LABELS vpui_wm)
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} ${main} vpui_testing qx_testing GTest::gmock GTest::gtest
    Threads::Threads)
  vpui_copy_resources(${target})
  set(case_cost 1)
  if(T_REAL_SERVICE)
    add_dependencies(${target} ${VPUI_REAL_SERVICE_PROGRAMS})
    set(case_cost 4)
  endif()
  # One CTest test per suite, written once the program is built (again when
  # the script that writes them changes).
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${VPUI_GUI_SUITES_SCRIPT})
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D PROGRAM=$<TARGET_FILE:${target}> -D TARGET=${target} -D CTEST_FILE=${ctest_file}
      "-D LABELS=${T_LABELS}" "-D OWN_PROCESS=${T_OWN_PROCESS}" "-D SHARDS=${T_SHARDS}" "-D COSTS=${T_COSTS}"
      -D CASE_COST=${case_cost}
      "-D ENVIRONMENT=LSAN_OPTIONS=suppressions=${VPUI_LSAN_SUPPRESSIONS}:print_suppressions=0"
      -D TIMEOUT=1800 -P ${VPUI_GUI_SUITES_SCRIPT}
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  file(WRITE ${include_file} "if(EXISTS \"${ctest_file}\")\n  include(\"${ctest_file}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
