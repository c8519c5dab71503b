# Locating the QEMU programs, installing a carried QEMU archive, and the UEFI
# firmware image carried inside the executable (embed(): cmake/embed.cmake).
find_package(LibArchive REQUIRED)

set(KILN_FIRMWARE_IMAGE /usr/share/AAVMF/AAVMF_CODE.fd CACHE FILEPATH
  "UEFI code image for the arm64 virt machine (64 MiB; taken as it is when it ends in .bz2)")
set(KILN_QEMU_ARCHIVE "" CACHE FILEPATH
  "gzip tar of a QEMU build to carry in the executable (empty: carry none)")

if(NOT EXISTS "${KILN_FIRMWARE_IMAGE}")
  message(FATAL_ERROR "UEFI firmware image ${KILN_FIRMWARE_IMAGE} not found "
    "(Debian: install qemu-efi-aarch64, or set KILN_FIRMWARE_IMAGE)")
endif()

set(KILN_FIRMWARE_PAYLOAD ${CMAKE_CURRENT_BINARY_DIR}/assets/kiln-aarch64-code.fd.bz2)
if(KILN_FIRMWARE_IMAGE MATCHES "\\.bz2$")
  add_custom_command(OUTPUT ${KILN_FIRMWARE_PAYLOAD}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/assets
    COMMAND ${CMAKE_COMMAND} -E copy ${KILN_FIRMWARE_IMAGE} ${KILN_FIRMWARE_PAYLOAD}
    DEPENDS ${KILN_FIRMWARE_IMAGE}
    COMMENT "Copying the compressed UEFI firmware image"
    VERBATIM)
else()
  find_program(KILN_BZIP2 bzip2 REQUIRED)
  add_custom_command(OUTPUT ${KILN_FIRMWARE_PAYLOAD}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/assets
    COMMAND ${KILN_BZIP2} -9 -c ${KILN_FIRMWARE_IMAGE} > ${KILN_FIRMWARE_PAYLOAD}.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${KILN_FIRMWARE_PAYLOAD}.tmp ${KILN_FIRMWARE_PAYLOAD}
    DEPENDS ${KILN_FIRMWARE_IMAGE}
    COMMENT "Compressing the UEFI firmware image"
    VERBATIM)
endif()

embed(kiln_qemu NAMESPACE kiln::qemu NAME embeddedFirmware FILES ${KILN_FIRMWARE_PAYLOAD})
if(KILN_QEMU_ARCHIVE AND NOT EXISTS "${KILN_QEMU_ARCHIVE}")
  message(FATAL_ERROR "QEMU archive ${KILN_QEMU_ARCHIVE} not found")
endif()
# No archive: no entry, and the program carries none.
embed(kiln_qemu NAMESPACE kiln::qemu NAME embeddedQemuArchive FILES ${KILN_QEMU_ARCHIVE})

target_sources(kiln_qemu PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/assets.cpp)
# libarchive is loaded on first use (platform/dynload.h); only its headers
# are needed here.
target_include_directories(kiln_qemu PRIVATE ${LibArchive_INCLUDE_DIRS})
