# What qemu-img info tells about a disk image (format, internal snapshots).
target_sources(kiln_qemu PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/image_info.cpp)
