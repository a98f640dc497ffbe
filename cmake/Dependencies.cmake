# Every third-party dependency comes from Debian 12 packages (scripts/setup).
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
# fmt 9's shared library holds the formatting engine every unit would
# otherwise compile again; cmake/fmt-extern/fmt/format.h points units at it.
if(fmt_VERSION VERSION_GREATER_EQUAL 9 AND fmt_VERSION VERSION_LESS 10)
  include_directories(BEFORE SYSTEM ${CMAKE_SOURCE_DIR}/cmake/fmt-extern)
endif()
find_package(spdlog REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(date REQUIRED)
find_package(CURL REQUIRED)
# SOAP and WS-Discovery replies of cameras.
find_package(LibXml2 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
# History servers: libpq and the MariaDB C API, linked by the historian only.
find_package(PostgreSQL REQUIRED)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
# Version control of the project folder.
pkg_check_modules(LIBGIT2 REQUIRED IMPORTED_TARGET libgit2)
# Embedded Python for the script engine: Debian's 3.11, not whatever python3
# comes first on the PATH.
set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Interpreter whose library is embedded")
find_package(Python3 3.11 EXACT REQUIRED COMPONENTS Interpreter Development.Embed)
find_package(pybind11 CONFIG REQUIRED)
# Report output: PDF through libharu (which brings libpng and zlib), QR symbols through qrcodegen.
find_library(HPDF_LIBRARY NAMES hpdf REQUIRED)
find_path(HPDF_INCLUDE_DIR hpdf.h REQUIRED)
find_library(QRCODEGEN_LIBRARY NAMES qrcodegencpp REQUIRED)
find_path(QRCODEGEN_INCLUDE_DIR qrcodegen/qrcodegen.hpp REQUIRED)
# The video relay: WebRTC through GStreamer's webrtcbin, and the demux-only
# LGPL FFmpeg that scripts/build-ffmpeg builds into the build folder. Without
# that FFmpeg the relay still builds and reports itself disabled.
pkg_check_modules(GSTREAMER_WEBRTC REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-webrtc-1.0 gstreamer-sdp-1.0 gstreamer-app-1.0)
set(KORDO_FFMPEG_PREFIX ${CMAKE_BINARY_DIR}/ffmpeg-lgpl/install)
find_library(KORDO_AVFORMAT_LIBRARY avformat PATHS ${KORDO_FFMPEG_PREFIX}/lib NO_DEFAULT_PATH)
find_library(KORDO_AVCODEC_LIBRARY avcodec PATHS ${KORDO_FFMPEG_PREFIX}/lib NO_DEFAULT_PATH)
find_library(KORDO_AVUTIL_LIBRARY avutil PATHS ${KORDO_FFMPEG_PREFIX}/lib NO_DEFAULT_PATH)
if(KORDO_AVFORMAT_LIBRARY AND KORDO_AVCODEC_LIBRARY AND KORDO_AVUTIL_LIBRARY)
  set(KORDO_HAVE_FFMPEG 1)
else()
  set(KORDO_HAVE_FFMPEG 0)
  message(STATUS "Demux-only FFmpeg not built (scripts/build-ffmpeg); the video relay will report itself disabled")
endif()

# The gateway's threads allocate on one thread and free on another all the
# time (a request's body is read on a web thread, its audit row written and
# its reply built elsewhere); glibc's allocator spent about an eighth of a
# tag write's CPU on that. Off under ThreadSanitizer, which brings its own.
option(KORDO_JEMALLOC "Link the gateway with jemalloc" ON)
if(KORDO_JEMALLOC AND NOT KORDO_TSAN)
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
endif()
