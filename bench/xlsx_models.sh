#!/usr/bin/env bash
# The product list download and the model list:
#   1. GET /api/products/export of 20 000 products with five custom
#      attributes: the time of each of three downloads and the server's peak
#      resident memory before and after them (target: under 3 s, under
#      200 MB);
#   2. GET /api/product-models?limit=50 over 5 000 models with 40 000
#      variants: latency percentiles under wrk (target: p99 under 30 ms).
#   bench/xlsx_models.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/lib.sh"
bench_build zenk-core products_gen
need_wrk
bench_store 20000
bench_temp
gen="$build/bench/products_gen"

# 1. Five attributes, each product holding a value of every one.
cp "$store" "$data/export.db"
for i in 1 2 3 4 5; do
  "$gen" --exec "$data/export.db" "INSERT INTO product_attributes (id, branch_id, code, label, type, sort_order, updated_at)
    VALUES ('battr$i', '$branch', 'attr$i', 'Поле $i', 'string', $i, '2024-01-01 00:00:00.000')"
done
"$gen" --exec "$data/export.db" "UPDATE products SET attributes = json_object('attr1', 'значение ' || id, 'attr2', 12.5,
  'attr3', 'да', 'attr4', qty, 'attr5', 'длинное значение поля номер пять')"
bench_serve "$build/zenk-core" "$data/export.db" 3991
pid="${pids[0]}"
hwm() { awk '/VmHWM/ {print $2}' "/proc/$pid/status"; }
echo "20 000 products, peak resident before: $(( $(hwm) / 1024 )) MiB"
for i in 1 2 3; do
  curl -s -o "$data/products.xlsx" -w "export $i: %{time_total} s, status %{http_code}, " \
    -H "Authorization: Bearer $token" "http://127.0.0.1:3991/api/products/export"
  echo "$(( $(stat -c %s "$data/products.xlsx") / 1024 )) KiB; peak resident now $(( $(hwm) / 1024 )) MiB"
done

# 2. 5 000 models of eight variants each (the first 40 000 products).
cp "$store" "$data/models.db"
"$gen" --exec "$data/models.db" "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999)
  INSERT INTO product_models (id, branch_id, name, barcode, short_code, axes, updated_at)
  SELECT 'bm' || printf('%020d', i), '$branch', 'Модель ' || printf('%05d', i), '29' || printf('%011d', i),
         'M' || i, '[\"size\"]', '2024-01-01 00:00:00.000' FROM n"
"$gen" --exec "$data/models.db" "UPDATE products SET model_id = 'bm' || printf('%020d', (rowid - 1) % 5000),
  size = CAST(36 + (rowid % 8) AS TEXT) WHERE model_id IS NULL AND rowid <= 40000"
bench_serve "$build/zenk-core" "$data/models.db" 3992
curl -s -o /dev/null -w "first page: %{time_total} s, status %{http_code}\n" -H "Authorization: Bearer $token" \
  "http://127.0.0.1:3992/api/product-models?limit=50"
wrk -t2 -c4 -d15s --latency -H "Authorization: Bearer $token" "http://127.0.0.1:3992/api/product-models?limit=50" |
  sed -n '/Latency Distribution/,/Requests\/sec/p'
