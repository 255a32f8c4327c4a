# ulmo_add_test(<name> LABEL unit|integration|e2e [THREADED] SOURCES ... [LIBS ...] [TIMEOUT s]
#               [ENV VAR=value ...] [RESOURCE_LOCK name ...] [BOTH_SOUND_SERVERS])
# Builds one GoogleTest executable and registers its cases with CTest under the given label. Cases
# that share a resource lock (a private server whose state they change) never run at the same time.
# THREADED suites (code that runs on several threads) also carry the label `threaded`: the
# ThreadSanitizer step builds them through `ulmo_threaded_tests` and runs that label.
# BOTH_SOUND_SERVERS registers the cases a second time as "pipewire.<case>", run on the private
# PipeWire that scripts/test-env.sh starts; that run holds the lock private_pipewire as well.
function(ulmo_add_test name)
  cmake_parse_arguments(T "THREADED;BOTH_SOUND_SERVERS" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV;RESOURCE_LOCK" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main ulmo_warnings)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT})
  # Lists (several variables, several locks) cannot pass through the discovery's PROPERTIES, which
  # keep only a list's first element: the discovered cases get them from a file read after the
  # discovery's own.
  set(props_text "")
  if(T_ENV OR T_RESOURCE_LOCK OR T_THREADED)
    set(props "")
    if(T_THREADED)
      string(APPEND props " LABELS \"${T_LABEL};threaded\"")
    endif()
    if(T_ENV)
      string(APPEND props " ENVIRONMENT \"${T_ENV}\"")
    endif()
    if(T_RESOURCE_LOCK)
      string(APPEND props " RESOURCE_LOCK \"${T_RESOURCE_LOCK}\"")
    endif()
    string(APPEND props_text
      "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES${props})\nendif()\n")
  endif()
  if(T_BOTH_SOUND_SERVERS)
    target_link_libraries(${name} PRIVATE ulmo_sound_server_choice)
    gtest_discover_tests(${name}
      TEST_PREFIX "pipewire."
      TEST_LIST ${name}_PIPEWIRE_TESTS
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT})
    set(pw_env ${T_ENV} ULMO_TEST_SOUND_SERVER=pipewire)
    # Besides its own server's lock it keeps the others: the tone tests of both runs at once would
    # load a small machine enough to glitch the sound they measure.
    set(pw_locks ${T_RESOURCE_LOCK} private_pipewire)
    set(props " ENVIRONMENT \"${pw_env}\"")
    if(pw_locks)
      string(APPEND props " RESOURCE_LOCK \"${pw_locks}\"")
    endif()
    string(APPEND props_text
      "if(DEFINED ${name}_PIPEWIRE_TESTS)\n  set_tests_properties(\${${name}_PIPEWIRE_TESTS} PROPERTIES${props})\nendif()\n")
  endif()
  if(props_text)
    set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
    file(WRITE ${props_file} "${props_text}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
  endif()
  if(T_THREADED)
    if(NOT TARGET ulmo_threaded_tests)
      add_custom_target(ulmo_threaded_tests)
    endif()
    add_dependencies(ulmo_threaded_tests ${name})
  endif()
  # `ulmo_unit_tests` builds just the unit suites, so a sanitizer build compiles only what it runs.
  if(T_LABEL STREQUAL "unit")
    if(NOT TARGET ulmo_unit_tests)
      add_custom_target(ulmo_unit_tests)
    endif()
    add_dependencies(ulmo_unit_tests ${name})
  endif()
endfunction()

# Adds every direct sub-folder of the current folder that has a CMakeLists.txt, so that a new
# test, bench or fuzz folder needs no edit of a shared file.
function(ulmo_add_child_folders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
