# Compiler settings shared by both backends, and the helper that lets the
# same .cu sources build with nvcc (cuda) or with the C++ compiler (host).
#
# Numbers must be bit-identical between the backends: no contraction of a
# product into an addition unless the code asks for fmaf, no fast-math, no
# flush-to-zero, correctly rounded division.

add_library(quillore_flags INTERFACE)
target_compile_options(quillore_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-ffp-contract=off -fno-fast-math -Wall -Wextra>
  $<$<COMPILE_LANGUAGE:CUDA>:--fmad=false --prec-div=true --prec-sqrt=true --ftz=false
                             --default-stream per-thread -Xcompiler=-ffp-contract=off>)

# Host backend: the CPU level the compiled code may assume. x86-64-v3 (AVX2,
# FMA) lets the wave kernels' row loops vectorise and makes each fmaf one
# fused instruction rather than a library call; neither changes a bit of the
# results. Empty: the compiler's default target.
set(QUILLORE_HOST_ARCH "x86-64-v3" CACHE STRING "host backend: value of -march (empty: compiler default)")
if(QUILLORE_BACKEND STREQUAL "host" AND QUILLORE_HOST_ARCH)
  target_compile_options(quillore_flags INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-march=${QUILLORE_HOST_ARCH}>)
endif()

if(QUILLORE_BACKEND STREQUAL "cuda")
  find_package(CUDAToolkit REQUIRED)
  set(CMAKE_CUDA_STANDARD 17)
  set(CMAKE_CUDA_STANDARD_REQUIRED ON)
  set(CMAKE_CUDA_RUNTIME_LIBRARY Static)
  if(NOT DEFINED QUILLORE_CUDA_ARCHITECTURES)
    # Device code only as SASS (no PTX): "-real" architectures. The list
    # follows the toolkit the build finds.
    set(_v ${CMAKE_CUDA_COMPILER_VERSION})
    if(_v VERSION_GREATER_EQUAL 13.0)
      set(_archs 75 80 86 89 90 100 103 120 121)
    elseif(_v VERSION_GREATER_EQUAL 12.9)
      set(_archs 50 52 60 61 70 75 80 86 89 90 100 101 103 120 121)
    else()
      set(_archs 50 52 60 61 70 75 80 86 89 90)
    endif()
    list(TRANSFORM _archs APPEND "-real")
    set(QUILLORE_CUDA_ARCHITECTURES ${_archs})
  endif()
  set(CMAKE_CUDA_ARCHITECTURES ${QUILLORE_CUDA_ARCHITECTURES})
  message(STATUS "CUDA ${CMAKE_CUDA_COMPILER_VERSION}: architectures ${CMAKE_CUDA_ARCHITECTURES}")
  # Host-compiled sources use the per-thread default stream too, as nvcc's
  # --default-stream per-thread makes the .cu sources do.
  target_compile_definitions(quillore_flags INTERFACE CUDA_API_PER_THREAD_DEFAULT_STREAM=1)
  add_library(quillore_gpu_runtime INTERFACE)
  target_link_libraries(quillore_gpu_runtime INTERFACE CUDA::cudart_static)
else()
  # quillore_gpu_runtime is the stand-in itself (src/hostgpu).
endif()

# quillore_gpu_sources(<file>...): sources that hold kernels or launch them.
# nvcc compiles them in the cuda backend; the host backend compiles them as C++.
function(quillore_gpu_sources)
  if(QUILLORE_BACKEND STREQUAL "host")
    set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}
                                PROPERTIES LANGUAGE CXX)
  endif()
endfunction()

# Assertions stay active in every build type: the output step asserts its
# offsets and the CUDA check ends the run through a failed assertion.
foreach(lang C CXX CUDA)
  foreach(type RELEASE RELWITHDEBINFO MINSIZEREL)
    if(DEFINED CMAKE_${lang}_FLAGS_${type})
      string(REPLACE "-DNDEBUG" "" _flags "${CMAKE_${lang}_FLAGS_${type}}")
      set(CMAKE_${lang}_FLAGS_${type} "${_flags}")
    endif()
  endforeach()
endforeach()

# quillore_add_solver(<kernel library> <kernel source> <program>): one solver
# folder: its kernels as a library (the kernel tests link it) and its program.
function(quillore_add_solver kernels kernel_source program)
  quillore_gpu_sources(${kernel_source} ${program}.cu)
  add_library(${kernels} STATIC ${kernel_source})
  target_include_directories(${kernels} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${kernels} PUBLIC shared_kernels PRIVATE quillore_flags)
  add_executable(${program} ${program}.cu)
  target_link_libraries(${program} PRIVATE ${kernels} multi_gpu_driver quillore_flags)
endfunction()
