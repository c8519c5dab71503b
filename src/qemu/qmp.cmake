# The QMP control channel.
target_sources(kiln_qemu PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/qmp.cpp)
target_link_libraries(kiln_qemu PUBLIC nlohmann_json::nlohmann_json)
