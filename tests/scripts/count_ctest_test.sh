#!/usr/bin/env bash
# scripts/count_ctest over real ctest runs of a small planted project: a skipped test
# (GoogleTest's "[  SKIPPED ]" line, or a skip status) and a disabled one count as
# skipped, never as passed; a failed one and one whose program is missing as failed.
#   count_ctest_test.sh ROOT
set -uo pipefail
root=${1:?usage: count_ctest_test.sh ROOT}
count=$root/scripts/count_ctest
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(planted NONE)
enable_testing()
add_test(NAME pass_1 COMMAND true)
add_test(NAME pass_2 COMMAND true)
add_test(NAME fail_1 COMMAND false)
add_test(NAME fail_missing_program COMMAND /nonexistent/program)
# As gtest_discover_tests marks a GTEST_SKIP (a test that cannot run as root).
add_test(NAME skip_gtest COMMAND sh -c "echo '[  SKIPPED ] root writes into any folder'")
set_tests_properties(skip_gtest PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
add_test(NAME skip_status COMMAND sh -c "exit 77")
set_tests_properties(skip_status PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME disabled_1 COMMAND true)
set_tests_properties(disabled_1 PROPERTIES DISABLED TRUE)
CMAKE
if ! cmake -S "$work" -B "$work/build" >"$work/cmake.log" 2>&1; then
  echo "FAIL: the planted project does not configure:"
  cat "$work/cmake.log"
  exit 1
fi

failures=0
# ctest arguments ; expected "passed failed skipped"
cases=$(
  cat <<'TABLE'
;2 2 3
-j 2;2 2 3
-R ^pass_;2 0 0
-R ^skip_gtest$;0 0 1
-R ^skip_;0 0 2
-R ^fail_1$;0 1 0
-R ^(pass_1|skip_status|fail_1)$;1 1 1
-R ^nothing_matches$;0 0 0
TABLE
)
while IFS=';' read -r args expected; do
  [[ -n $expected ]] || continue
  read -r -a arg_list <<<"$args"
  ctest --test-dir "$work/build" --output-on-failure "${arg_list[@]}" >"$work/log" 2>&1
  rc=$?
  got=$("$count" "$work/log" "$rc")
  if [[ $got != "$expected" ]]; then
    echo "FAIL: ctest $args: counted \"$got\", not \"$expected\":"
    sed 's/^/    /' "$work/log"
    failures=$((failures + 1))
  fi
done <<<"$cases"

# No summary at all (ctest could not start): one failure when its status says so.
echo "Test project /nowhere" >"$work/log"
[[ $("$count" "$work/log" 8) == "0 1 0" ]] || { echo "FAIL: a log without a summary, status 8"; failures=$((failures + 1)); }
[[ $("$count" "$work/log" 0) == "0 0 0" ]] || { echo "FAIL: a log without a summary, status 0"; failures=$((failures + 1)); }

if ((failures > 0)); then
  exit 1
fi
echo "count_ctest: skipped and disabled tests counted apart from the passed"
