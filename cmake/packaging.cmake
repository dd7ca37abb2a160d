# Build settings of the update service, installation into the standard places, and the
# two packages: a Debian package and a self-contained bundle (a compressed tar of the
# install tree). The program and its window module live together in lib/zentrova (the
# module is loaded only from the program's own folder); bin/zentrova links to it.

set(ZV_UPDATE_ENDPOINT "https://updates.zentrova.app/latest.json" CACHE STRING "Address of the update manifest")
set(ZV_UPDATE_PUBLIC_KEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNUZGQzYwNDY1NzdFNTNFRQpSV1R1VTM1WFJtRDhYeHpDVm9rK3ZMbWV5cVVOakhDMlRuV0ZyVkR6SFBkV3A4N2JXaXJtTDZzTQo="
    CACHE STRING "minisign public key of update bundles (the key file, Base64-encoded)")
option(ZV_PACKAGE_MANAGED "Build for a distribution package: the package manager brings updates" OFF)
set(ZV_RELEASE_DATE "2026-12-15" CACHE STRING "Release date in the AppStream metadata")

if(ZV_PACKAGE_MANAGED)
  set(ZV_PACKAGE_MANAGED_BOOL true)
else()
  set(ZV_PACKAGE_MANAGED_BOOL false)
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.cpp.in ${ZV_GENERATED}/build_settings.cpp @ONLY)
target_sources(zv_app PRIVATE ${ZV_GENERATED}/build_settings.cpp)

set(ZV_PROGRAM_DIR lib/zentrova)
install(TARGETS zentrova RUNTIME DESTINATION ${ZV_PROGRAM_DIR})
install(TARGETS zentrova_desktop LIBRARY DESTINATION ${ZV_PROGRAM_DIR})
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
file(CREATE_LINK ../${ZV_PROGRAM_DIR}/zentrova ${CMAKE_BINARY_DIR}/packaging/zentrova SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/zentrova DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/com.zentrova.app.desktop DESTINATION share/applications)
configure_file(${CMAKE_SOURCE_DIR}/packaging/com.zentrova.app.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/packaging/com.zentrova.app.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/com.zentrova.app.metainfo.xml DESTINATION share/metainfo)
foreach(size 16 24 32 48 64 128 256 512)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/icons/${size}x${size}/com.zentrova.app.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/icons/com.zentrova.app.svg DESTINATION share/icons/hicolor/scalable/apps)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(ZV_ARCH x86_64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(ZV_ARCH aarch64)
else()
  set(ZV_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_PACKAGE_NAME zentrova)
set(CPACK_PACKAGE_VENDOR Zentrova)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop chat client for large language models")
set(CPACK_PACKAGE_CONTACT "Zentrova <support@zentrova.app>")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
# A distribution build makes the Debian package; any other build makes the bundle, which
# carries the program that updates itself.
if(ZV_PACKAGE_MANAGED)
  set(CPACK_GENERATOR DEB)
else()
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_PACKAGE_FILE_NAME zentrova-${PROJECT_VERSION}-linux-${ZV_ARCH})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://zentrova.app")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Desktop chat client for large language models\n Keep conversations with a local Ollama server and hosted models, with\n streamed answers, images, MCP tools and tools over your own chat history.\n Everything is stored on your own computer.")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
include(CPack)
