# Compiler warnings and sanitizer flags shared by every target of the project.
add_library(corvane_warnings INTERFACE)
add_library(corvane::warnings ALIAS corvane_warnings)
target_compile_options(corvane_warnings INTERFACE
  -Wall -Wextra -Wformat=2 -Wno-unused-parameter
  $<$<BOOL:${CORVANE_WERROR}>:-Werror>)

# Sanitizer builds compile at -O1 in every build type: unoptimised
# instrumented code makes the streaming tests several times slower, and -O1
# keeps stack traces exact.
if(CORVANE_SANITIZE STREQUAL "asan-ubsan")
  add_compile_options(-O1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(CORVANE_SANITIZE STREQUAL "tsan")
  add_compile_options(-O1 -fsanitize=thread -fno-omit-frame-pointer)
  # Boost.Asio uses atomic_thread_fence, which GCC's TSan cannot model; it
  # says so with a warning that -Werror would turn into a failed build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=thread)
elseif(NOT CORVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CORVANE_SANITIZE must be empty, asan-ubsan or tsan")
endif()

if(CORVANE_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "CORVANE_FUZZ needs clang")
endif()
# A fuzzer is guided by the coverage of the code it reaches: every library a
# target links is instrumented for it, not only the target's own source (the
# fuzz executables add libFuzzer itself at link time).
if(CORVANE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
