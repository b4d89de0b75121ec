# The exported kernels under an allocator that fails: a program of its own, because it replaces
# malloc and realloc for the whole process. Its .cc and .c suffixes keep it out of test_sort; the
# C file checks that the public header serves a plug-in written in C.
add_executable(sort_kernels_failing_alloc
  ${CMAKE_CURRENT_LIST_DIR}/SortKernelsFailingAllocTest.cc
  ${CMAKE_CURRENT_LIST_DIR}/SortKernelsFromC.c)
target_link_libraries(sort_kernels_failing_alloc PRIVATE tarvelin GTest::gtest)
# The replaced malloc must be the one the library's calls reach.
set_target_properties(sort_kernels_failing_alloc PROPERTIES ENABLE_EXPORTS ON)
add_test(NAME SortKernelsFailingAllocator COMMAND sort_kernels_failing_alloc)
set_tests_properties(SortKernelsFailingAllocator PROPERTIES TIMEOUT 120)
add_dependencies(test_sort sort_kernels_failing_alloc)
