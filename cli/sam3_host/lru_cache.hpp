#pragma once
// A small keyed store bounded by its number of entries: a store that takes it
// past its capacity drops the entry used least recently (saying which on
// standard error). Use is a running stamp set at every store and every read
// that finds its key. Values are held as they are given: a reader receives the
// very object stored (a shared_ptr here). No lock: one request thread uses it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cli/sam3_host/host_startup.hpp"

namespace twk::sam3_host {

template <class V>
class LRUCache {
 public:
  explicit LRUCache(std::size_t max_size = 5) : _max_size(max_size) {}

  // The value stored under `key` (which counts as a use), or a null value.
  V get(const std::string& key) {
    Entry* entry = find(key);
    if (entry == nullptr) return V{};
    entry->stamp = ++_counter;
    return entry->value;
  }

  // Stores or replaces, then evicts down to the capacity, least recent first.
  void put(const std::string& key, V value) {
    const std::uint64_t stamp = ++_counter;
    if (Entry* entry = find(key)) {
      entry->stamp = stamp;
      entry->value = std::move(value);
    } else {
      _cache.push_back({key, stamp, std::move(value)});
    }
    while (_cache.size() > _max_size) {
      // Keys in the order they entered; stamps never repeat, so the first smallest is the one.
      auto oldest = _cache.begin();
      for (auto it = _cache.begin(); it != _cache.end(); ++it) {
        if (it->stamp < oldest->stamp) oldest = it;
      }
      const std::string evicted = oldest->key;
      _cache.erase(oldest);
      debug("[CACHE] Evicted key=" + evicted + ", size=" + std::to_string(_cache.size()));
    }
  }

  // Drops every entry; stamps go on rising from where they were.
  void invalidate() {
    const std::size_t count = _cache.size();
    _cache.clear();
    debug("[CACHE] Cleared all (" + std::to_string(count) + " entries)");
  }

  std::size_t size() const noexcept { return _cache.size(); }

 private:
  struct Entry {
    std::string key;
    std::uint64_t stamp;
    V value;
  };
  Entry* find(const std::string& key) {
    for (Entry& entry : _cache) {
      if (entry.key == key) return &entry;
    }
    return nullptr;
  }

  std::size_t _max_size;
  std::vector<Entry> _cache;
  std::uint64_t _counter = 0;
};

}  // namespace twk::sam3_host
