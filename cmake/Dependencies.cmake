# Third-party libraries, all from Debian's packages (tools/install-deps).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
pkg_check_modules(PANGO REQUIRED IMPORTED_TARGET pangocairo)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-randr xcb-shm)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
# Asio is header-only (standalone, no Boost).
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)

add_library(zorva_deps INTERFACE)
target_link_libraries(zorva_deps INTERFACE
  Threads::Threads
  nlohmann_json::nlohmann_json
  PkgConfig::FFTW3F
  PkgConfig::CAIRO
  PkgConfig::PANGO
  PkgConfig::XCB
  PkgConfig::AVAHI)
target_include_directories(zorva_deps INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(zorva_deps INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)

# Audio files, for the command-line tools and tests only (not the library).
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(EBUR128 REQUIRED IMPORTED_TARGET libebur128)
