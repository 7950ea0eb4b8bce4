# Build-wide settings: compiler cache, sanitizers and the floating-point rules the engine relies on.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# The engine's numbers are fixed to the operation: no contraction into fused multiply-adds,
# no fast-math reassociation, on every platform.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    add_compile_options(-ffp-contract=off)
endif()

set(BRISQUEL_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread")
if(BRISQUEL_SANITIZE)
    # Line tables only (-g1): the reports' stack traces need no more, and full debug information
    # more than doubles what an instrumented build of the framework costs.
    add_compile_options(-fsanitize=${BRISQUEL_SANITIZE} -fno-omit-frame-pointer -g1)
    add_link_options(-fsanitize=${BRISQUEL_SANITIZE})
endif()
