// A WebSocket client for tests: Boost.Beast's client over loopback TCP, so
// that the server is checked against an independent implementation of the
// protocol. Every operation is bounded: a read that times out ends the
// connection.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace kiln::test {

class WsClient {
 public:
  struct Message {
    bool binary = false;
    std::string data;
  };

  // Connects to 127.0.0.1:port and upgrades `path`. On a refused upgrade
  // the answer's status and body are kept (refusedStatus, refusedBody) and
  // connected() is false.
  WsClient(uint16_t port, const std::string& path, const std::string& origin = "") {
    namespace http = boost::beast::http;
    boost::beast::error_code ec;
    ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) {
      error_ = "connect: " + ec.message();
      return;
    }
    ws_.set_option(boost::beast::websocket::stream_base::decorator([origin](boost::beast::websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    boost::beast::websocket::response_type res;
    ws_.handshake(res, "127.0.0.1:" + std::to_string(port), path, ec);
    if (ec) {
      error_ = "handshake: " + ec.message();
      refusedStatus = static_cast<int>(res.result_int());
      refusedBody = res.body();
      return;
    }
    ws_.read_message_max(64 * 1024 * 1024);
    connected_ = true;
  }

  bool connected() const { return connected_; }
  const std::string& error() const { return error_; }

  bool sendText(const std::string& data) { return send(data, false); }
  bool sendBinary(const std::string& data) { return send(data, true); }

  // The next message; nullopt when the server closed (closeCode and
  // closeReason tell how) or nothing came within `timeout`.
  std::optional<Message> read(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!connected_) return std::nullopt;
    boost::beast::flat_buffer buf;
    boost::beast::error_code result = boost::asio::error::would_block;
    ws_.async_read(buf, [&](boost::beast::error_code ec, size_t) { result = ec; });
    io_.restart();
    io_.run_for(timeout);
    if (result == boost::asio::error::would_block) {
      timedOut = true;
      connected_ = false;
      boost::beast::error_code ignored;
      ws_.next_layer().close(ignored);
      io_.restart();
      io_.run();
      return std::nullopt;
    }
    if (result) {
      connected_ = false;
      closeCode = ws_.reason().code;
      closeReason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
      return std::nullopt;
    }
    return Message{ws_.got_binary(), boost::beast::buffers_to_string(buf.data())};
  }

  // Reads until the server closes; the messages before it are dropped.
  // False when it did not close within `timeout`.
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (connected_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      (void)read(left);
    }
    return !timedOut;
  }

  // Sends a close frame and waits for the server's answer.
  void close(uint16_t code = 1000) {
    if (!connected_) return;
    boost::beast::error_code ec;
    ws_.close(boost::beast::websocket::close_reason(code), ec);
    connected_ = false;
  }

  void ping() {
    boost::beast::error_code ec;
    ws_.ping({}, ec);
  }
  // Counts pongs received while reading.
  void countPongs() {
    ws_.control_callback([this](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
      if (kind == boost::beast::websocket::frame_type::pong) ++pongs;
      if (kind == boost::beast::websocket::frame_type::ping) ++pings;
    });
  }

  int refusedStatus = 0;
  std::string refusedBody;
  uint16_t closeCode = 0;
  std::string closeReason;
  bool timedOut = false;
  int pongs = 0;
  int pings = 0;

  boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& stream() { return ws_; }

 private:
  bool send(const std::string& data, bool binary) {
    boost::beast::error_code ec;
    ws_.binary(binary);
    ws_.write(boost::asio::buffer(data), ec);
    return !ec;
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
  bool connected_ = false;
  std::string error_;
};

}  // namespace kiln::test
