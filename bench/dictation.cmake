# The dictation latency benchmark (virtual microphone, Xvfb, XTest).
# Run: build/<dir>/bench/bench_dictation [dictations]
if(TARGET quillora_test_support)
  add_executable(bench_dictation "${CMAKE_CURRENT_LIST_DIR}/dictation_latency.cpp")
  target_link_libraries(bench_dictation PRIVATE quillora_test_support)
  target_compile_definitions(bench_dictation PRIVATE BENCH_GTK_PEER="$<TARGET_FILE:dictation_gtk_peer>")
  add_dependencies(bench_dictation dictation_gtk_peer)
endif()
