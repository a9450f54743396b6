# Stock counts over a generated store: counting by barcode, working-area
# scans and the confirm next to a sale (bench/inventory.sh).
add_executable(inventory_bench ${CMAKE_CURRENT_LIST_DIR}/inventory_bench.cpp)
target_link_libraries(inventory_bench PRIVATE zk_benchlib zk_gateway zk_catalog zk_sqlitedb fmt::fmt)
