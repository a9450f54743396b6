// The WebSocket frame reader on arbitrary bytes, as the server side (masked
// frames expected) and as the client side (unmasked), over an in-memory
// connection that hands the bytes out in small pieces. Every message is
// echoed. Reading ends with the peer's close or a WebSocketError, never with
// any other exception; a text message is valid UTF-8 and no message is
// longer than the read limit.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz.h"
#include "json/utf8.h"
#include "net/http.h"
#include "net/websocket.h"

namespace {

class MemoryConn : public net::Conn {
 public:
  MemoryConn(std::string_view in, size_t piece) : in_(in), piece_(piece) {}
  size_t read(char* buf, size_t n) override {
    if (closed_) throw std::runtime_error("use of closed connection");
    size_t k = std::min({n, piece_, in_.size()});
    std::memcpy(buf, in_.data(), k);
    in_.remove_prefix(k);
    return k;
  }
  void write(std::string_view data) override {
    if (closed_) throw std::runtime_error("use of closed connection");
    written_ += data.size();
  }
  void close() override { closed_ = true; }

 private:
  std::string_view in_;
  size_t piece_;
  bool closed_ = false;
  size_t written_ = 0;
};

constexpr size_t kLimit = 1024;

void run(std::string_view in, bool client, size_t piece) {
  net::WebSocket ws(std::make_unique<MemoryConn>(in, piece), client, kLimit);
  size_t pongs = 0;
  ws.onPong = [&](std::string_view p) {
    FUZZ_CHECK(p.size() <= 125, "a control payload is at most 125 bytes");
    ++pongs;
  };
  try {
    for (int i = 0; i < 10000; ++i) {
      auto m = ws.readMessage();
      if (!m) {
        FUZZ_CHECK(!ws.readMessage(), "after the close there are no more messages");
        return;
      }
      FUZZ_CHECK(m->data.size() <= kLimit, "a message is within the read limit");
      if (!m->binary) FUZZ_CHECK(json::detail::firstInvalidUtf8(m->data) == std::string::npos, "a text message is UTF-8");
      if (m->binary) ws.writeBinary(m->data); else ws.writeText(m->data);
    }
  } catch (const net::WebSocketError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  size_t piece = size ? size_t(data[0] % 8) + 1 : 1;
  run(in, false, piece);
  run(in, true, 4096);
  return 0;
}
