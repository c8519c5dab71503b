# The QMP client: protocol corners against a scripted peer, and a real QEMU.
kiln_test(qemu_qmp_test LIBS kiln_qemu SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/qmp_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/qmp_fake.cpp)
kiln_test(qemu_qmp_integration_test LIBS kiln_qemu SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/qmp_integration_test.cpp
  LABELS integration)
