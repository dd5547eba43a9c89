# QUILLORA_SANITIZER=thread builds every target, whisper.cpp and ggml too
# (less ggml's arithmetic kernels, see whisper.cmake), with ThreadSanitizer:
# code whose synchronisation is not instrumented is reported as racing.
set(QUILLORA_SANITIZER "" CACHE STRING "Sanitizer to build with: empty or thread")
if(QUILLORA_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -g)
  add_link_options(-fsanitize=thread)
  # Reports name inlined frames; -O1 keeps the instrumented code fast enough.
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g -DNDEBUG" CACHE STRING "" FORCE)
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g -DNDEBUG" CACHE STRING "" FORCE)
elseif(QUILLORA_SANITIZER)
  message(FATAL_ERROR "QUILLORA_SANITIZER must be empty or thread, not ${QUILLORA_SANITIZER}")
endif()
