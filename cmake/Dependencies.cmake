# Third-party libraries, all from Debian's packages (tools/install-deps).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)

add_library(zorva_deps INTERFACE)
target_link_libraries(zorva_deps INTERFACE
  Threads::Threads
  nlohmann_json::nlohmann_json
  PkgConfig::FFTW3F)
