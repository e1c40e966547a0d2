# Third-party libraries, all from Debian packages. Headers are included as
# system headers so that their warnings do not break the -Werror build.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.74 REQUIRED)

pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
pkg_check_modules(LIBXML2 IMPORTED_TARGET libxml-2.0)
pkg_check_modules(FFMPEG IMPORTED_TARGET libavcodec libavformat libavutil libswscale)
if(NOT FFMPEG_FOUND)
  message(FATAL_ERROR "FFmpeg not found: the media engine decodes video and reads clip files with "
    "libavcodec, libavformat, libavutil and libswscale. Install libavcodec-dev, libavformat-dev, "
    "libavutil-dev and libswscale-dev (scripts/setup does).")
endif()
pkg_check_modules(LIBSECRET IMPORTED_TARGET libsecret-1)
pkg_check_modules(SDL2 IMPORTED_TARGET sdl2)

find_library(FAAD_LIBRARY faad)
find_path(FAAD_INCLUDE_DIR neaacdec.h)
if(NOT FAAD_LIBRARY OR NOT FAAD_INCLUDE_DIR)
  message(FATAL_ERROR "FAAD2 not found: the media engine decodes AAC audio with it. "
    "Install libfaad-dev (scripts/setup does).")
endif()
add_library(corvane_faad INTERFACE)
target_link_libraries(corvane_faad INTERFACE ${FAAD_LIBRARY})
target_include_directories(corvane_faad SYSTEM INTERFACE ${FAAD_INCLUDE_DIR})
add_library(corvane::faad ALIAS corvane_faad)

find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(Qt6 QUIET COMPONENTS Widgets Test)

# Boost.Asio is header-only; one target carries its definitions.
add_library(corvane_asio INTERFACE)
target_include_directories(corvane_asio SYSTEM INTERFACE ${Boost_INCLUDE_DIRS})
target_compile_definitions(corvane_asio INTERFACE BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(corvane_asio INTERFACE Threads::Threads)
add_library(corvane::asio ALIAS corvane_asio)
