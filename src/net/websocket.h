#pragma once
// WebSocket (RFC 6455) for both sides: the server upgrade of a request and a
// client dial. Messages are whole (fragments are joined), pings are answered
// inside readMessage, text is checked to be UTF-8. One thread may read while
// others write: writes are serialised.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/http.h"
#include "platform/context.h"

namespace net {

class WebSocketError : public std::runtime_error {
 public:
  explicit WebSocketError(const std::string& text, int status = 0) : std::runtime_error(text), status_(status) {}
  // For a refused client handshake: the HTTP status the server answered.
  int status() const { return status_; }

 private:
  int status_;
};

struct WsMessage {
  bool binary = false;
  std::string data;
};

// Close codes.
enum WsClose : int {
  wsNormal = 1000,
  wsGoingAway = 1001,
  wsProtocolError = 1002,
  wsUnsupported = 1003,
  wsNoStatus = 1005,
  wsAbnormal = 1006,
  wsInvalidData = 1007,
  wsPolicy = 1008,
  wsTooBig = 1009,
  wsInternal = 1011,
};

class WebSocket {
 public:
  WebSocket(std::unique_ptr<Conn> conn, bool client, size_t readLimit, std::string subprotocol = "");
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next text or binary message; nullopt once the peer has closed (the
  // close is answered; closeCode()/closeReason() tell what it sent). Throws
  // WebSocketError on a broken connection or a protocol fault (after
  // sending the fitting close frame: 1002, 1007, 1009).
  std::optional<WsMessage> readMessage();

  void writeText(std::string_view s);
  void writeBinary(std::string_view s);
  void ping(std::string_view payload = {});
  void pong(std::string_view payload = {});
  // Sends a close frame (once; later calls do nothing). A reader then sees
  // the peer's answering close as the end of the messages.
  void close(int code = wsNormal, std::string_view reason = {});
  // Ends the connection at once; a blocked readMessage returns with an
  // error. For watchdogs (missing pongs) and shutdown.
  void closeNow();

  void setReadLimit(size_t n) { readLimit_ = n; }
  // Called from readMessage for every pong that arrives.
  std::function<void(std::string_view)> onPong;

  int closeCode() const { return closeCode_; }
  const std::string& closeReason() const { return closeReason_; }
  const std::string& subprotocol() const { return subprotocol_; }

 private:
  struct Frame;
  void readFrame(Frame& f, size_t pending);
  void readFull(char* buf, size_t n);
  void writeFrame(int opcode, std::string_view payload);
  void writeFrameLocked(int opcode, std::string_view payload);
  [[noreturn]] void fail(int code, const std::string& text);

  std::unique_ptr<Conn> conn_;
  bool client_;
  size_t readLimit_;
  std::string subprotocol_;
  std::mutex writeMu_;
  bool closeSent_ = false;
  bool closeReceived_ = false;
  int closeCode_ = 0;
  std::string closeReason_;
  std::string rbuf_;
};

struct WebSocketOptions {
  size_t maxMessage = 1 << 20;
  // Decides whether the request's Origin is acceptable; default: no Origin
  // header, or one whose host equals the request's Host.
  std::function<bool(const Request&)> checkOrigin;
  // Subprotocols the server speaks, in preference order; the first that the
  // client offers is chosen.
  std::vector<std::string> subprotocols;
};

// Upgrades the request. On a refusal the answer is written (400 for a
// request that is not a WebSocket handshake, 426 for a wrong version, 403
// for a refused origin) and WebSocketError is thrown. Headers already set on
// `w` (cookies) go with the 101 answer.
std::unique_ptr<WebSocket> acceptWebSocket(ResponseWriter& w, Request& r, const WebSocketOptions& opts = {});

struct WebSocketDialOptions {
  size_t maxMessage = 1 << 20;
  std::chrono::milliseconds handshakeTimeout{45000};
  bool verifyTls = true;
  std::string caFile;
  std::vector<std::string> subprotocols;
};

// Connects to "ws://host[:port]/path?query" or "wss://...", sends the
// handshake with the extra headers and checks the answer. The context
// bounds (and can cancel) connecting and the handshake only. Throws
// WebSocketError (status() set when the server answered something other
// than 101).
std::unique_ptr<WebSocket> dialWebSocket(const std::string& url, const Headers& headers,
                                         platform::Context ctx = platform::Context::background(),
                                         const WebSocketDialOptions& opts = {});

// The Sec-WebSocket-Accept value for a key.
std::string webSocketAccept(std::string_view key);

}  // namespace net
