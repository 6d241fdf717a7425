# A header the glob finds after the first configure must reach AUTOMOC, whose
# step keeps the header list it last ran with (its own dependencies do not
# see the list change). When a target's sources change, its moc timestamp is
# removed, so the step runs again with the new list.
function(quelvar_autogen_follows_sources target)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_sources.txt)
  set(previous "")
  if(EXISTS ${list_file})
    file(READ ${list_file} previous)
  endif()
  if(NOT previous STREQUAL "${ARGN}")
    file(WRITE ${list_file} "${ARGN}")
    file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/timestamp)
  endif()
endfunction()

# quelvar_layer(<target> DIRS <dir>... LIBS <lib>...)
#
# One library per layer. Sources are collected from the layer's folders, so a
# new file needs no CMake edit. A layer that has no .cpp file yet is an
# INTERFACE library carrying its dependencies and include path.
function(quelvar_layer target)
  cmake_parse_arguments(L "" "" "DIRS;LIBS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS L_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.h)
    list(APPEND sources ${found})
  endforeach()
  set(cpp ${sources})
  list(FILTER cpp INCLUDE REGEX "\\.cpp$")
  if(cpp)
    add_library(${target} STATIC ${sources})
    quelvar_autogen_follows_sources(${target} ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${L_LIBS})
  else()
    add_library(${target} INTERFACE ${sources})
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${L_LIBS})
  endif()
endfunction()

# quelvar_tests(<target> DIR <dir> LIBS <lib>... [GUI] [ALONE <gtest filter>])
#
# One GoogleTest executable per layer, from every .cpp in the folder. The
# tests ALONE names run with no other test beside them.
function(quelvar_tests target)
  cmake_parse_arguments(T "GUI" "DIR;ALONE" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/${T_DIR}/*.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/${T_DIR}/*.h)
  set(cpp ${sources})
  list(FILTER cpp INCLUDE REGEX "\\.cpp$")
  if(NOT cpp)
    return()
  endif()
  add_executable(${target} ${sources} ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
  quelvar_autogen_follows_sources(${target} ${sources})
  target_link_libraries(${target} PRIVATE quelvar_testsupport ${T_LIBS} GTest::gtest GTest::gmock)
  target_compile_options(${target} PRIVATE -include ${PROJECT_SOURCE_DIR}/tests/support/QtPrinters.h)
  if(T_GUI)
    target_compile_definitions(${target} PRIVATE QUELVAR_TEST_GUI=1)
    target_link_libraries(${target} PRIVATE Qt6::Widgets)
  endif()
  target_compile_definitions(${target} PRIVATE
    QUELVAR_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}"
    QUELVAR_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # A test's limit leaves room for several of its waits' ceilings
  # (tests/support/Wait.h) on a machine loaded with other builds and other
  # copies of the suite under the sanitizers; it only matters for a test that
  # hangs.
  if(T_ALONE)
    gtest_discover_tests(${target}
      TEST_FILTER "-${T_ALONE}"
      DISCOVERY_TIMEOUT 300
      PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 1500)
    gtest_discover_tests(${target}
      TEST_FILTER "${T_ALONE}"
      DISCOVERY_TIMEOUT 300
      PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 1500 RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${target}
      DISCOVERY_TIMEOUT 300
      PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 1500)
  endif()
endfunction()
