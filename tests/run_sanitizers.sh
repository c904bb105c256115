#!/usr/bin/env bash
# The reliability suites, each in its own build tree next to build/:
#   build-asan  gcc, AddressSanitizer + UndefinedBehaviorSanitizer: every C++ test
#   build-tsan  gcc, ThreadSanitizer: the concurrency tests (test_stress*)
#   build-fuzz  clang, libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer: each fuzzer
#               replays its seeds (tests/fuzz/corpus/) and regression units (tests/fuzz/
#               regressions/), then makes a fixed number of runs from a fixed seed; built from
#               a copy of the sources under /tmp/yx-fuzz-<hash of this folder> (below), its logs
#               and artifacts in build-fuzz/
# Prints a summary and exits nonzero when any step fails.
#
# Settings (environment):
#   YX_FUZZ_RUNS     fuzz runs per fuzzer after the replay (default 200000; 0: the replay only)
#   YX_FUZZ_SEED     libFuzzer's seed (default 1)
#   YX_JOBS          parallel build and test jobs (default: nproc)
#   YX_SUITES        which suites to run (default "asan tsan fuzz")
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
jobs="${YX_JOBS:-$(nproc)}"
fuzz_runs="${YX_FUZZ_RUNS:-200000}"
fuzz_seed="${YX_FUZZ_SEED:-1}"
suites="${YX_SUITES:-asan tsan fuzz}"

summary=()
failed=0
started=$SECONDS

record() {  # record NAME STATUS [DETAIL]
  local mark="PASS"
  [ "$2" -eq 0 ] || { mark="FAIL"; failed=1; }
  summary+=("$(printf '%-4s %-22s %s' "$mark" "$1" "${3:-}")")
}

configure_and_build() {  # [src=SOURCES] configure_and_build DIR [cmake args...] -- [targets...]
  local dir="$1"; shift
  local args=() targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  targets=("$@")
  # -O1 with assertions on: a third of -O2's compile time under the sanitizers (the dispatch
  # unit instantiates every launcher), and the debug checks of the engines run too.
  cmake -S "${src:-.}" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYX_WERROR=ON \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1" \
        -DYX_BUILD_PYTHON=OFF "${args[@]}" >"$dir.configure.log" 2>&1 || {
    cat "$dir.configure.log"; return 1; }
  if [ ${#targets[@]} -gt 0 ]; then
    cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
  else
    cmake --build "$dir" -j "$jobs"
  fi
}

if [[ " $suites " == *" asan "* ]]; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer: build-asan"
  t0=$SECONDS
  if configure_and_build build-asan -DYX_SANITIZE="address;undefined"; then
    ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:check_initialization_order=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      ctest --test-dir build-asan -j "$jobs" --output-on-failure
    record "asan+ubsan C++ tests" $? "$((SECONDS - t0)) s"
  else
    record "asan+ubsan build" 1
  fi
fi

if [[ " $suites " == *" tsan "* ]]; then
  echo "== ThreadSanitizer: build-tsan"
  t0=$SECONDS
  stress=()
  for f in tests/cpp/test_stress*.cpp; do stress+=("$(basename "$f" .cpp)"); done
  if configure_and_build build-tsan -DYX_SANITIZE=thread -- proxima rollmid "${stress[@]}"; then
    TSAN_OPTIONS="suppressions=$here/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1" \
      ctest --test-dir build-tsan -j "$jobs" --output-on-failure -R '^Stress'
    record "tsan concurrency tests" $? "$((SECONDS - t0)) s"
  else
    record "tsan build" 1
  fi
fi

if [[ " $suites " == *" fuzz "* ]]; then
  echo "== libFuzzer: build-fuzz"
  t0=$SECONDS
  # The same commit gives the same run on every try and in every checkout folder: a fixed seed
  # and number of runs, a fresh output corpus, one worker thread, no address randomization and a
  # fixed environment and command line. The coverage libFuzzer steers by follows thread timing
  # and, through alignments, the addresses of stack and heap, which the lengths of the paths
  # built into the binaries and kept by the loaders would shift: the fuzzers are built from a
  # copy of the sources under a path of fixed length (one per checkout, so a rebuild is
  # incremental). A failure here is a fault of the code, never of chance or of the folder.
  stage="/tmp/yx-fuzz-$(printf '%s' "$here" | md5sum | cut -c1-16)"
  rm -rf "$stage/src" && mkdir -p "$stage/src" build-fuzz
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard | tar --null --ignore-failed-read -T - -cf - | tar -xpf - -C "$stage/src"
  else
    tar --exclude='./build*' -cf - . | tar -xpf - -C "$stage/src"
  fi
  if src="$stage/src" CC=clang CXX=clang++ configure_and_build "$stage/build-fuzz" \
       -DYX_SANITIZE="address;undefined" -DYX_FUZZ=ON -- fuzz_host fuzz_proxima fuzz_rollmid; then
    record "fuzz build" 0 "$((SECONDS - t0)) s"
    norandom=()
    if setarch -R true 2>/dev/null; then
      norandom=(setarch -R)
    else
      echo "note: setarch -R is refused here, so the fuzz runs may differ between tries"
    fi
    for name in host proxima rollmid; do
      corpus="build-fuzz/corpus/$name"
      rm -rf "$corpus"
      mkdir -p "$corpus" build-fuzz/artifacts
      seeds=(tests/fuzz/corpus/"$name")
      [ -d tests/fuzz/regressions/"$name" ] && seeds+=(tests/fuzz/regressions/"$name")
      log="build-fuzz/fuzz_$name.log"
      echo "-- fuzz_$name: the seeds and regression units, then $fuzz_runs runs from seed $fuzz_seed"
      env -i PATH=/usr/bin:/bin YX_FUZZ_THREADS=1 OPENBLAS_NUM_THREADS=1 "${norandom[@]}" \
        "$stage/build-fuzz/fuzz/fuzz_$name" -seed="$fuzz_seed" -runs="$fuzz_runs" -reload=0 \
        -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix=build-fuzz/artifacts/"$name"- "$corpus" "${seeds[@]}" >"$log" 2>&1
      rc=$?
      runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')"
      cov="$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1)"
      if [ $rc -ne 0 ]; then
        grep -E 'fuzz check failed|ERROR|runtime error|SUMMARY|Test unit written' "$log" | head -20
      fi
      record "fuzz_$name" $rc "${runs:-?} executions, ${cov:-cov: ?}, corpus $(ls "$corpus" | wc -l)"
    done
  else
    record "fuzz build" 1
  fi
fi

echo
echo "== reliability summary ($((SECONDS - started)) s)"
printf '%s\n' "${summary[@]}"
exit $failed
