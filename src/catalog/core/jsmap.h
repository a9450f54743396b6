#pragma once
// jsMap: a map from text keys to values that remembers the order of first
// insertion and gives its keys in ECMAScript object order (array-index keys
// ascending, then the other keys in insertion order), so answers built from
// it list their members as the legacy server's objects did.
//
//   jsMap<double> sums;
//   sums.add("b") += 1;  sums.add("10") += 2;  sums.add("a") += 3;
//   for (const auto& k : sums.ordered()) out.push_back(k);  // 10, b, a
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/json.h"

namespace catalog {

template <class T>
class jsMap {
 public:
  // The value of the key, inserted (value-initialised, listed last) when new.
  T& add(const std::string& key) {
    auto it = m_.find(key);
    if (it != m_.end()) return it->second;
    keys_.push_back(key);
    return m_.emplace(key, T{}).first->second;
  }
  // Sets the value; a present key keeps its place.
  void set(const std::string& key, T value) { add(key) = std::move(value); }

  T* find(const std::string& key) {
    auto it = m_.find(key);
    return it == m_.end() ? nullptr : &it->second;
  }
  const T* find(const std::string& key) const {
    auto it = m_.find(key);
    return it == m_.end() ? nullptr : &it->second;
  }
  bool contains(const std::string& key) const { return m_.count(key) > 0; }
  size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  // Keys in the order of their first insertion.
  const std::vector<std::string>& keys() const { return keys_; }

  // Keys in ECMAScript order: array-index keys (canonical decimal texts of
  // 0 to 4294967294) ascending, then the others in insertion order. A fresh
  // list on every call.
  std::vector<std::string> ordered() const {
    std::vector<std::pair<uint32_t, const std::string*>> idx;
    std::vector<std::string> out;
    out.reserve(keys_.size());
    std::vector<const std::string*> rest;
    for (const auto& k : keys_) {
      uint32_t n = 0;
      if (json::isIndexKey(k, &n))
        idx.emplace_back(n, &k);
      else
        rest.push_back(&k);
    }
    std::stable_sort(idx.begin(), idx.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [n, k] : idx) out.push_back(*k);
    for (const auto* k : rest) out.push_back(*k);
    return out;
  }

 private:
  std::vector<std::string> keys_;
  std::unordered_map<std::string, T> m_;
};

}  // namespace catalog
