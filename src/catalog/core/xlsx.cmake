# The spreadsheet reader, writer and style registry of the catalog service.
# Its own small library so that imports and exports link it without the rest
# of the catalog package.
add_library(zk_xlsx STATIC
  ${CMAKE_CURRENT_LIST_DIR}/xlsxread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xlsxwrite.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xlsxstyles.cpp)
target_include_directories(zk_xlsx PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(zk_xlsx PRIVATE zk_json PkgConfig::LIBZIP EXPAT::EXPAT ZLIB::ZLIB)
