# QEMU launch arguments: golden argument lists and the rules behind them.
kiln_test(qemu_launch_test LIBS kiln_qemu SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/launch_test.cpp)
# Real qemu-system-aarch64 (software emulation, -S) with generated arguments.
kiln_test(qemu_launch_integration_test LIBS kiln_qemu
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/launch_integration_test.cpp LABELS integration)
