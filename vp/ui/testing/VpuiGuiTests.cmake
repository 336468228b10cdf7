# vpui_gui_tests(<target> [WINDOW_MANAGER] SOURCES ... LIBS ... LABELS ...)
# A GUI test program: GoogleTest with the harness's main, which starts its
# own Xvfb, and with WINDOW_MANAGER openbox on it, for the tests of window
# places, sizes, focus and window-manager hints. Listing the tests needs no display, so discovery works anywhere.
# The tests run under ASan and UBSan with LeakSanitizer told about the
# toolkit's one-time allocations; the application's images are copied next
# to the program, where the application finds them too.
set(VPUI_LSAN_SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR}/lsan.supp)
set(VPUI_RESOURCES_DIR ${CMAKE_CURRENT_LIST_DIR}/../resources)

function(vpui_copy_resources target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${VPUI_RESOURCES_DIR}/icons $<TARGET_FILE_DIR:${target}>/resources/icons)
endfunction()

function(vpui_gui_tests target)
  cmake_parse_arguments(T "WINDOW_MANAGER" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT TALVEK_BUILD_TESTS OR NOT T_SOURCES)
    return()
  endif()
  set(main vpui_gui_test_main)
  if(T_WINDOW_MANAGER)
    set(main vpui_gui_test_main_wm)
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} ${main} vpui_testing qx_testing GTest::gmock GTest::gtest
    Threads::Threads)
  vpui_copy_resources(${target})
  gtest_discover_tests(${target} TEST_LIST ${target}_TESTS DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "LSAN_OPTIONS=suppressions=${VPUI_LSAN_SUPPRESSIONS}:print_suppressions=0"
    TIMEOUT 300)
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${label_script}
    "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()
