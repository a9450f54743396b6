#pragma once
// Test-side ZIP helpers: archives built byte by byte (so that broken ones can
// be made on purpose) and a plain reader of what the writer produced.
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zipkit {

struct Entry {
  std::string name;
  std::string data;
  bool deflate = true;
  bool badCrc = false;        // store a wrong checksum
  int64_t claimedSize = -1;   // store this uncompressed size instead of the real one
};

inline void put16(std::string& b, uint16_t v) {
  b += char(v & 0xFF);
  b += char(v >> 8);
}
inline void put32(std::string& b, uint32_t v) {
  put16(b, uint16_t(v & 0xFFFF));
  put16(b, uint16_t(v >> 16));
}
inline uint16_t get16(const std::string& b, size_t at) {
  return uint16_t(uint8_t(b.at(at)) | (uint8_t(b.at(at + 1)) << 8));
}
inline uint32_t get32(const std::string& b, size_t at) {
  return uint32_t(get16(b, at)) | (uint32_t(get16(b, at + 2)) << 16);
}

// Raw deflate of data produced by a generator (called until it returns false),
// without holding the uncompressed bytes.
inline std::string deflateStream(const std::function<bool(std::string&)>& next, uint32_t& crc,
                                 uint64_t& size, int level = 9) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out, chunk;
  char buf[1 << 16];
  crc = 0;
  size = 0;
  bool more = true;
  while (more) {
    chunk.clear();
    more = next(chunk);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), uInt(chunk.size()));
    size += chunk.size();
    z.next_in = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_in = uInt(chunk.size());
    int flush = more ? Z_NO_FLUSH : Z_FINISH;
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  deflateEnd(&z);
  return out;
}

struct Packed {
  std::string name;
  std::string data;  // as stored
  uint16_t method;
  uint32_t crc;
  uint64_t size;
};

inline Packed pack(const Entry& e) {
  Packed p{e.name, {}, uint16_t(e.deflate ? 8 : 0), 0, e.data.size()};
  if (e.deflate) {
    bool given = false;
    p.data = deflateStream(
        [&](std::string& c) {
          if (!given) c = e.data;
          given = true;
          return false;
        },
        p.crc, p.size);
  } else {
    p.data = e.data;
    p.crc = crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), uInt(e.data.size()));
  }
  if (e.badCrc) p.crc ^= 0x5A5A5A5A;
  if (e.claimedSize >= 0) p.size = uint64_t(e.claimedSize);
  return p;
}

inline std::string archive(const std::vector<Packed>& entries) {
  std::string b, cd;
  for (const auto& e : entries) {
    uint32_t off = uint32_t(b.size());
    for (int central = 0; central < 2; ++central) {
      std::string& o = central ? cd : b;
      put32(o, central ? 0x02014b50 : 0x04034b50);
      if (central) put16(o, 20);
      put16(o, 20);
      put16(o, 0);
      put16(o, e.method);
      put16(o, 0);
      put16(o, 0x21);
      put32(o, e.crc);
      put32(o, uint32_t(e.data.size()));
      put32(o, uint32_t(e.size));
      put16(o, uint16_t(e.name.size()));
      put16(o, 0);
      if (central) {
        put16(o, 0);
        put16(o, 0);
        put16(o, 0);
        put32(o, 0);
        put32(o, off);
      }
      o += e.name;
      if (!central) o += e.data;
    }
  }
  uint32_t cdOff = uint32_t(b.size());
  b += cd;
  put32(b, 0x06054b50);
  put16(b, 0);
  put16(b, 0);
  put16(b, uint16_t(entries.size()));
  put16(b, uint16_t(entries.size()));
  put32(b, uint32_t(cd.size()));
  put32(b, cdOff);
  put16(b, 0);
  return b;
}

inline std::string make(const std::vector<Entry>& entries) {
  std::vector<Packed> p;
  for (const auto& e : entries) p.push_back(pack(e));
  return archive(p);
}

// One entry of an archive as its central directory lists it.
struct Listed {
  std::string name;
  uint16_t method, time, date, localTime, localDate;
  uint32_t crc, packedSize, size, offset;
};

inline std::vector<Listed> list(const std::string& b) {
  size_t eocd = b.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos) throw std::runtime_error("no end of central directory");
  uint16_t n = get16(b, eocd + 10);
  size_t at = get32(b, eocd + 16);
  std::vector<Listed> out;
  for (uint16_t i = 0; i < n; ++i) {
    if (get32(b, at) != 0x02014b50) throw std::runtime_error("bad central header");
    Listed l;
    l.method = get16(b, at + 10);
    l.time = get16(b, at + 12);
    l.date = get16(b, at + 14);
    l.crc = get32(b, at + 16);
    l.packedSize = get32(b, at + 20);
    l.size = get32(b, at + 24);
    uint16_t nl = get16(b, at + 28), xl = get16(b, at + 30), cl = get16(b, at + 32);
    l.offset = get32(b, at + 42);
    l.name = b.substr(at + 46, nl);
    if (get32(b, l.offset) != 0x04034b50) throw std::runtime_error("bad local header");
    l.localTime = get16(b, l.offset + 10);
    l.localDate = get16(b, l.offset + 12);
    out.push_back(l);
    at += 46 + nl + xl + cl;
  }
  return out;
}

// The unpacked bytes of one entry (checksum verified).
inline std::string read(const std::string& b, const std::string& name) {
  for (const auto& l : list(b)) {
    if (l.name != name) continue;
    size_t data = l.offset + 30 + get16(b, l.offset + 26) + get16(b, l.offset + 28);
    std::string packed = b.substr(data, l.packedSize);
    std::string out;
    if (l.method == 0) {
      out = packed;
    } else {
      out.resize(l.size);
      z_stream z{};
      inflateInit2(&z, -15);
      z.next_in = reinterpret_cast<Bytef*>(packed.data());
      z.avail_in = uInt(packed.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = uInt(out.size());
      int rc = inflate(&z, Z_FINISH);
      inflateEnd(&z);
      if (rc != Z_STREAM_END) throw std::runtime_error("inflate " + name);
    }
    if (crc32(0, reinterpret_cast<const Bytef*>(out.data()), uInt(out.size())) != l.crc)
      throw std::runtime_error("crc " + name);
    return out;
  }
  throw std::runtime_error("no entry " + name);
}

}  // namespace zipkit
