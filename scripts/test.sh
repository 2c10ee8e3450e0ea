#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: every suite under
# ASan+UBSan, the concurrent suites again under ThreadSanitizer, the suites
# that need a build without sanitizers in a small plain build, then each
# fuzz target for a bounded time. The one full gcc build is the TSan build:
# it makes the libraries, the programs a user runs and the benchmarks, and
# compiles the test programs other than the concurrent suites' for gcc's
# errors and warnings only (QOR_TESTS=check, cmake/qor.cmake).
#   QOR_JOBS         parallel jobs (default: number of cores)
#   QOR_TEST_JOBS    tests at once in the plain and TSan suites (default: QOR_JOBS)
#   QOR_FUZZ_SECONDS seconds per fuzz target (default 10)
#   QOR_SKIP_SANITIZERS=1  a plain build of everything, every suite in it, and the fuzzers
#
# Three builds compiled every library: plain gcc (-O2), gcc TSan and clang
# ASan+UBSan (-O1); the plain and the ASan+UBSan build each every test program
# too, and each ran every suite. What the plain run gave that the sanitized
# one does not: the same 2,952 tests pass in both (a CI run's lists), and the
# sanitizers skip two, the lineage probe's heap tripwire (it needs malloc of
# its own), so that component's suites still run plain (qor_component's
# PLAIN), in a build of that component alone; and the writer's kill test
# ran 30 rounds plain, 8 under the sanitizers: now 30 there too (5.8-6.7 s
# under ASan+UBSan, 2.2 s before). What the plain build gave: gcc
# 12 taking every file without a warning, the programs and the benchmarks
# linked. The TSan build is gcc's too, with warnings as errors: it now
# builds everything the plain one did, the test programs it does not run
# checked with -fsyntax-only (gcc's front end: errors, warnings, templates
# instantiated; no code, no link). Lost: gcc's warnings found only at -O2
# (and maybe-uninitialized, off in the sanitizer builds for its false
# reports there), those found only at -O1 in the libraries off the audio
# thread (-Og there, below), and at -O0 in test files (an uninitialized
# read: gcc's flow analysis does not run without code), the test programs
# linked by gcc (clang links them), and a run of gcc's -O2 code.
# Measured on 3 pinned cores (12-14) of the shared machine, no compiler
# cache, at 093f801 (load 12-18), CPU s as user+sys, edge s as the sum of
# ninja's per-object times (.ninja_log, 3 jobs on 3 cores):
#   plain build, all of it                      2,906 CPU s, 18:59 on 3 cores
#     of it the test programs' objects at -O0   1,183 edge s
#     the same objects with -fsyntax-only         511 edge s (485 CPU s)
#   TSan build of everything, tests checked     2,698 CPU s, 18:09 on 3 cores
#     of it what the TSan build made before     2,161 edge s (its 97 objects)
#     the checked test programs' objects          516 edge s
#     the benchmarks                              237 edge s
#     the programs' own libraries and mains       216 edge s
#     the helpers of the checked programs          42 edge s
#   the lineage probe's plain build                26 CPU s
# So gcc compiles 2,698 + 26 CPU s where it compiled 2,906 and the TSan
# share's 2,161 edge s (about 1,800 CPU s at this build's 0.84 CPU s per edge
# s): about 2,000 CPU s less, 16 minutes of 2 cores, and the
# plain suites' run (428 s on 2 cores at 557db30, 2,951 tests) is the probe's
# 91 tests, 2 s. The TSan suites are the same 1,295 tests.
#
# The gcc builds (ThreadSanitizer, then the plain one of the suites that need
# no sanitizers) and the fuzz targets' own files run in the background beside
# the ASan+UBSan suites, at the idle scheduling class (the figures below are
# of the TSan build beside the unit suites, and of the ASan+UBSan build beside
# the TSan suites, as they ran before); a build's own phase is then only
# the wait for what is left of it, a line "<phase>: N s from its start in the
# background" gives its whole length, and its output (build/<phase>.log)
# prints when it is waited for.
#
# Each phase ends with a line "time: <phase> <seconds>s" and the run with a
# summary of them all, so that growth shows where it comes from:
#   ./scripts/test.sh 2>&1 | grep '^time:'
# The whole command, measured from a fresh clone on 2 cores:
#   git clone <repo> /tmp/qor && cd /tmp/qor
#   time taskset -c 0,1 env CCACHE_DISABLE=1 QOR_JOBS=2 ./scripts/test.sh   # no compiler cache
#   time taskset -c 0,1 env QOR_JOBS=2 ./scripts/test.sh                    # warm cache, again
# Cold, at 015d09f, on cores 0 and 1 while the other 13 were nearly idle
# (load 2-8): 1773 s (build 481, unit 287 with the TSan build beside it,
# tsan 13 + 55, asan 429 + 337 with the fuzz files beside it, fuzz 170).
# Cold, at ba716c6 (sanitizer builds beside the suites, below), on cores 0
# and 1 while the other 13 ran builds and tests (load 5-12): 2060 s, of it
# naming 141 (57 files changed since the clone's main; a CI clone checks
# none), build 534, unit 284 with the TSan build beside it, tsan 79 + 55,
# asan 438 + 354 with the fuzz files beside it, fuzz 170: 1919 s as CI runs.
# Cold, at 878e088, on cores 0 and 1 of a 15-core machine whose other cores
# ran builds and tests (load 3-20): 1954 s (build 480, unit 168, tsan 281 +
# 53, asan with the fuzz targets 595 + 206, fuzz 170). At 2cf33d4 while the
# other cores' builds held the memory nearly full (load 30-50): 2643 s (build
# 995, unit 151, tsan 333 + 57, asan 708 + 228, fuzz 170). Warm, at
# 2cf33d4, the cache filled by builds of the same tree in another folder:
# 974 s (build 150, unit 143, tsan 76 + 64, asan 137 + 232, fuzz 171); at
# 815bee2 (some objects new to the cache): 1090 s (build 234, unit 182,
# tsan 81 + 60, asan 123 + 239, fuzz 170).
#
# A build beside the suites. The unit phase is mostly waiting (user+sys of
# ctest and all it starts, 2 cores: 107-136 CPU s in 232-255 s, a quarter
# busy), so the TSan build runs beside it at the idle class (chrt --idle): a
# test's process that wakes takes the core from the compiler at once, and a
# compiler takes what the tests leave. Measured on 2 pinned cores of the
# shared machine (taskset -c 12,13; the other cores at a load of 4-10), no
# compiler cache, ctest's cost data removed as in a fresh clone, each alone
# and then both started together:
#   unit suites alone (ctest -j 2)                 232 s, 2,233 passing
#   TSan build alone (-j 2, qor_tsan_suite)        327 s, 559 CPU s
#   both at once: unit 239 s, 2,233 passing; the TSan build done 367 s
#   after the start (559 CPU s): one after the other 232 + 327 = 559 s,
#   together 367 s, 192 s less
# Again at a load of 15-20 (other builds' and tests' processes on those
# cores too): unit 255 s, 2,233 passing; the TSan build 664 s, 954 CPU s, as
# the loaded machine slowed every compile and the idle class yields to any
# other process, ours or not. The tests that slow most are the stresses whose
# threads spin with std::this_thread::yield (a yield lets the compiler run a
# slice): the handover's stop-and-start test 3.0 -> 16.8 s; the sum of the
# tests' own times 338 -> 374 s over the first 1,888.
# The TSan suites beside the ASan+UBSan build the same way (2 cores, the
# suites 44-51% busy: 87 CPU s in 98 s alone, so at most about 55 s to
# gain on cores nothing else uses): alone 117, 98 and 80 s; beside the build
# from its start 75, 82 and 78 s, 972 passing in each. Here the build took
# only 21 CPU s of those 78 s, since other builds' processes ran on the same
# two cores and the idle class yields to them as well; a machine of its own
# (CI, or cores no one else's processes reach) gives it the whole gap. The
# ASan+UBSan build that began so ended 1,100 s after the start (1,859 CPU s;
# the machine at a load of 12-15 slowed every compile).
# Which build beside which suites. The ASan+UBSan suites, alone on 2 pinned
# cores (13, 14; the machine at a load of 11-15), no cost data: 600 s, 529 CPU
# s (user 285, sys 244), 44% busy; the qor-core program's 386 tests are 712 s
# of their 1,189 test s and wait on engines and devices (a heard test: 1.6 CPU
# s in 25.7 s). The TSan suites alone the same way: 185 s, 132 CPU s (36%), 142
# s and 157 CPU s without the exit sleep (below). So the larger gap is the
# ASan+UBSan suites': the ASan+UBSan build now runs first and alone, the gcc
# builds beside those suites. Measured so on the same 2 cores (load 20-40,
# other processes on them too): the suites 656 s, 541 CPU s, 3,037 of 3,038
# passing (a writer-queue test whose 300 ms writer delay the loaded control
# outran once); the cold TSan build beside them at the idle class took 590
# CPU s in that time, so the two cores did 1,131 CPU s in 656 s where they did
# 529 (and the TSan suites' gap, where the ASan+UBSan build took about 190 CPU
# s before, is now the rest of the gcc build's).
# The fuzz targets' own part (16 files and their links; the libraries they
# link are the suites' too) is built beside the ASan+UBSan suites, after
# everything else (the target qor_all_but_fuzz, CMakeLists.txt): the 16
# objects alone, one core, 54 CPU s; beside the suites on 2 cores (10 and 11,
# load 9-15) 75 CPU s with the links, done 124 s into the suites, so about
# 37 s less on 2 cores. The suites alone 395 s, beside it 370 s, 2,233
# passing in each. A third unit run beside the TSan build at a load of 11:
# 258 s, 2,233 passing. The TSan suites beside a build ran 3 times, the unit
# and ASan+UBSan suites 3 and 1, none failing.
# Measured and left: the benchmarks' 15 objects in the plain build (they are
# built only to show they compile and link) cost 97 CPU s alone (gcc -O0,
# one core), about 50 s on 2 cores. The import thread's TSan tests link the
# whole engine library: their closure, file by file, is 92 of its 107
# files (the import module calls into the control, the surface and the
# sampler), so the TSan build compiles the engine for them either way.
# Since the engine's split, its thread suites' program links the engine
# library and so every engine library still: what the concurrent suites
# reach, through links and target dependencies, leaves 34 of the TSan
# build's targets (the engine program's own library and main, the two tools,
# the lineage probe, 7 helpers, 18 benchmarks), about 280 of its 2,163 edge
# s. Compiled with -fsyntax-only those cost a fifth to a third less (the
# engine program's library batch 23.9 -> 18.8 CPU s, the engine benchmark's
# 37.2 -> 25.0; without TSan at -O0 instead, 5-12% less), and the benchmarks
# would then need their link in the clang build, which does not make them:
# there their 17 objects cost 147 CPU s (clang takes no RapidJSON, so the
# json benchmark could link nowhere). Without the benchmarks, whose links
# need the programs' libraries whole, about 25 CPU s were left to gain.
#
# The builds compile each target in unity batches and, here, with line
# tables only for debug information (QOR_DEBUG_INFO=lines): see
# cmake/qor.cmake.
#
# They link with mold when it is installed (setup installs it; else lld, else
# ld). Measured per link under load, CPU seconds, ld -> mold: a program with
# the whole engine 4.3 -> 2.2 (wall 7.9 -> 3.1), a component's tests 0.4-0.8
# -> 0.2-0.4, under ASan 0.85 -> 0.77: by these, about 40 s of CPU over the 55
# programs the plain build links. The builds are compile-bound (links are
# about 1% of the edges' time; the engine library's six batches are the
# largest share in every configuration), so the rest of the time is there.
# The clang build compiles fmt's library part once (cmake/fmt_impl.cpp)
# instead of taking fmt from its headers alone: a translation unit with one
# format call 7.8 -> 1.7 CPU s, the ASan+UBSan build of the log and ffi
# components with their tests and fuzz target 149 -> 125 CPU s.
# A shared precompiled header of GoogleTest, gmock and the common standard
# headers was tried: 1.6 s less per test batch, 15 s and 128 MB to make it per
# configuration, about 35 s a build in all, so it is not used. Again with
# batches of 32 and fmt in it (CPU s, no cache, one pinned core at a load of
# 30): clang ASan+UBSan, making it 4.4, the json tests' batch 5.8 -> 4.7 (4.0
# with its templates instantiated in it), an engine test batch 60-80 without
# and 67-68 with (within the noise); gcc's checked engine test batch 47.4 ->
# 49.0, making it 11.0 (the check's time is the test files' own templates).
# At about 30 test batches that is under a minute of a clang build, and one
# header for every program needs their flags alike (each defines its own
# folders), so it is still not used.
#
# Where the compile time goes. The ASan+UBSan build traced whole (clang's
# -ftime-trace on every translation unit, 113 of them, the traces summed;
# wall time inside the compiler on a loaded machine, so read the shares):
# front end 575 s (headers parsed with what they instantiate 383; class and
# function templates instantiated 210 and 177, overlapping), back end 1,111
# (optimisation 529, code generation 581). The libraries' and programs'
# batches are 1,223 s of it and their back end 915 (-O1 with the checks);
# the test batches at -O0 344. No header or template dominates: function
# bodies optimised again in another unit are 80 of the 521 s the traces name
# (functions over 0.2 ms), spread over thousands of small standard library
# ones (std::string's members in 60-90 units each, some 10 ms a unit), and an
# engine library batch parses the control's headers (control/state.hpp with
# all it includes, most of the engine's interface) once: about two fifths of
# its front end, the rest its own files. gcc on the heaviest plain
# batches (-ftime-report, user s): engine library 50 and 47, of it parsing
# 15, templates 14 and 13, optimisation and code 28 and 26; the engine's
# second test batch 52 (templates 17); the model's second batch 42 (code 29).
# Variants whose copy, move and destruction instantiate a visitor over every
# alternative, in each batch that passes one on, are copied, moved and
# destroyed out of line in their component's source: the intent command (41
# alternatives; an engine library batch under ASan+UBSan 100 -> 86, another
# under gcc 102 -> 87), the model's, the package's and the guard's errors and
# the contract's values (its JSON-like J). The writer's stop is an overload
# where a defaulted optional message made the message variant's destructor
# in every file that includes the writer's header. Those errors and values,
# CPU s (user+sys), the same objects compiled in this tree and the one before
# side by side on the shared machine, 2 jobs each, no compiler cache:
#   gcc, the model, guard, package, contract and engine libraries' 17 objects
#   and the model's and engine's 4 test batches   494 -> 474 (-4%)
#   clang ASan+UBSan, the 17 library objects       617 -> 599 (-3%)
# (by object: the model's 0.87-0.94 and the package's 0.90-0.93 under
# ASan+UBSan, 0.82-0.99 and 0.83-0.92 under gcc; the engine's 0.84-1.11, as
# one batch alone varies by 10% between runs). Tried and not kept: std::string's large members
# declared extern (libstdc++ declares them up to C++17 only; its shared
# library has them), forced into every file: an engine batch side by side,
# three times, gcc 39.6, 35.4, 35.7 -> 38.6, 37.5, 40.7 and clang 51.7, 51.7,
# 63.4 -> 54.0, 58.1, 57.2: no gain beyond the noise, as the traces said.
# Measured on the first engine batch and left as they are: UBSan's checks
# are about 29% of it (address only: 71). -O0 saves as much (71), so the
# ASan+UBSan build's libraries compile at -O0 (QOR_SANITIZED_LIB_OPT), but
# for the code that runs in real time and the code the suites run for
# seconds (qor_compute_sources): the stem splitter's library, the audio
# tool's signal processing, master and kick, the JSON library and the
# server (every call passes through them), the render's bounce and effect
# states' text forms. CPU s of the suites, each test with what it starts
# (user+sys from wait4), 4 at once on the shared machine, all at -O0 -> so:
#   every suite (3,098 tests)   1,337 -> 737   (the copy kill test's 200
#                                  rounds, exact repeats after 120: 36 -> 21)
#   qor-core program              505 -> 348   engine     121 -> 94
#   stem splitter                 244 -> 27    audio tool 201 -> 61
#   JSON                           23 -> 10    (a fine-tuned split 131 -> 10)
# and the objects that moved compile for about 46 CPU s more (clang, no
# cache: the stem splitter's 26 -> 41, the audio tool's 33 -> 46, JSON 4 ->
# 9, the server 12 -> 21, the render's 40 -> 44, the persistence's even).
# The commands: the traced build
#   CC=clang-19 CXX=clang++-19 cmake -S . -B <dir> <the ASan+UBSan configure
#     below> -DCMAKE_CXX_FLAGS="-ftime-trace -ftime-trace-granularity=200"
#   CCACHE_DISABLE=1 ninja -C <dir> -j 3
# (each object's <object>.json beside it); a pair
#   rm -f <objects>; CCACHE_DISABLE=1 /usr/bin/time ninja -C <dir> -j 2 <objects>
# in both trees at once, each built once before so that only the objects run.
# The ASan build is -O1 already (qor.cmake puts it after the build type's
# -O2). The TSan build runs only the concurrent suites.
#
# The test programs' and benchmarks' own files compile at -O0 in every build
# here (QOR_TEST_OPT, QOR_BENCH_OPT); the libraries and programs they check
# keep -O2 (plain) or -O1 (sanitizers), so the realtime paths run as fast as
# before. Test files are 60k of the 140k lines compiled. Measured batch by
# batch, the same batches at both levels, CPU seconds, on the shared machine
# at a load of 30-50 (so each figure is inflated alike; the ratios hold):
#   gcc plain, 4 test batches (engine, graph, model, program) 315 -> 180 (-43%)
#   gcc plain, 2 benchmark batches                             68 ->  49 (-28%)
#   clang ASan+UBSan, 3 test batches (graph, model, program)  358 -> 112 (-69%)
#   gcc TSan, the graph test batch                              65 ->  50 (-23%)
# Most suites' time is in the libraries, the engine processes they start and
# their waits; a suite whose own code does the work runs slower, less than
# its build gains. The contract and json suites built and run each way,
# CPU seconds, test batches' compile and suite run (the program alone):
#   plain        contract 87.5 -> 41.2, run 2.6 -> 5.3; json 16.4 -> 9.2, run 2.0 -> 3.0
#   ASan+UBSan   contract 90.4 -> 46.2, run 15.1 -> 24.5; json 14.1 -> 8.6, run 6.6 -> 6.5
#   TSan         contract 65.8 -> 41.3, run 25.8 -> 36.6
# (TSan keeps the least, and its test files compiled at the build's -O1
# instead, now at -Og (the gcc builds' paragraph below); at -O1 against -O0
# its 13 test batches cold 366 -> 345 CPU s, within the noise of a loaded
# machine, and its suites, 4 at once on cores 0 and 1 back to back at a load
# of 3-5, 131 -> 108 s, 244 -> 200 CPU s; TSan instruments every access an
# -O0 file leaves in memory.)
# -O0 loses the warnings gcc finds only by optimising (maybe-uninitialized,
# array-bounds) in test files; in the libraries gcc's TSan build keeps those
# -Og finds.
# Files with their own compile options (the graph's eighteen realtime files,
# -ffp-contract=off) compiled one by one in every build; they now batch with
# the files of the same options (cmake/qor.cmake): 83 -> 22 CPU s under gcc,
# about 60 s less in each of the three builds. libFuzzer's coverage is
# compiled only into the libraries a fuzz target links (not the program's
# nor the audio tool's); on a model library batch under ASan+UBSan it cost
# less than the machine's noise (66.8 with, 73.5 without), and the fuzzers
# need it in what they link (the json fuzz target, 10 s from an empty
# corpus: 1,069 edges with it, 68 without).
# Scheduling at 2 jobs, simulated over the plain build's real edges (their
# .ninja_log times, cold, the machine at a load of 30-50, over the
# dependency graph in ninja's order): the makespan is within 0.2% of half
# the CPU time, and the longest chain (a graph library batch, its archive and
# a test link) 13% of it. The engine library's seven batches start early in
# the manifest's order, so splitting them would only add the headers they
# share; the build is CPU-bound, not chained.
# The suites run in ctest's order within 2% of longest-first at 2 jobs,
# simulated over their own times (unit, 2,131 tests: 508 against 498 s;
# TSan, 968: 2740 against 2692; at 4 jobs 6%; the simulation of the unit run
# at 4 jobs gave 265 s, the run 263): no cost data is seeded.
# From a fresh clone of that tree on cores 0 and 1 of the idle machine, no
# compiler cache (while one engine batch still compiled file by file after a
# unity clash, since mended): setup 1 s, build 791 s (was 851), unit 178 s
# (2,131 tests), TSan build 576 s (was 411) and suites 166 s (was 135); the
# ASan+UBSan build with the fuzz targets 898 s (about 1,000-1,250 before);
# with its suites and the fuzz targets (about 300 + 170 s) about 51 minutes.
# With the realtime files batched, the same from a fresh clone on cores 0 and
# 1 (the build and unit phases while a whole run held the other six cores):
# setup 4 s, build 676 s, unit 266 s (2,158 tests), TSan build 326 s and
# suites 132 s (968), ASan+UBSan build with the fuzz targets 773 s and suites
# 513 s, fuzz 174 s (16 targets): 2,868 s. Warm cache, 6 cores: 1,001 s.
# From a fresh clone at 613f870 (TSan test files at -O1), no cache, cores 0
# and 1 while whole runs and builds held the other six throughout (an upper
# bound): setup 1 s, build 798 s, unit 195 s (2,188), TSan build 457 s and
# suites 171 s (968), ASan+UBSan build 996 s and suites 512 s, fuzz 173 s:
# 3,304 s. Warm cache, 6 cores: 819 s.
# The suites' waits, on cores 0 and 1 while other work loaded the rest of
# the machine (load 20-37; unpinned processes reached 0 and 1 as well, so
# every figure here is inflated: compare within a line), without ctest's cost
# data as in a fresh clone, CPU as user+sys of ctest and its children:
#   unit, 2 at once:  267 s, 252 CPU s of 534 (47% busy); 4 at once: 189, 207, 201 s
#   TSan, 2 at once:  331 s, 425 CPU s of 662 (64%);      4 at once: 275, 275, 281 s
#   ASan+UBSan, 4 at once: 942 s, 1,596 CPU s of 1,884 (85%) and a hand-over
#   test counted an overload: those suites compute, so they keep 2 at once.
# Back to back at a load of 3-20, the tree as it is now: unit 2 at once 212 s
# (223 CPU s of 424), 4 at once 133 s; TSan 2 at once 136 s, 4 at once 108 s.
# Per phase, before -> after, 2 cores: unit 212 -> 133 s; TSan (-O0 test
# files, 2 at once: 132 s in the cold run above) -> 108 s; the builds, the
# ASan+UBSan suites (less the digits tests' 20 s or so) and the fuzz targets
# as before.
# The longest unit tests wait on the dummy device's real time (17 of the 30
# longest, 115 of their 187 s, are the program's process tests playing bars at
# a tempo and reading meters through their hold and fall), on time-outs under
# test (the arrangement's deadlines, the sampler's and the import's waits, the
# idle stop, the engine lock) and on children killed mid-commit; none is a
# sleep coarser than its behaviour (the polls wait 20 ms, an engine's exit
# 5 ms). The longest under the sanitizers compute: the ring, mailbox and
# capture stresses (round counts; they spin without yielding, so on a shared
# core they move only at time-slice ends), a 3 GiB hash, a 16 MiB line, the
# undo property's rounds.
# Each test is a process; what one costs to start and end under ASan+UBSan,
# CPU ms (task-clock with children), perf stat -r 15 of each program with
# --gtest_filter=NONE on cores 2-14, the variants interleaved, three rounds:
#   engine-core tests 40-57 -> 31-41 (page faults 9,760 -> 6,840), qor-core
#   tests 46-52 -> 25-41 (8,740 -> 6,420), model 39-43 -> 36-42, ffi 30-33
#   -> 28-32; a test that starts an engine pays it twice (112 ms).
# The cut: the programs link without PIE (cmake/qor.cmake), as the loader
# applied 780k relocations of ASan's and UBSan's tables at every start. Of
# what is left (34 ms for the engine-core tests), LeakSanitizer's exit is 11
# (detect_leaks=0: 24): locking the stack depot and scanning the runtime's own
# 8 MB of tables take 2,700 page faults even in an empty program (11 ms with
# it, 5.5 without); no option lowers that without dropping roots or the
# check. The rest is the runtime's start, registering 22k globals and the
# static constructors. 1,619 of the phase's 2,191 tests take under 0.06 CPU s
# in all, so the phase is about 250 CPU s on fast idle cores, a third of it
# start and exit; one process a test is what ctest counts, so it stays.
# Not paid: packed relative relocations (mold writes DT_RELR without the
# glibc version the loader demands, so the programs do not start), the shared
# sanitizer runtime (not installed), TSan without PIE (an empty program 9-10
# ms either way: gcc's TSan keeps no table of globals), the plain build (10k
# relocations in its largest test program).
# The libraries link before a program's own objects (cmake/qor.cmake): the
# linker keeps the first copy of an inline function it reads, and with the
# test files first the libraries under test ran the -O0 copies (a plugin
# state's base64 called std::string::push_back unoptimised 64 Mi times).
# Whole suites in one process, ASan+UBSan, CPU s (user+sys), objects first ->
# libraries first, interleaved, two rounds: contract 10.6, 7.7 -> 6.0, 5.1;
# model 3.8, 3.3 -> 2.8, 1.9; graph 2.4, 2.5 -> 1.6, 1.6; engine-core 11.3,
# 12.7 -> 8.2, 8.5; package 29.0, 30.7 -> 24.5, 25.0; json 7.1, 4.6 -> 6.6,
# 4.7 (no change); the plugin-state cap test alone 4.2-6.2 -> 1.9-2.7.
# Both together, the whole ASan+UBSan phase, CPU s of ctest and everything it
# starts (perf stat -e task-clock ctest --test-dir build-asan -j 4 --timeout
# 900, cores 2-14 at a load of 10-15, before and after back to back, two
# rounds): 230, 240 -> 213, 209 (page faults 30.5 -> 27.2 million), 2,191
# tests passing in each.
# The audio tool's tests start the tool with posix_spawn instead of fork and
# exec (a fork copied the test process's page tables only for the exec to
# drop them): their 146 tests under ASan+UBSan, one process each, 4 at once,
# CPU s, two rounds interleaved: 47.0, 40.1 -> 43.6, 36.5.
# The shortest-digits tests built the texts they compare as std::strings,
# nine tenths of their CPU without optimisation: fixed buffers, 7.9 -> 1.6 s.
# Less to compile, measured as CPU s (user+sys) of each compile, no compiler
# cache, the translation units of the tree before and after interleaved on
# the same 3 cores of the shared machine (load 15-25, so compare within a
# line). Under ASan+UBSan a test batch at -O0 is mostly the front end (an
# engine test batch traced: 37 of 52 s, headers 26), and UBSan's checks were
# a sixth to a quarter of it, nearly all in the checks of each pointer use:
# the same batch with all, without null and object-size, without those and
# alignment, with the value checks only: 43.7, 39.7, 39.2, 36.8 s; the
# compile tests 31.0, 29.4, 28.0, 26.1; a helper 20.0 -> 14.3. So the test
# programs' and helpers' own files keep the value checks only (cmake/qor.cmake);
# the libraries and programs under test keep all of them.
# The engine's thread suites were five more programs, each compiling one of
# its test files alone and linking the whole engine, in every build, and
# their 49 tests ran twice in the plain and ASan+UBSan phases; they are now
# one program, built only under TSan (qor_tsan_tests, cmake/qor.cmake).
# A test program's batches are rounded and even (the engine's tests were
# 16 + 16 + 16 + 1 files). Together, the ASan+UBSan objects of every test
# program and helper: 779 -> 578 CPU s (64 -> 53 objects); the engine's
# tests alone 210 -> 126. A library's remainder merged the same way gained
# nothing beyond the noise (the graph's, host's and compile library's -10%
# to +16%: their time is optimising their own code) and regrouped files
# that clash, so libraries keep full batches.
# The engine's tests compile as one batch of their 64 files here
# (QOR_UNITY_WHOLE_TESTS; QOR_UNITY_WHOLE on the program, cmake/qor.cmake),
# each file's names in a namespace of its own (their file-scope
# using-directives and helpers of the same name clashed in one batch). CPU s
# (user+sys), each batch compiled alone on one pinned core of the shared
# machine (load 30-50), no compiler cache, three rounds in turn: clang
# ASan+UBSan 92.7 + 114.2 = 206.9, 77.0 + 99.7 = 176.7 and 78.4 + 97.6 = 176.0
# -> 138.8, 138.6 and 108.0 (a fifth to a third less); gcc's check (TSan
# build, -fsyntax-only) 45.6 + 50.5 = 96.1 -> 75.6, and 56.8 through the
# build's own wrappers (cmake/unity-compile.sh, no clash). The batch's peak
# memory: clang 3.07 -> 4.15 GB (3.96 GiB), gcc 2.07 -> 2.46 GB; with
# QOR_SKIP_SANITIZERS=1 (gcc, code at -O0) the one batch 148 CPU s, 3.32 GB.
# About 60-90 CPU s less a cold run, 30-45 s on 2 cores. Its 526 tests pass,
# and their run costs the same (89.1 -> 89.0 CPU s, 2 at once on 2 pinned
# cores).
# The engine program's (qor-core's) tests the same way, measured and not
# built (its files are other owners' too): clang 45.8 + 54.0 = 99.9 -> 81.3
# CPU s, peak 1.32 -> 2.09 GB, once 28 of its 54 files keep their names in a
# namespace.
# What the ASan+UBSan suites wait for, each test's wall and CPU (user+sys
# from wait4, with the engines and children it waits for), 2 at once on 2
# pinned cores (4, 5) with the machine at a load of 30-60, at 92938949:
# 3,112 tests in 1,244 s, 764 CPU s (31% of the two cores); 2,119 tests
# take under 0.1 CPU s each (106 CPU s in all: a process's start and exit).
# The waits (wall less CPU) are spread: the ten longest are 217 s of 1,718,
# most of them engines killed mid-operation and started again, and the heard
# tests playing the dummy device at its rate; below them the host's respawn
# delays (2, 4 and 8 s), the arrangement's queue deadlines and the writer's
# lab delay, each the behaviour under test. In the test
# command these waits are not lost: the gcc builds run beside the suites at
# the idle class and take the cores a waiting test leaves, and in the cold
# run at ae05ebb they still had 293 s of their own to do after the suites
# (so the two cores had work throughout). A shorter wait there moves work from
# the suites' phase to the build's; only less CPU shortens the command,
# until the builds beside the suites run out of work.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

phase_names=()
phase_secs=()
phase=""
phase_start=0
run_start=$(date +%s)
# The free disk at each phase's end: the builds take about 7 GB and the
# suites' songs and devices write in $TMPDIR, so a disk that runs full shows
# here instead of as tests that stop for no reason of their own.
free_mib() { df -Pm "$1" 2>/dev/null | awk 'NR == 2 { print $4 }'; }
phase_end() {
  [ -n "$phase" ] || return 0
  local secs=$(($(date +%s) - phase_start))
  echo "time: $phase ${secs}s"
  echo "disk: $phase $(free_mib "$root") MiB free here, $(free_mib "${TMPDIR:-/tmp}") MiB in ${TMPDIR:-/tmp}"
  phase_names+=("$phase")
  phase_secs+=("$secs")
  phase=""
}
# step <phase> <title>
step() {
  phase_end
  printf '\n== %s\n' "$2"
  phase=$1
  phase_start=$(date +%s)
}
summary() {
  local rc=$?
  bg_stop
  phase_end
  echo
  local i
  for i in "${!phase_names[@]}"; do
    printf 'time: %-11s %5ss\n' "${phase_names[$i]}" "${phase_secs[$i]}"
  done
  printf 'time: %-11s %5ss\n' total "$(($(date +%s) - run_start))"
  exit "$rc"
}
# A build runs in the background beside the suites before it, at the idle
# scheduling class: a suite's process that wakes takes its core at once, and
# the build has what the suites leave, most of it while they wait on a
# device playing in real time, a time-out or a child. The next phase waits
# for it, which is only what is left of it (figures above).
bg_pid=""
bg_phase=""
bg_log=""
bg_start=0
if chrt --idle 0 true 2>/dev/null; then
  bg_class=(chrt --idle -a -p 0)
  fg_class=(chrt --other -a -p 0)
else
  bg_class=(renice -n 19 -p)
  fg_class=(renice -n 0 -p)
fi
# bg_begin <phase> <log> <function>: runs the function in the background in
# a process group of its own, so that an early exit can end it whole.
bg_begin() {
  bg_phase=$1 bg_log=$2
  bg_start=$(date +%s)
  set -m
  ( "${bg_class[@]}" "$BASHPID" >/dev/null || true; "$3" ) </dev/null >"$bg_log" 2>&1 &
  bg_pid=$!
  set +m
  echo "($bg_phase runs in the background from here on: $bg_log)"
}
# A unity batch whose files clash compiles file by file (cmake/unity-compile.sh):
# it still builds, but costs a cold run minutes, so the test command refuses it.
no_clash() {
  if grep -q "has files whose file-scope names clash" "$1"; then
    echo "unity batches compiled file by file (rename the clashing names):"
    grep "has files whose file-scope names clash" "$1" | sort -u
    return 1
  fi
}
# bg_wait <title>: the phase that waits for it. Nothing else runs now, so the
# build goes back to the normal class (where allowed: root may, others not).
bg_wait() {
  step "$bg_phase" "$1"
  local p
  for p in $(pgrep -g "$bg_pid") $(pgrep -g "$bg_pid"); do
    "${fg_class[@]}" "$p" >/dev/null 2>&1 || true
  done
  local rc=0
  wait "$bg_pid" || rc=$?
  bg_pid=""
  cat "$bg_log"
  no_clash "$bg_log" || rc=1
  echo "$bg_phase: $(($(date +%s) - bg_start)) s from its start in the background"
  return "$rc"
}
bg_stop() {
  [ -n "$bg_pid" ] || return 0
  kill -TERM -- "-$bg_pid" 2>/dev/null || true
  wait "$bg_pid" 2>/dev/null || true
  bg_pid=""
}
trap summary EXIT

step setup "setup"
"$root/scripts/setup.sh"
# The setup installed zam-plugins: its tests fail without the bundles
# instead of skipping.
export QOR_REQUIRE_ZAM=1

# The setup installed sox: the tests that read the output through it fail
# without it instead of skipping.
export QOR_REQUIRE_SOX=1

# The setup installed Xvfb: the editor tests fail without it instead of
# skipping.
export QOR_REQUIRE_XVFB=1

jobs=${QOR_JOBS:-$(nproc)}
# Half the plain suites' time on 2 cores and a third of the TSan suites' is
# waiting, not computing (a device playing in real time, a time-out under
# test, a child process): twice as many tests as cores cut those phases by a
# fifth to a third (figures above). The default stays one a core: the process
# tests play the device in real time, and a slower machine than the one
# measured would run them beside each other's load; QOR_TEST_JOBS raises it.
test_jobs=${QOR_TEST_JOBS:-$jobs}
# Ten seconds a target: on 2 cores the whole command is bound by its CPU
# (the builds fill what the suites leave), and the fuzzers' 19 targets at 20
# seconds took 214 of it; a longer search is QOR_FUZZ_SECONDS away.
fuzz_seconds=${QOR_FUZZ_SECONDS:-10}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Paths relative to the checkout, so that a fresh clone in another folder
# still hits the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

# Names outside the scheme in the changed C++ files (about a second a file,
# spread over the cores; see .clang-tidy and scripts/naming.sh).
step naming "naming check of the changed C++ files"
QOR_JOBS=$jobs "$root/scripts/naming.sh"

# The engine's libraries include one way, down (crates/engine-core/README.md).
step layers "one-way includes between the engine's libraries"
python3 "$root/scripts/layers.py"

# The control's road and the recording side name no method outside the
# method table's rows (scripts/method_names.py).
step methods "method names only in the method table's rows"
python3 "$root/scripts/method_names.py"

# The README stays short, the pages' links, paths and program paths resolve
# inside the clone, and their list items and table cells are whole
# (scripts/readme_check.py); the checker itself fails on each break its
# test appends to a copy of the clone (scripts/readme_check_test.py).
step readme "the README's length, the pages' links, paths and whole items"
python3 "$root/scripts/readme_check.py"
python3 "$root/scripts/readme_check_test.py"

# Changed lines outside the layout (.clang-format; `scripts/format.sh --fix`).
step format "layout check of the changed C++ lines"
"$root/scripts/format.sh"

# The test builds carry the writer's lab hooks; the product build (scripts/run.sh) has none.
# Batches of 32 files: templates and inline functions a file shares with its
# neighbours are made once per batch, so two batches of 8 cost about a third
# more than one of 16 (clang ASan+UBSan, 146 against 108 s), and batches of
# 16 a quarter more than of 32. CPU s of each program's or library's
# batches, 16 -> 32 files, no compiler cache, on pinned cores of the shared
# machine (load 12-35): clang ASan+UBSan, side by side, engine tests 192 ->
# 143, program tests 68 -> 61, model tests 48 -> 34, ffi tests 25 -> 18,
# graph tests 49 -> 32, engine library 318 -> 243; gcc TSan, one after the
# other, the checked engine tests 125 -> 95, program tests 38 -> 28, model
# tests 24 -> 18, the engine library's first 64 files 170 -> 130, and the
# tests it runs, whose time is their code, not the headers: graph 73 -> 74,
# ffi 50 -> 50. The largest batch takes 3.0 GB (the engine's tests under
# clang; 2.0 before); the engine's tests, one batch of 64 files here
# (QOR_UNITY_WHOLE_TESTS, figures above), 4.15 GB.
# The test programs' and benchmarks' own files compile at -O0 (QOR_TEST_OPT,
# QOR_BENCH_OPT in cmake/qor.cmake): the libraries and programs under test keep
# their level; the benchmarks are built here only to show they compile and link.
# Warnings are errors here (QOR_WERROR; off in a plain configure).
configure=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_DEBUG_INFO=lines -DQOR_LAB_HOOKS=ON
           -DQOR_UNITY_BATCH=32 -DQOR_UNITY_WHOLE_TESTS=ON -DQOR_TEST_OPT=-O0 -DQOR_BENCH_OPT=-O0 -DQOR_WERROR=ON)

# One clang build serves the ASan+UBSan suites and the fuzz targets: the
# component libraries carry libFuzzer's coverage, the test programs not.
# The fuzz targets' own files and links are built beside the suites (below).
# Its libraries off the audio thread compile at -O0, but those the fuzz
# targets decode and the suites compute in (qor_busy_libraries,
# CMakeLists.txt and cmake/qor.cmake, with the figures).
asan_build() {
  CC=clang-19 CXX=clang++-19 cmake -S . -B build-asan "${configure[@]}" -DQOR_SANITIZE=address \
    -DQOR_SANITIZED_LIB_OPT=-O0 -DQOR_FUZZ=ON -DQOR_BUILD_BENCH=OFF -DQOR_WERROR=OFF >/dev/null
  cmake --build build-asan -j "$jobs" --target qor_all_but_fuzz
}
fuzz_targets_build() {
  cmake --build build-asan -j "$jobs" --target qor_fuzz_all
}
# The gcc builds, beside the suites (below). The one full gcc build is the
# ThreadSanitizer build (QOR_TESTS=check, cmake/qor.cmake): the libraries,
# the programs a user runs and the benchmarks, the concurrent suites'
# programs, and the other test programs compiled for gcc's errors and
# warnings only; every suite runs under ASan+UBSan. Its test files compile
# at -Og (QOR_TEST_OPT): TSan instruments every access an -O0 file leaves in
# memory, and -Og keeps values in registers as -O1 does, for less: the
# concurrent suites' 15 test objects 438 edge s at -O1, 264 at -Og (measured
# as below), their run 94 s and 93 s (144 and 143 CPU s).
# Its libraries off the audio thread compile at -Og
# (QOR_SANITIZED_LIB_OPT, cmake/qor.cmake), the realtime ones at -O1. Their
# 42 objects, edge s (gcc 12, TSan, 2 jobs on cores 12 and 13, no compiler
# cache, the machine at a load of 15-25): -O1 933, -O0 792, -Og 752; CPU s of
# that rebuild with its 60 links 778 at -O0, 741 at -Og, about 170 less than
# the same at -O1 (0.97 CPU s an edge s in that build). gcc takes them at -Og
# with warnings as errors. The concurrent suites, 1,312 tests, 2 at once on
# the same cores: -O1 95 s (147 CPU s), -O0 100 s (155), -Og 94 s (144).
# Beside the ASan+UBSan suites: the fuzz targets' own files
# (small; their links use what the ASan+UBSan build made), the part of the
# TSan build the concurrent suites run, and the plain build of the suites
# that need no sanitizers (their component alone); beside those suites, the
# rest of the TSan build.
tsan_suite_build() {
  fuzz_targets_build
  cmake -S . -B build-tsan "${configure[@]}" -DQOR_TEST_OPT=-Og -DQOR_SANITIZE=thread -DQOR_TESTS=check \
    -DQOR_SANITIZED_LIB_OPT=-Og -DQOR_BUILD_BENCH=ON >/dev/null
  cmake --build build-tsan -j "$jobs" --target qor_tsan_suite
  cmake -S . -B build "${configure[@]}" -DQOR_TESTS=check -DQOR_BUILD_BENCH=OFF >/dev/null
  cmake --build build -j "$jobs" --target qor_plain_suite
}
gcc_rest_build() {
  cmake --build build-tsan -j "$jobs"
}
fuzz_build() {
  CC=clang-19 CXX=clang++-19 cmake -S . -B build-asan "${configure[@]}" -DQOR_SANITIZE=address \
    -DQOR_FUZZ=ON -DQOR_BUILD_TESTS=OFF -DQOR_BUILD_BENCH=OFF -DQOR_WERROR=OFF >/dev/null
  cmake --build build-asan -j "$jobs" --target qor_fuzz_all
}
mkdir -p build

if [ "${QOR_SKIP_SANITIZERS:-0}" != 1 ]; then
  # The ASan+UBSan build first, alone; then its suites with the gcc builds
  # beside them at the idle class: those suites wait more than they compute
  # (a device playing in real time, an engine process, a time-out: 529 CPU s
  # in 600 s on 2 cores, 44% busy), so a compile there has most of two cores.
  # The concurrent suites, which wait as well (36% busy) but are a quarter as
  # long, had the ASan+UBSan build beside them before, and now have the rest
  # of the gcc build: the larger gap is filled first.
  step build "build under ASan+UBSan (clang-19)"
  asan_build 2>&1 | tee build/build.log
  no_clash build/build.log

  bg_begin tsan-build build/tsan-build.log tsan_suite_build

  step asan "all suites under ASan+UBSan"
  ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900

  bg_wait "the fuzz targets (clang-19, libFuzzer), the concurrent suites' gcc build (ThreadSanitizer) and the plain one"
  bg_begin gcc-build build/gcc-build.log gcc_rest_build

  step unit "suites that need a build without sanitizers"
  ctest --test-dir build --output-on-failure -j "$test_jobs" --timeout 600

  # Threads left unjoined on purpose (a stuck drainer, a render worker past its
  # wait) are not leaks here. A process whose other threads still run at its
  # exit sleeps a second there by default (atexit_sleep_ms), so that they may
  # race on: every host child a test shuts down paid it (the scan child's 14
  # bundles 33 s, 18 s without it). Their races before the exit are caught
  # either way, and what a thread left running does in a second after it is
  # chance, not a check.
  step tsan "concurrent suites under ThreadSanitizer"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 report_thread_leaks=0 atexit_sleep_ms=0" \
    ctest --test-dir build-tsan --output-on-failure -j "$test_jobs" -L tsan --timeout 900
  # The rest of the gcc build goes on beside the fuzz targets as well: at the
  # idle class it takes only what they leave (the last of an odd number of
  # targets runs alone), and it is waited for after them.
else
  step build "build (gcc, RelWithDebInfo)"
  cmake -S . -B build "${configure[@]}" -DQOR_TESTS=run -DQOR_BUILD_BENCH=ON >/dev/null
  cmake --build build -j "$jobs" 2>&1 | tee build/build.log
  no_clash build/build.log

  bg_begin fuzz-build build/fuzz-build.log fuzz_build

  step unit "unit tests"
  ctest --test-dir build --output-on-failure -j "$test_jobs" --timeout 600

  bg_wait "build of the fuzz targets (clang-19, libFuzzer)"
fi

# Each fuzzer is one process on one core: up to $jobs of them run at once,
# each for the full $fuzz_seconds; the results print in the list's order.
step fuzz "fuzz targets (${fuzz_seconds}s each, $jobs at a time)"
targets=()
pids=()
fuzz_pass=0
fuzz_fail=0
report() {
  local target=$1 pid=$2
  if wait "$pid"; then
    echo "fuzz $target: ok"
    fuzz_pass=$((fuzz_pass + 1))
  else
    echo "fuzz $target: FAILED (build-asan/$target.log)"
    tail -n 40 "build-asan/$target.log"
    fuzz_fail=$((fuzz_fail + 1))
  fi
}
done_count=0
while IFS=$'\t' read -r target exe seed_dir; do
  [ -n "$target" ] || continue
  corpus=build-asan/corpus/$target
  mkdir -p "$corpus"
  seeds=()
  [ -d "$seed_dir" ] && seeds=("$seed_dir")
  "$exe" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
    "$corpus" "${seeds[@]}" >"build-asan/$target.log" 2>&1 &
  targets+=("$target")
  pids+=("$!")
  if (( ${#pids[@]} - done_count >= jobs )); then
    report "${targets[$done_count]}" "${pids[$done_count]}"
    done_count=$((done_count + 1))
  fi
done < build-asan/fuzz-targets.txt
while (( done_count < ${#pids[@]} )); do
  report "${targets[$done_count]}" "${pids[$done_count]}"
  done_count=$((done_count + 1))
done
echo "fuzz: $fuzz_pass passed, $fuzz_fail failed"
if [ -n "$bg_pid" ]; then
  bg_wait "the rest of the gcc build (the programs, the benchmarks, the checked test programs)"
fi
[ "$fuzz_fail" -eq 0 ]
