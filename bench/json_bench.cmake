# The JSON reader and writers on a typical answer (Google Benchmark).
find_package(benchmark REQUIRED)
add_executable(json_bench ${CMAKE_CURRENT_LIST_DIR}/json_bench.cpp)
target_link_libraries(json_bench PRIVATE zk_json benchmark::benchmark)
