# qemu-img info's document, decoded; and read from a real image.
kiln_test(qemu_image_info_test LIBS kiln_qemu SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/image_info_test.cpp)
