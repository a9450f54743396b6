# The store generator of the product-read benchmark (bench/products.sh).
add_executable(products_gen ${CMAKE_CURRENT_LIST_DIR}/products_gen.cpp)
target_link_libraries(products_gen PRIVATE zk_catalog zk_sqlitedb fmt::fmt)
# The page query's plan and time per search text, in-process.
add_executable(products_plan ${CMAKE_CURRENT_LIST_DIR}/products_plan.cpp)
target_link_libraries(products_plan PRIVATE zk_catalog zk_sqlitedb)
