# The native ML libraries live in a cache prefix built by scripts/native-deps.
if(NOT NATIVE_PREFIX)
  execute_process(COMMAND "${CMAKE_SOURCE_DIR}/scripts/native-deps" --print-prefix
                  OUTPUT_VARIABLE NATIVE_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
if(NOT EXISTS "${NATIVE_PREFIX}/.complete")
  message(FATAL_ERROR "Native libraries not found in ${NATIVE_PREFIX}: run scripts/setup first.")
endif()
set(NATIVE_PREFIX "${NATIVE_PREFIX}" CACHE PATH "Prefix of the native ML libraries" FORCE)
list(APPEND CMAKE_PREFIX_PATH "${NATIVE_PREFIX}")

# One ggml for both: whisper was built against llama.cpp's installed ggml.
find_package(llama CONFIG REQUIRED)
find_package(whisper CONFIG REQUIRED)

add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${NATIVE_PREFIX}/lib/libonnxruntime.so"
  IMPORTED_SONAME "libonnxruntime.so"
  INTERFACE_INCLUDE_DIRECTORIES "${NATIVE_PREFIX}/include/onnxruntime")

add_library(sherpa_onnx_c SHARED IMPORTED GLOBAL)
set_target_properties(sherpa_onnx_c PROPERTIES
  IMPORTED_LOCATION "${NATIVE_PREFIX}/lib/libsherpa-onnx-c-api.so"
  IMPORTED_SONAME "libsherpa-onnx-c-api.so"
  INTERFACE_LINK_LIBRARIES onnxruntime)

# Executables find the two shared libraries in the prefix.
set(CMAKE_BUILD_RPATH "${NATIVE_PREFIX}/lib")
set(CMAKE_INSTALL_RPATH "${NATIVE_PREFIX}/lib")
set(NATIVE_SHARE_DIR "${NATIVE_PREFIX}/share")
