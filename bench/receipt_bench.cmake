# The sale and the network printer sink of the receipt print benchmark
# (bench/receipt.sh).
add_executable(receipt_gen ${CMAKE_CURRENT_LIST_DIR}/receipt_gen.cpp)
target_link_libraries(receipt_gen PRIVATE zk_sqlitedb zk_platform fmt::fmt Threads::Threads)
