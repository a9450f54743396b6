# The store generator of the product-read benchmark (bench/products.sh).
add_executable(products_gen ${CMAKE_CURRENT_LIST_DIR}/products_gen.cpp)
target_link_libraries(products_gen PRIVATE zk_catalog zk_sqlitedb fmt::fmt)
