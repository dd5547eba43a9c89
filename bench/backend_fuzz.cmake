# Fuzzing the back end's request handling in process for minutes.
# Run: build/<dir>/bench/bench_backend_fuzz [seconds] [seed] [fault-dir]
if(TARGET quillora_test_support)
  add_executable(bench_backend_fuzz "${CMAKE_CURRENT_LIST_DIR}/backend_fuzz.cpp")
  target_link_libraries(bench_backend_fuzz PRIVATE quillora_test_support)
endif()
