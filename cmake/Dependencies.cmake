# Every dependency is a Debian package (scripts/install-deps).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(pugixml REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavformat libavutil libswresample)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo pangocairo pango fontconfig)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(EVDEV REQUIRED IMPORTED_TARGET libevdev)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd libudev)

# Grouped by the lowest package that needs them, so every package above sees them too.
add_library(murvex_deps_platform INTERFACE)
target_link_libraries(murvex_deps_platform INTERFACE
  Threads::Threads fmt::fmt nlohmann_json::nlohmann_json
  CURL::libcurl OpenSSL::SSL OpenSSL::Crypto
  PkgConfig::PCRE2 PkgConfig::ICU
  PkgConfig::CAIRO PkgConfig::SECRET PkgConfig::EVDEV PkgConfig::SYSTEMD
  PkgConfig::PORTAUDIO PkgConfig::ALSA PkgConfig::FFMPEG
  pugixml::pugixml)
add_library(murvex::deps_platform ALIAS murvex_deps_platform)

add_library(murvex_deps_data INTERFACE)
target_link_libraries(murvex_deps_data INTERFACE SQLiteCpp PkgConfig::SQLITE3)
add_library(murvex::deps_data ALIAS murvex_deps_data)

add_library(murvex_deps_audio INTERFACE)
target_link_libraries(murvex_deps_audio INTERFACE PkgConfig::FFTW3F)
add_library(murvex::deps_audio ALIAS murvex_deps_audio)
