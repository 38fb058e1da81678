# Builds that look for faults: AddressSanitizer with UndefinedBehaviorSanitizer,
# ThreadSanitizer, and the libFuzzer targets under fuzz/ (which run under ASan
# and UBSan too). One at a time; each in a build folder of its own.
option(NETFEAT_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(NETFEAT_TSAN "Build everything with ThreadSanitizer" OFF)
option(NETFEAT_FUZZ "Build the libFuzzer targets of fuzz/ (clang only), everything under ASan and UBSan" OFF)

set(netfeat_fault_builds 0)
foreach(mode NETFEAT_SANITIZE NETFEAT_TSAN NETFEAT_FUZZ)
  if(${mode})
    math(EXPR netfeat_fault_builds "${netfeat_fault_builds} + 1")
  endif()
endforeach()
if(netfeat_fault_builds GREATER 1)
  message(FATAL_ERROR "NETFEAT_SANITIZE, NETFEAT_TSAN and NETFEAT_FUZZ exclude each other")
endif()

if(NETFEAT_SANITIZE OR NETFEAT_FUZZ)
  # Any finding stops the program, so a test or a fuzz run fails on it.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(NETFEAT_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(NETFEAT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "NETFEAT_FUZZ needs clang: configure with "
                        "-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/fuzz ${CMAKE_CURRENT_BINARY_DIR}/fuzz)
endif()
