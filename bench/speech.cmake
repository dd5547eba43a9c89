# The speech recognition benchmark (generated model, espeak-ng speech).
# Run: build/<dir>/bench/bench_speech [rounds] [speed]
if(TARGET quillora_test_support)
  add_executable(bench_speech "${CMAKE_CURRENT_LIST_DIR}/speech_bench.cpp")
  target_link_libraries(bench_speech PRIVATE quillora_test_support)
endif()
