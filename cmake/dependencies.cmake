# Every third-party library is found here once; targets link the qm::… names.
# A library that is not found stops the configure naming the Debian 12 package that
# brings it (scripts/install-deps.sh installs them all).

# Stops the configure: WHAT was not found; PACKAGES install it.
function(qm_missing what packages)
  message(FATAL_ERROR "${what} not found: install the Debian 12 package(s) ${packages} "
                      "(./scripts/install-deps.sh installs everything the build needs)")
endfunction()

# find_package(NAME) naming the packages when it fails.
macro(qm_find name packages)
  find_package(${name} QUIET)
  if(NOT ${name}_FOUND)
    qm_missing("${name} (CMake package)" "${packages}")
  endif()
endmacro()

# pkg_check_modules(PREFIX IMPORTED_TARGET …) from module=package pairs; each missing
# module is named with its package.
macro(qm_modules prefix)
  set(_qm_modules)
  set(_qm_missing)
  set(_qm_packages)
  foreach(_qm_pair ${ARGN})
    string(REPLACE "=" ";" _qm_parts "${_qm_pair}")
    list(GET _qm_parts 0 _qm_module)
    list(GET _qm_parts 1 _qm_package)
    list(APPEND _qm_modules ${_qm_module})
    pkg_check_modules(_qm_probe QUIET ${_qm_module})
    if(NOT _qm_probe_FOUND)
      list(APPEND _qm_missing "${_qm_module}")
      list(APPEND _qm_packages "${_qm_package}")
    endif()
  endforeach()
  if(_qm_missing)
    list(JOIN _qm_missing ", " _qm_missing)
    list(REMOVE_DUPLICATES _qm_packages)
    list(JOIN _qm_packages " " _qm_packages)
    qm_missing("pkg-config module(s) ${_qm_missing}" "${_qm_packages}")
  endif()
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${_qm_modules})
endmacro()

find_package(PkgConfig QUIET)
if(NOT PKG_CONFIG_FOUND)
  qm_missing("pkg-config" "pkg-config")
endif()
find_package(Threads REQUIRED)
qm_find(fmt libfmt-dev)
qm_find(simdjson libsimdjson-dev)
qm_find(CLI11 libcli11-dev)
qm_find(OpenSSL libssl-dev)
qm_find(ZLIB zlib1g-dev)
qm_find(SQLite3 libsqlite3-dev)
qm_find(CURL libcurl4-openssl-dev)
# Debian's FLTK ships no version file. CMake's FLTK module also wants the OpenGL
# headers, which libfltk1.3-dev only recommends; without them it calls FLTK missing.
qm_find(FLTK "libfltk1.3-dev libgl-dev")

qm_modules(X11 x11=libx11-dev x11-xcb=libx11-xcb-dev xi=libxi-dev xtst=libxtst-dev
           xres=libxres-dev xext=libxext-dev)
qm_modules(XKB xkbcommon=libxkbcommon-dev xkbcommon-x11=libxkbcommon-x11-dev)
qm_modules(LNK liblnk=liblnk-dev libbfio=libbfio-dev)
qm_modules(NOTIFY libnotify=libnotify-dev)
qm_modules(GIF libgif=libgif-dev)
qm_modules(PNG libpng=libpng-dev)
qm_modules(XCB xcb=libxcb1-dev xcb-res=libxcb-res0-dev)
qm_modules(FONTS freetype2=libfreetype-dev fontconfig=libfontconfig-dev)

add_library(qm_fltk INTERFACE)
target_include_directories(qm_fltk SYSTEM INTERFACE ${FLTK_INCLUDE_DIR})
target_link_libraries(qm_fltk INTERFACE fltk fltk_images)
add_library(qm::fltk ALIAS qm_fltk)

add_library(qm::x11 ALIAS PkgConfig::X11)
add_library(qm::xkb ALIAS PkgConfig::XKB)
add_library(qm::lnk ALIAS PkgConfig::LNK)
add_library(qm::notify ALIAS PkgConfig::NOTIFY)
add_library(qm::gif ALIAS PkgConfig::GIF)
add_library(qm::png ALIAS PkgConfig::PNG)
add_library(qm::xcb ALIAS PkgConfig::XCB)
add_library(qm::fonts ALIAS PkgConfig::FONTS)

if(QM_BUILD_TESTS)
  qm_find(GTest "libgtest-dev libgmock-dev")
  # The window tests read FLTK's Xft fonts; the desktop tests ask dunst over D-Bus.
  qm_modules(TEST_XFT xft=libxft-dev)
  qm_modules(TEST_GIO gio-2.0=libglib2.0-dev)
  add_library(qm::test_xft ALIAS PkgConfig::TEST_XFT)
  add_library(qm::test_gio ALIAS PkgConfig::TEST_GIO)
endif()
if(QM_BUILD_BENCH)
  qm_find(benchmark libbenchmark-dev)
endif()
