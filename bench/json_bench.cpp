// Throughput of the JSON reader and writers on a typical answer: a list of
// product rows (sorted maps of about twenty members).
#include <benchmark/benchmark.h>

#include "json/json.h"

namespace {

json::Value productRows(int n) {
  json::Array rows;
  rows.reserve(n);
  for (int i = 0; i < n; ++i) {
    json::Map row;
    row["id"] = "c" + std::to_string(1000000 + i) + "abcdefghijklmnop";
    row["name"] = "Товар номер " + std::to_string(i) + " <акция>";
    row["barcode"] = std::to_string(4870000000000LL + i);
    row["price"] = 1234.5 + i;
    row["costPrice"] = 1000.25;
    row["quantity"] = i % 7 == 0 ? 0.0 : 12.0 + i * 0.001;
    row["unit"] = "шт";
    row["categoryId"] = nullptr;
    row["isActive"] = true;
    row["vat"] = 12;
    row["createdAt"] = "2024-05-01T10:20:30.123Z";
    row["updatedAt"] = "2024-05-02T11:22:33.456Z";
    row["branchId"] = "branch-1";
    row["sku"] = "SKU-" + std::to_string(i);
    row["description"] = "Описание товара\nс переносом строки и \"кавычками\"";
    row["minStock"] = 5;
    row["tags"] = json::Array{"хлеб", "свежий"};
    rows.push_back(std::move(row));
  }
  return json::Map{{"success", true}, {"message", "OK"}, {"data", std::move(rows)}};
}

void BM_Marshal(benchmark::State& state) {
  const json::Value v = productRows(static_cast<int>(state.range(0)));
  // One buffer for all rounds: the writer's cost, not the allocator's.
  std::string s;
  std::size_t bytes = 0;
  for (auto _ : state) {
    s.clear();
    json::marshalTo(s, v);
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Marshal)->Arg(1000);

void BM_Stringify(benchmark::State& state) {
  const json::Value v = productRows(static_cast<int>(state.range(0)));
  std::string s;
  std::size_t bytes = 0;
  for (auto _ : state) {
    s.clear();
    json::stringifyTo(s, v);
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Stringify)->Arg(1000);

void BM_Parse(benchmark::State& state, json::Objects objects) {
  const std::string text = json::marshal(productRows(static_cast<int>(state.range(0))));
  json::ParseOptions opt;
  opt.objects = objects;
  for (auto _ : state) {
    json::Value v = json::parse(text, opt);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_Parse, map, json::Objects::Map)->Arg(1000);
BENCHMARK_CAPTURE(BM_Parse, ordered, json::Objects::Ordered)->Arg(1000);

void BM_SmallAnswer(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = json::marshalLine(json::Map{{"success", true}, {"message", "OK"}, {"data", 42}});
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SmallAnswer);

}  // namespace

BENCHMARK_MAIN();
