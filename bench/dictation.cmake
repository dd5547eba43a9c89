# The dictation latency benchmark (virtual microphone, Xvfb, XTest).
# Run: build/<dir>/bench/bench_dictation [dictations]
if(TARGET quillora_test_support)
  add_executable(bench_dictation "${CMAKE_CURRENT_LIST_DIR}/dictation_latency.cpp")
  target_link_libraries(bench_dictation PRIVATE quillora_test_support)
  target_compile_definitions(bench_dictation PRIVATE BENCH_GTK_PEER="$<TARGET_FILE:dictation_gtk_peer>")
  add_dependencies(bench_dictation dictation_gtk_peer)
endif()
# Release -> text with the built application and a base- or small-size
# generated model (Xvfb with and without a compositor, virtual microphone,
# XTest, idle CPU per page, on all or N CPUs), and the local back end's
# first answer after its start.
# Run: build/<dir>/bench/bench_release_to_text [--quick]   (--help lists the options)
if(TARGET quillora_test_support)
  add_executable(bench_release_to_text "${CMAKE_CURRENT_LIST_DIR}/release_to_text.cpp")
  target_link_libraries(bench_release_to_text PRIVATE quillora_test_support)
  target_compile_definitions(bench_release_to_text PRIVATE BENCH_SERVER="$<TARGET_FILE:quillora-server>")
  add_dependencies(bench_release_to_text quillora dictation_gtk_peer quillora-server)
endif()
# A compositor binding's hotkey command, exec -> the running copy's recording
# state, on a headless Sway.
# Run: build/<dir>/bench/bench_hotkey [rounds] [--cpus N]
if(TARGET quillora_test_support)
  add_executable(bench_hotkey "${CMAKE_CURRENT_LIST_DIR}/hotkey_latency.cpp")
  target_link_libraries(bench_hotkey PRIVATE quillora_test_support)
  add_dependencies(bench_hotkey quillora quillora-hotkey)
endif()
