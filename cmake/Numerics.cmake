# Flags every target that computes results must share: results are compared
# bit for bit across builds and platforms.
#   -ffp-contract=off   no fused multiply-add: each product is rounded
#   -msse2 -mfpmath=sse on 32-bit x86, double arithmetic in SSE2 registers
#                       rather than the x87's 80-bit ones
add_library(quibrel_numerics INTERFACE)
target_compile_options(quibrel_numerics INTERFACE
  $<$<COMPILE_LANG_AND_ID:CXX,GNU,Clang>:-ffp-contract=off -fno-fast-math -fno-math-errno -Wall -Wextra -Wpedantic>
  $<$<COMPILE_LANG_AND_ID:C,GNU,Clang>:-ffp-contract=off -fno-fast-math -fno-math-errno -Wall -Wextra -Wpedantic>)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i[3-6]86|x86)$" OR (CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "86"))
  target_compile_options(quibrel_numerics INTERFACE -msse2 -mfpmath=sse)
endif()
