# Writes OUT, a C++ source that holds the schema text IN (an empty text when
# IN is not given or missing) as a raw string literal.
set(text "")
if(IN AND EXISTS "${IN}")
  file(READ "${IN}" text)
endif()
string(FIND "${text}" ")zkschema\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "schema text holds the literal's end marker")
endif()
file(WRITE "${OUT}.tmp"
  "// Generated from src/sqlitedb/schema.sql; do not edit.\n"
  "extern \"C\" const char zk_sqlitedb_schema_text[] = R\"zkschema(${text})zkschema\";\n"
  "extern \"C\" const unsigned long zk_sqlitedb_schema_size = sizeof(zk_sqlitedb_schema_text) - 1;\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
