# The spreadsheet reader and writer benchmark (run by hand; see docs/performance.md).
add_executable(xlsx_bench ${CMAKE_CURRENT_LIST_DIR}/xlsx_bench.cpp)
target_link_libraries(xlsx_bench PRIVATE zk_xlsx)
