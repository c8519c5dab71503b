find_package(LibArchive REQUIRED)
kiln_test(qemu_assets_test LIBS kiln_qemu LibArchive::LibArchive SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/assets_test.cpp)
# The image the build embedded, to compare the unpacked firmware with.
target_compile_definitions(qemu_assets_test PRIVATE KILN_FIRMWARE_IMAGE="${KILN_FIRMWARE_IMAGE}")
