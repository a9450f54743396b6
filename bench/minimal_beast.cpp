// The baseline of the gateway benchmark: the smallest Beast server with the
// gateway's threading model (one thread per connection, keep-alive),
// answering every request with a fixed JSON body.
#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <cstdlib>
#include <iostream>
#include <thread>

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

static void session(tcp::socket sock) {
  beast::flat_buffer buf;
  beast::error_code ec;
  while (true) {
    http::request<http::string_body> req;
    http::read(sock, buf, req, ec);
    if (ec) break;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.body() = "{\"message\":\"Маршрут /api/nope не найден\",\"success\":false}\n";
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(sock, res, ec);
    if (ec || !req.keep_alive()) break;
  }
  sock.shutdown(tcp::socket::shutdown_send, ec);
}

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 3990;
  boost::asio::io_context ioc;
  tcp::acceptor acc(ioc, {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  while (true) {
    tcp::socket s(ioc);
    acc.accept(s);
    std::thread(session, std::move(s)).detach();
  }
}
