# The store database layer against the bare SQLite C API (see docs/performance.md).
find_package(benchmark REQUIRED)
add_executable(sqlite_bench ${CMAKE_CURRENT_LIST_DIR}/sqlite_bench.cpp)
target_link_libraries(sqlite_bench PRIVATE zk_sqlitedb benchmark::benchmark)
