# Shared build rules for every component folder.

set(QOR_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(QOR_WERROR)
  list(APPEND QOR_WARNINGS -Werror)
endif()

# gcc 12 at -O3 (a Release build) warns of overlapping copies inside
# std::string's own operator+ (libstdc++'s inlined copies, not the caller's).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND QOR_WARNINGS -Wno-restrict)
endif()

# GCC's flow analysis gives false maybe-uninitialized warnings once sanitizers
# instrument the code; the plain build keeps the warning.
if(NOT QOR_SANITIZE STREQUAL "none" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QOR_WARNINGS -Wno-maybe-uninitialized)
endif()

# Debug information: full (the default, for stepping through code) or lines
# (line tables only: enough for backtraces and sanitizer reports, and much
# less for the compiler to write and the linker to read; scripts/test.sh
# builds so). Code generation is the same either way.
set(QOR_DEBUG_INFO "full" CACHE STRING "Debug information: full or lines")
if(QOR_DEBUG_INFO STREQUAL "lines")
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$")
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      add_compile_options(-g1)
    else()
      add_compile_options(-gline-tables-only)
    endif()
  endif()
elseif(NOT QOR_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "QOR_DEBUG_INFO must be full or lines")
endif()

# Optimisation of the code that only drives the checks: the test programs'
# own files (GoogleTest's macros, fixtures, tables) and the benchmarks. The
# libraries and programs they check keep the build type's level, so what runs
# under test is what ships; these are most of a test build's compile time and
# their own speed matters little. Empty keeps the build type's level (a
# developer's benchmark run needs it); scripts/test.sh lowers both.
set(QOR_TEST_OPT "" CACHE STRING "Optimisation of the test programs' own files: empty, -O0, -Og or -O1")
set(QOR_BENCH_OPT "" CACHE STRING "Optimisation of the benchmarks' own files: empty, -O0, -Og or -O1")
foreach(opt QOR_TEST_OPT QOR_BENCH_OPT)
  if(NOT ${opt} MATCHES "^(|-O0|-Og|-O1)$")
    message(FATAL_ERROR "${opt} must be empty, -O0, -Og or -O1")
  endif()
endforeach()
# Appended after the directory's options, so they win over the sanitizer
# builds' -O1 as well.
set(QOR_TEST_OPTIONS ${QOR_WARNINGS} ${QOR_TEST_OPT})
set(QOR_BENCH_OPTIONS ${QOR_WARNINGS} ${QOR_BENCH_OPT})

# Linker: mold when installed (scripts/setup.sh installs it), else lld, else
# the toolchain's own. Linking the test programs and their helpers is a large
# share of a build, and mold links them with a fraction of ld's CPU time; the
# output is the same program. -DQOR_LINKER=default keeps the toolchain's.
set(QOR_LINKER "auto" CACHE STRING "Linker: auto, mold, lld or default")
if(NOT QOR_LINKER MATCHES "^(auto|mold|lld|default)$")
  message(FATAL_ERROR "QOR_LINKER must be auto, mold, lld or default")
endif()
if(NOT QOR_LINKER STREQUAL "default")
  include(CheckLinkerFlag)
  set(qor_linker_choices ${QOR_LINKER})
  if(QOR_LINKER STREQUAL "auto")
    set(qor_linker_choices mold lld)
  endif()
  set(qor_linker_found "")
  foreach(ld IN LISTS qor_linker_choices)
    # One cache entry per compiler and linker, so a build folder asks once.
    string(MAKE_C_IDENTIFIER "QOR_HAS_LD_${ld}_${CMAKE_CXX_COMPILER_ID}" has_ld)
    check_linker_flag(CXX -fuse-ld=${ld} ${has_ld})
    if(${has_ld})
      set(qor_linker_found ${ld})
      break()
    endif()
  endforeach()
  if(qor_linker_found)
    add_link_options(-fuse-ld=${qor_linker_found})
    message(STATUS "Linker: ${qor_linker_found}")
    # The libraries come before the program's own objects. Of the copies of
    # an inline function (std::string::push_back, say) the linker keeps the
    # first it reads; with the objects first, that was the test files' -O0
    # copy, and the libraries under test called it instead of their own. mold
    # and lld find archive members in any order; GNU ld does not, so it keeps
    # CMake's order.
    set(CMAKE_CXX_LINK_EXECUTABLE
      "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <LINK_LIBRARIES> <OBJECTS> -o <TARGET>")
  elseif(NOT QOR_LINKER STREQUAL "auto")
    message(FATAL_ERROR "QOR_LINKER=${QOR_LINKER}: the compiler cannot link with it")
  endif()
endif()

if(QOR_SANITIZE STREQUAL "address")
  # -O1 compiles much faster than -O2 and keeps every check: optimisation only
  # ever removes instrumented accesses.
  add_compile_options(-O1)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # Without UBSan's object-size check: it tests each access against the size
  # the optimiser can see of the object, which ASan's shadow already checks
  # for every access (heap, stack and globals, with their redzones), and it
  # was the costliest of UBSan's checks: an engine library batch 78.6 ->
  # 71.7 and 84.6 -> 73.9 CPU s (clang-19, -O1, built side by side), against
  # 61.7 with no UBSan at all. The other checks (null, alignment, vptr, the
  # value checks) find what ASan does not, and stay.
  add_compile_options(-fno-sanitize=object-size)
  add_link_options(-fsanitize=address,undefined)
  # Programs link at a fixed address: ASan's table of every global and
  # UBSan's data of every check site are pointers, which a position-
  # independent program has the loader relocate at each start (780k of them
  # in the engine's largest test program, a third of its start and exit).
  # Every test is its own process, so that was paid per test.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
elseif(QOR_SANITIZE STREQUAL "thread")
  # -O1 as above: about a sixth less compile time, and every access is still
  # instrumented.
  add_compile_options(-O1)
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
# The component libraries in a sanitizer build: QOR_SANITIZED_LIB_OPT (-O0 or
# -Og) lowers the build's -O1 for all of them but those whose code runs on
# the audio thread or shares its deadlines (qor_component's REALTIME), which
# keep -O1 so that a realtime block under a sanitizer still meets its
# deadline; a library with only a few such files names them with
# qor_realtime_sources() instead. Every check stays (optimisation only ever
# removes instrumented accesses); what it costs is the speed of that code in
# the suites and the fuzz targets. At -O0 the engine library's batches took
# 402 CPU s against 577 at -O1 (clang-19, built side by side), the whole
# ASan+UBSan build about 1,910 against 2,390. scripts/test.sh lowers the
# ASan+UBSan build's to -O0 (clang's diagnostics are its front end's), but
# for the libraries the fuzzers and suites compute in (qor_busy_libraries
# below), and the
# TSan build's to -Og (gcc's flow warnings want -Og at least; under TSan gcc
# compiled them at -Og no slower than at -O0, 752 against 792 edge s, -O1
# 933). Empty (the default) keeps -O1 everywhere; a build without
# sanitizers ignores it.
set(QOR_SANITIZED_LIB_OPT "" CACHE STRING "Optimisation of the non-realtime libraries in a sanitizer build: empty, -O0 or -Og")
if(NOT QOR_SANITIZED_LIB_OPT MATCHES "^(|-O0|-Og)$")
  message(FATAL_ERROR "QOR_SANITIZED_LIB_OPT must be empty, -O0 or -Og")
endif()
set(QOR_LIB_OPT_LOWERED FALSE)
if(NOT QOR_SANITIZE STREQUAL "none" AND QOR_SANITIZED_LIB_OPT)
  set(QOR_LIB_OPT_LOWERED TRUE)
endif()
# qor_realtime_sources(<files>): these files of a lowered library keep -O1
# (a source's options come after its target's on the command line).
function(qor_realtime_sources)
  if(QOR_LIB_OPT_LOWERED)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS -O1)
  endif()
endfunction()
# qor_compute_sources(<files>): these keep -O1 as well, not for a deadline but
# for the suites' CPU: their loops (a network's layers, a vocoder's analysis)
# run for seconds in the suites, and at -O0 under the sanitizers that costs
# the suites several times what the files' compile at -O1 adds (figures in
# scripts/test.sh).
function(qor_compute_sources)
  qor_realtime_sources(${ARGN})
endfunction()
# qor_busy_libraries(<libraries>): in an ASan+UBSan build these lowered
# libraries keep -O1: the fuzz targets and the suites spend their time in
# them. Measured with clang-19 under ASan+UBSan, -O0 -> -O1, no compiler
# cache on the shared machine (load 25-30): the nine libraries the fuzz
# targets decode with 194 -> 390 edge s and the audio tool's 28 -> 78; the
# suites, each program whole in one process, CPU s: json 15.3 -> 8.4,
# contract 29.0 -> 7.8, model 12.9 -> 3.6, package 42.9 -> 31.9, stem
# splitter 250.6 -> 28.1, audio tool 207.6 -> 55.1 (so 424 less for 246
# more, before what the engine's processes gain in json, model and
# package); the fuzz targets in them ran 2.2 to 10 times as many inputs in
# their 20 s (contract 3.8-4.8, json 3.6, model 2.2-7.6, stem weights 10),
# those in the other libraries 0.9-1.1.
function(qor_busy_libraries)
  if(NOT QOR_LIB_OPT_LOWERED OR NOT QOR_SANITIZE STREQUAL "address")
    return()
  endif()
  foreach(lib IN LISTS ARGN)
    get_target_property(options ${lib} COMPILE_OPTIONS)
    list(REMOVE_ITEM options ${QOR_SANITIZED_LIB_OPT})
    set_property(TARGET ${lib} PROPERTY COMPILE_OPTIONS ${options})
  endforeach()
endfunction()

# The test programs' and their helpers' own files keep UBSan's checks of
# values (overflow, shifts, division, conversions, bounds, enums, bools,
# returns) and leave out its checks of every pointer use: those are a fifth
# of such a file's compile at -O0 (an engine test batch 43.7 -> 36.8 CPU s,
# the compile tests' 31.0 -> 26.1, a helper 20.0 -> 14.3, built side by
# side), and what they check there is the checks' own code. The libraries
# and programs under test keep every check; a null or out-of-bounds access
# in a test's own code still stops it under ASan.
set(QOR_HELPER_OPTIONS ${QOR_WARNINGS})
if(QOR_SANITIZE STREQUAL "address")
  set(qor_test_unchecked null,object-size,alignment,vptr,pointer-overflow,nonnull-attribute,returns-nonnull-attribute)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    string(APPEND qor_test_unchecked ",function")
  endif()
  list(APPEND QOR_TEST_OPTIONS -fno-sanitize=${qor_test_unchecked})
  list(APPEND QOR_HELPER_OPTIONS -fno-sanitize=${qor_test_unchecked})
endif()

# Code that must know it runs under a sanitizer asks this, not the compilers'
# own macros: gcc and clang name them apart.
if(NOT QOR_SANITIZE STREQUAL "none" OR QOR_FUZZ)
  add_compile_definitions(QOR_SANITIZED=1)
endif()

if(QOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QOR_FUZZ needs clang (libFuzzer)")
  endif()
  # Coverage for libFuzzer in the fuzz targets and the libraries they link
  # only (qor_fuzz_coverage, once every folder is read); the test programs of
  # the same build link the sanitizers' default coverage hooks. So one clang
  # ASan+UBSan build serves both the suites and the fuzzers (scripts/test.sh).
  set(QOR_FUZZ_COVERAGE -fsanitize=fuzzer-no-link)
  # Debian's libfmt is built by GCC, and clang names some of its templates
  # otherwise: the fuzz builds link fmt's compiled part built by clang
  # (cmake/fmt_impl.cpp) instead. Taking fmt from its headers alone
  # (FMT_HEADER_ONLY) would work too, but compiles fmt's formatting core
  # again in every translation unit that formats: seconds of CPU each under
  # ASan+UBSan.
  if(NOT QOR_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()
endif()

# Unity builds: each target's own C++ files compile in batches of
# QOR_UNITY_BATCH, one translation unit including them in turn, so the common
# headers (the standard library, fmt, GoogleTest) are parsed and their inline
# code generated once per batch instead of once per file. Diagnostics still
# name the original file and line.
#
# The files of one batch share a translation unit: names at file scope
# (anonymous namespaces, statics, using-directives, macros without #undef)
# must not clash between files of one folder. A batch that does not compile
# compiles again file by file, with a notice "unity batch ... clash" in the
# build output: the build stays right but slower until the clash is renamed.
# Where a file really must compile alone, opt it out in the crate's
# CMakeLists.txt after qor_component:
#   set_source_files_properties(src/x.cpp PROPERTIES QOR_NO_UNITY ON)
# a whole target:
#   set_target_properties(qor_x_tests PROPERTIES QOR_NO_UNITY ON)
# or the whole tree with -DQOR_UNITY=OFF (to check a file alone). A test
# program whose files each keep their names in a namespace of their own may
# compile as one batch, however many files it has, where the build asks for
# it with -DQOR_UNITY_WHOLE_TESTS=ON (scripts/test.sh does; a plain configure
# keeps its batches of QOR_UNITY_BATCH, so a machine with little memory per
# job still builds it):
#   set_target_properties(qor_x_tests PROPERTIES QOR_UNITY_WHOLE ON)
# Files with their own COMPILE_DEFINITIONS, COMPILE_FLAGS or
# INCLUDE_DIRECTORIES always compile alone; files with their own
# COMPILE_OPTIONS batch only with files that have the very same ones.
#
# CMake's own UNITY_BUILD writes absolute paths into the batch files, so a
# clone in another folder would miss the compiler cache; these batches
# include their files by paths relative to the build folder.
option(QOR_UNITY "Compile each target's sources in unity batches" ON)
set(QOR_UNITY_BATCH 8 CACHE STRING "C++ files per unity batch")
option(QOR_UNITY_WHOLE_TESTS "Compile each test program marked QOR_UNITY_WHOLE as one unity batch" OFF)

# qor_unity(<target>): batch the target's sources once its folder is read,
# so that opt-outs set after qor_component still count.
function(qor_unity target)
  if(QOR_UNITY)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL qor_unity_apply [[${target}]])")
  endif()
endfunction()

function(qor_unity_apply target)
  get_target_property(opted_out ${target} QOR_NO_UNITY)
  if(opted_out)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  # QOR_UNITY_WHOLE: a test program whose files compile as one batch, however
  # many (each file's names in a namespace of its own).
  set(whole OFF)
  if(QOR_UNITY_WHOLE_TESTS)
    get_target_property(whole ${target} QOR_UNITY_WHOLE)
  endif()
  # Files with their own COMPILE_OPTIONS batch with the files that have the
  # same ones (the batch carries them), apart from the rest: the graph's
  # eighteen realtime files took 83 CPU s one by one (gcc), 22 s in two
  # batches, and so in every build.
  set(alone)
  set(groups "")
  set(group_ "")
  foreach(s IN LISTS srcs)
    set(join FALSE)
    set(key "")
    if(s MATCHES "\\.(cpp|cc|cxx)$" AND NOT s MATCHES "\\$<")
      set(join TRUE)
      foreach(prop COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
                   SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY GENERATED QOR_NO_UNITY)
        get_source_file_property(prop_value ${s} ${prop})
        if(prop_value)
          set(join FALSE)
        endif()
      endforeach()
      get_source_file_property(own_options ${s} COMPILE_OPTIONS)
      if(own_options)
        string(MD5 key "${own_options}")
        if(NOT DEFINED group_${key})
          list(APPEND groups ${key})
          set(options_${key} "${own_options}")
          set(group_${key} "")
        endif()
      endif()
    endif()
    if(join)
      list(APPEND group_${key} ${s})
    else()
      list(APPEND alone ${s})
    endif()
  endforeach()

  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/unity/${target})
  set(batches)
  set(index 0)
  set(head "// Unity batch of ${target}: these files compile as one translation unit.\n// A clash of file-scope names between them: rename, or see cmake/qor.cmake.\n")
  # The files without options of their own first, so that their batches keep
  # their names (and the compiler cache its entries) when a group comes or goes.
  foreach(key IN ITEMS "" LISTS groups)
    list(LENGTH group_${key} count)
    if(count LESS 2)
      list(APPEND alone ${group_${key}})
      continue()
    endif()
    file(MAKE_DIRECTORY ${out_dir})
    set(group_batches)
    # A test program's batches: as many as QOR_UNITY_BATCH goes into the
    # count, rounded, the files spread evenly over them. Their time is mostly
    # parsing the headers (two thirds of an engine test batch under clang),
    # so a last batch of one or two files paid that for almost nothing (the
    # engine's tests were 16 + 16 + 16 + 1). A library's batches are full
    # but the last: their time is optimising their own code, which a merged
    # remainder hardly lowers (the graph's, host's and compile library's,
    # side by side: -10% to +16%, within the noise).
    set(batch_count 0)
    if(target MATCHES "_tests$")
      math(EXPR batch_count "(2 * ${count} + ${QOR_UNITY_BATCH}) / (2 * ${QOR_UNITY_BATCH})")
      if(batch_count LESS 1 OR whole)
        set(batch_count 1)
      endif()
    endif()
    set(done 0)
    set(text "${head}")
    foreach(s IN LISTS group_${key})
      cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE abs)
      file(RELATIVE_PATH rel ${out_dir} ${abs})
      string(APPEND text "#include \"${rel}\"\n")
      math(EXPR done "${done} + 1")
      # File j (from 0) goes to batch j * batch_count / count (a test
      # program's) or j / QOR_UNITY_BATCH: this one ends a batch when the
      # next one would start another.
      if(batch_count GREATER 0)
        math(EXPR this_batch "(${done} - 1) * ${batch_count} / ${count}")
        math(EXPR next_batch "${done} * ${batch_count} / ${count}")
      else()
        math(EXPR this_batch "(${done} - 1) / ${QOR_UNITY_BATCH}")
        math(EXPR next_batch "${done} / ${QOR_UNITY_BATCH}")
      endif()
      if(done EQUAL count OR NOT this_batch EQUAL next_batch)
        set(file ${out_dir}/batch_${index}.cpp)
        # Rewritten only when it changes, so a new configure rebuilds nothing.
        set(old "")
        if(EXISTS ${file})
          file(READ ${file} old)
        endif()
        if(NOT old STREQUAL text)
          file(WRITE ${file} "${text}")
        endif()
        list(APPEND group_batches ${file})
        math(EXPR index "${index} + 1")
        set(text "${head}")
      endif()
    endforeach()
    set(batch_options "")
    if(NOT key STREQUAL "")
      set(batch_options "${options_${key}}")
    endif()
    # GCC warns about a class with a base in an anonymous namespace when it
    # sits in an included file, as it would be in a header; in a batch the
    # included file is a main file still, so the file alone decides, as
    # without batches.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      list(APPEND batch_options -Wno-subobject-linkage)
    endif()
    if(batch_options)
      set_source_files_properties(${group_batches} PROPERTIES COMPILE_OPTIONS "${batch_options}")
    endif()
    list(APPEND batches ${group_batches})
  endforeach()
  if(NOT batches)
    return()
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${alone} ${batches})
  # A batch that fails compiles again file by file (cmake/unity-compile.sh),
  # so that a new file clashing with an old one slows the build, with a
  # notice, instead of breaking it.
  get_target_property(launcher ${target} CXX_COMPILER_LAUNCHER)
  if(NOT launcher)
    set(launcher "")
  endif()
  set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
    ${CMAKE_SOURCE_DIR}/cmake/unity-compile.sh ${launcher})
endfunction()

# Test executables whose suites also run under TSan (see scripts/test.sh).
add_custom_target(qor_tsan_suite)

# Test programs of the suites that need a build without sanitizers.
add_custom_target(qor_plain_suite)

# The test programs of this build: run (built, linked, their suites known to
# CTest) or check (their own files compiled for the compiler's errors and
# warnings only, -fsyntax-only: no code, nothing linked or run).
# scripts/test.sh's gcc build is its TSan build with QOR_TESTS=check: every
# suite runs in the ASan+UBSan build, so the gcc build runs the concurrent
# suites (a TSAN component's, which stay built there) and otherwise shows
# that gcc 12 takes the code without a warning, and it makes the libraries,
# the programs a user runs and the benchmarks. A PLAIN component's suites
# need a build without sanitizers (the lineage probe's heap tripwire): a
# check build without sanitizers builds and runs those (qor_plain_suite).
set(QOR_TESTS "run" CACHE STRING "Test programs: run, or check (compiled for diagnostics only)")
if(NOT QOR_TESTS MATCHES "^(run|check)$")
  message(FATAL_ERROR "QOR_TESTS must be run or check")
endif()

# qor_test_program(<target> <PLAIN|TSAN|-> <sources...>): the test program
# as an executable, or in a check build, unless its kind runs in this one,
# as an object library of the same sources compiled with -fsyntax-only. The
# object library takes the same include folders, definitions, sources and
# links as the executable would, so the folders' own additions still apply.
# Sets QOR_TEST_RUNS in the caller: whether its suites are registered.
function(qor_test_program target kind)
  set(runs TRUE)
  if(QOR_TESTS STREQUAL "check")
    set(runs FALSE)
    if(kind STREQUAL "PLAIN" AND QOR_SANITIZE STREQUAL "none")
      set(runs TRUE)
      add_dependencies(qor_plain_suite ${target})
    elseif(kind STREQUAL "TSAN" AND QOR_SANITIZE STREQUAL "thread")
      set(runs TRUE)
    endif()
  endif()
  if(runs)
    add_executable(${target} ${ARGN})
  else()
    add_library(${target} OBJECT ${ARGN})
    target_compile_options(${target} PRIVATE -fsyntax-only)
    # The objects the build expects, empty (cmake/no-object.sh).
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
      ${CMAKE_SOURCE_DIR}/cmake/no-object.sh ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
  set(QOR_TEST_RUNS ${runs} PARENT_SCOPE)
endfunction()

# qor_tsan_tests(<target> <test files...> [LIBS targets...] [INCLUDES dirs...])
#   A program of a component's own test files that run under TSan as well,
#   where the component's whole test program is too large to build there.
#   The files already run in that program in every other build, so the
#   program exists in the TSan build only: elsewhere it would compile them,
#   link the library and run its tests a second time.
function(qor_tsan_tests target)
  cmake_parse_arguments(QT "" "" "LIBS;INCLUDES" ${ARGN})
  if(NOT QOR_BUILD_TESTS OR NOT QOR_SANITIZE STREQUAL "thread")
    return()
  endif()
  add_executable(${target} ${QT_UNPARSED_ARGUMENTS})
  target_include_directories(${target} PRIVATE ${QT_INCLUDES})
  target_link_libraries(${target} PRIVATE ${QT_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_options(${target} PRIVATE ${QOR_TEST_OPTIONS})
  qor_unity(${target})
  add_dependencies(qor_tsan_suite ${target})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_PREFIX "tsan."
    PROPERTIES LABELS "tsan" TIMEOUT 300)
endfunction()

# qor_component(<name> [DEPS targets...] [TSAN] [PLAIN] [NO_LIBRARY])
#   Library target `qor_<name>` from src/*.cpp with include/ public,
#   a test executable `qor_<name>_tests` from tests/*.cpp (PLAIN: built and
#   run even where QOR_TESTS=check; tests/plain/ is left to the folder's own
#   program of tests that need a build without sanitizers; helper programs from
#   tests/helpers/*.cpp as `qor_<name>_helper_<stem>` in QOR_HELPER_DIR),
#   a benchmark `qor_<name>_bench` from bench/*.cpp,
#   one libFuzzer target per fuzz/*.cpp when QOR_FUZZ is on.
#   REALTIME: the library's code runs in real time (QOR_SANITIZED_LIB_OPT above).
function(qor_component name)
  cmake_parse_arguments(QC "TSAN;NO_LIBRARY;PLAIN;REALTIME" "" "DEPS;TEST_DEPS" ${ARGN})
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
      if(QOR_LIB_OPT_LOWERED AND NOT QC_REALTIME)
        target_compile_options(${lib} PRIVATE ${QOR_SANITIZED_LIB_OPT})
      endif()
      set_target_properties(${lib} PROPERTIES QOR_COMPONENT_LIBRARY ON)
      qor_unity(${lib})
    else()
      add_library(${lib} INTERFACE)
      target_include_directories(${lib} INTERFACE ${dir}/include)
      target_link_libraries(${lib} INTERFACE ${QC_DEPS})
    endif()
  endif()

  if(QOR_BUILD_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
    list(FILTER tests EXCLUDE REGEX "/tests/(helpers|data|plain)/")
    if(tests)
      set(kind -)
      if(QC_PLAIN)
        set(kind PLAIN)
      elseif(QC_TSAN)
        set(kind TSAN)
      endif()
      qor_test_program(${lib}_tests ${kind} ${tests})
      target_include_directories(${lib}_tests PRIVATE ${dir}/src ${dir}/tests)
      if(NOT QC_NO_LIBRARY)
        target_link_libraries(${lib}_tests PRIVATE ${lib})
      endif()
      target_link_libraries(${lib}_tests PRIVATE ${QC_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
      target_compile_options(${lib}_tests PRIVATE ${QOR_TEST_OPTIONS})
      target_compile_definitions(${lib}_tests PRIVATE
        QOR_TEST_DATA_DIR="${dir}/tests/data" QOR_BINARY_DIR="${CMAKE_BINARY_DIR}")
      qor_unity(${lib}_tests)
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
        target_compile_options(${ht} PRIVATE ${QOR_HELPER_OPTIONS})
        add_dependencies(${lib}_tests ${ht})
      endforeach()
      target_compile_definitions(${lib}_tests PRIVATE QOR_HELPER_DIR="${CMAKE_CURRENT_BINARY_DIR}")

      set(labels unit)
      if(QC_TSAN)
        set(labels tsan)
        add_dependencies(qor_tsan_suite ${lib}_tests)
      endif()
      # The diagnostic log stops below 2 GiB free; the programs the tests
      # start (test builds) read their log's volume as roomy, so a small test
      # disk does not silence the logs the tests read.
      if(QOR_TEST_RUNS)
        gtest_discover_tests(${lib}_tests DISCOVERY_MODE PRE_TEST
          PROPERTIES LABELS "${labels}" TIMEOUT 300 ENVIRONMENT "QOR_LAB_LOG_FREE_BYTES=1000000000000000")
      endif()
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
      target_compile_options(${lib}_bench PRIVATE ${QOR_BENCH_OPTIONS})
      qor_unity(${lib}_bench)
    endif()
  endif()

  if(QOR_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/fuzz/*.cpp)
    foreach(f IN LISTS fuzzers)
      get_filename_component(stem ${f} NAME_WE)
      set(t fuzz_${name}_${stem})
      add_executable(${t} ${f})
      target_compile_options(${t} PRIVATE ${QOR_FUZZ_COVERAGE})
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

# qor_fuzz_coverage(): libFuzzer's coverage in every component library a fuzz
# target links, directly or through another (fmt's compiled part stays out).
# A library no fuzzer links (a program's or a tool's own) compiles without
# it: there the coverage would only slow its compile and its suites.
function(qor_fuzz_coverage)
  get_property(pending GLOBAL PROPERTY QOR_FUZZ_TARGETS)
  set(seen)
  while(pending)
    list(POP_FRONT pending t)
    get_target_property(deps ${t} LINK_LIBRARIES)
    foreach(d IN LISTS deps)
      if(TARGET ${d} AND NOT d IN_LIST seen)
        list(APPEND seen ${d})
        list(APPEND pending ${d})
      endif()
    endforeach()
  endwhile()
  foreach(d IN LISTS seen)
    get_target_property(component ${d} QOR_COMPONENT_LIBRARY)
    if(component)
      set_property(TARGET ${d} APPEND PROPERTY COMPILE_OPTIONS ${QOR_FUZZ_COVERAGE})
    endif()
  endforeach()
endfunction()
