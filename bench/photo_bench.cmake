# The photo upload benchmark (run by hand; see docs/performance.md).
add_executable(photo_bench ${CMAKE_CURRENT_LIST_DIR}/photo_bench.cpp)
target_link_libraries(photo_bench PRIVATE zk_gateway zk_imagepipe)
