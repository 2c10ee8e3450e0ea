# Shared build rules for every component folder.

set(QOR_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(QOR_WERROR)
  list(APPEND QOR_WARNINGS -Werror)
endif()

# GCC's flow analysis gives false maybe-uninitialized warnings once sanitizers
# instrument the code; the plain build keeps the warning.
if(NOT QOR_SANITIZE STREQUAL "none" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QOR_WARNINGS -Wno-maybe-uninitialized)
endif()

if(QOR_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QOR_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # Sequence counters use standalone fences, which TSan does not model; the
  # suites still run under it, so only the compile-time notice goes.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=thread)
elseif(NOT QOR_SANITIZE STREQUAL "none")
  message(FATAL_ERROR "QOR_SANITIZE must be none, address or thread")
endif()

if(QOR_FUZZ)
  # Coverage for libFuzzer in every library; only the fuzz targets link the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Test executables whose suites also run under TSan (see scripts/test.sh).
add_custom_target(qor_tsan_suite)

# qor_component(<name> [DEPS targets...] [TSAN] [NO_LIBRARY])
#   Library target `qor_<name>` from src/*.cpp with include/ public,
#   a test executable `qor_<name>_tests` from tests/*.cpp (helper programs from
#   tests/helpers/*.cpp as `qor_<name>_helper_<stem>` in QOR_HELPER_DIR),
#   a benchmark `qor_<name>_bench` from bench/*.cpp,
#   one libFuzzer target per fuzz/*.cpp when QOR_FUZZ is on.
function(qor_component name)
  cmake_parse_arguments(QC "TSAN;NO_LIBRARY" "" "DEPS;TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  # Recursive, so that a source in a subfolder by concern never drops out of the build.
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/src/*.cpp ${dir}/src/*.c)
  set(lib qor_${name})
  if(NOT QC_NO_LIBRARY)
    if(srcs)
      add_library(${lib} STATIC ${srcs})
      target_include_directories(${lib} PUBLIC ${dir}/include PRIVATE ${dir}/src)
      target_link_libraries(${lib} PUBLIC ${QC_DEPS})
      target_compile_options(${lib} PRIVATE ${QOR_WARNINGS})
    else()
      add_library(${lib} INTERFACE)
      target_include_directories(${lib} INTERFACE ${dir}/include)
      target_link_libraries(${lib} INTERFACE ${QC_DEPS})
    endif()
  endif()

  if(QOR_BUILD_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
    list(FILTER tests EXCLUDE REGEX "/tests/(helpers|data)/")
    if(tests)
      add_executable(${lib}_tests ${tests})
      target_include_directories(${lib}_tests PRIVATE ${dir}/src ${dir}/tests)
      if(NOT QC_NO_LIBRARY)
        target_link_libraries(${lib}_tests PRIVATE ${lib})
      endif()
      target_link_libraries(${lib}_tests PRIVATE ${QC_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
      target_compile_options(${lib}_tests PRIVATE ${QOR_WARNINGS})
      target_compile_definitions(${lib}_tests PRIVATE
        QOR_TEST_DATA_DIR="${dir}/tests/data" QOR_BINARY_DIR="${CMAKE_BINARY_DIR}")
      # One label only: gtest_discover_tests flattens a list of labels.
      # tests/helpers/<stem>.cpp: small programs the tests start as child processes.
      file(GLOB helpers CONFIGURE_DEPENDS ${dir}/tests/helpers/*.cpp)
      foreach(h IN LISTS helpers)
        get_filename_component(stem ${h} NAME_WE)
        set(ht ${lib}_helper_${stem})
        add_executable(${ht} ${h})
        if(NOT QC_NO_LIBRARY)
          target_link_libraries(${ht} PRIVATE ${lib})
        endif()
        target_link_libraries(${ht} PRIVATE ${QC_TEST_DEPS} Threads::Threads)
        target_compile_options(${ht} PRIVATE ${QOR_WARNINGS})
        add_dependencies(${lib}_tests ${ht})
      endforeach()
      target_compile_definitions(${lib}_tests PRIVATE QOR_HELPER_DIR="${CMAKE_CURRENT_BINARY_DIR}")

      set(labels unit)
      if(QC_TSAN)
        set(labels tsan)
        add_dependencies(qor_tsan_suite ${lib}_tests)
      endif()
      gtest_discover_tests(${lib}_tests DISCOVERY_MODE PRE_TEST
        PROPERTIES LABELS "${labels}" TIMEOUT 300)
    endif()
  endif()

  if(QOR_BUILD_BENCH)
    file(GLOB benches CONFIGURE_DEPENDS ${dir}/bench/*.cpp)
    if(benches)
      add_executable(${lib}_bench ${benches})
      target_include_directories(${lib}_bench PRIVATE ${dir}/src ${dir}/bench)
      if(NOT QC_NO_LIBRARY)
        target_link_libraries(${lib}_bench PRIVATE ${lib})
      endif()
      target_link_libraries(${lib}_bench PRIVATE benchmark::benchmark Threads::Threads)
      target_compile_options(${lib}_bench PRIVATE ${QOR_WARNINGS})
    endif()
  endif()

  if(QOR_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/fuzz/*.cpp)
    foreach(f IN LISTS fuzzers)
      get_filename_component(stem ${f} NAME_WE)
      set(t fuzz_${name}_${stem})
      add_executable(${t} ${f})
      target_link_options(${t} PRIVATE -fsanitize=fuzzer)
      if(NOT QC_NO_LIBRARY)
        target_link_libraries(${t} PRIVATE ${lib})
      endif()
      set_property(GLOBAL APPEND PROPERTY QOR_FUZZ_TARGETS ${t})
      set_property(GLOBAL APPEND PROPERTY QOR_FUZZ_LINES
        "${t}\t$<TARGET_FILE:${t}>\t${dir}/fuzz/corpus/${stem}")
    endforeach()
  endif()
endfunction()
