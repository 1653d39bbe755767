# Cross build of the EFI application: clang++ for the x86-64 Windows ABI,
# linked by lld-link into a PE32+ image with the EFI application subsystem.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_CXX_COMPILER_WORKS TRUE)
set(VESK_EFI TRUE)
