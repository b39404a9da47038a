# cmake -DFUZZER=... -DSEEDS=... -DRUN_DIR=... -DSECONDS=... -P run_fuzzer.cmake
# Fuzzes for SECONDS from the seed corpus in a fresh RUN_DIR; fails on any
# finding (libFuzzer then leaves the input under RUN_DIR/artifacts/).
#
# -detect_leaks=0 turns off libFuzzer's leak check after each input only: the
# CPU stand-in releases destroyed streams lazily, so every input that runs
# looks unbalanced to libFuzzer and would trigger a full leak scan (a fifth of
# the speed). LeakSanitizer still checks the whole process when the fuzzer
# exits, and a leak then fails the run with its allocation stack.
file(REMOVE_RECURSE ${RUN_DIR})
file(MAKE_DIRECTORY ${RUN_DIR}/corpus ${RUN_DIR}/artifacts)
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=4096 -max_len=65536
          -detect_leaks=0 -close_fd_mask=3 -verbosity=0 -print_final_stats=1 -artifact_prefix=${RUN_DIR}/artifacts/
          ${RUN_DIR}/corpus ${SEEDS}
  WORKING_DIRECTORY ${RUN_DIR}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(GLOB found ${RUN_DIR}/artifacts/*)
  message(FATAL_ERROR "config_fuzzer failed (${result}); inputs: ${found}")
endif()
