// Baseline for the local server's HTTP benchmark: the smallest keep-alive HTTP/1.1 server
// Beast makes, answering every request with the same JSON body as GET /version.
//
// Usage: bench_local_hello_http [threads]. Listens on 127.0.0.1:0 and prints the port.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>  // Asio 1.74 uses std::exchange without including it
#include <vector>

#include "boost/asio.hpp"
#include "boost/beast.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Each pending handler holds a shared_ptr to its session, so a session lives as long as it has an
// operation outstanding. Read and Write start one another and never overlap, which keeps the
// members free of races even when several threads run the io_context.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : stream_(std::move(socket)) {}
  void Start() { Read(); }

 private:
  void Read() {
    // Clears the fields and body of the previous request. buf_ is kept, since it may already hold
    // the first bytes of the next one.
    req_ = {};
    http::async_read(stream_, buf_, req_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (!ec) self->Write();
                     });
  }
  void Write() {
    res_ = {};
    res_.version(req_.version());
    res_.keep_alive(req_.keep_alive());
    res_.result(http::status::ok);
    res_.set(http::field::content_type, "application/json");
    res_.body() = R"({"version":"1.0.3"})";
    // Sets Content-Length from the body, so it must follow the body assignment.
    res_.prepare_payload();
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      // Without keep-alive no new operation starts, the last reference goes and the socket closes.
      if (!ec && self->res_.keep_alive()) self->Read();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

void Accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](beast::error_code ec, tcp::socket socket) {
    if (!ec) {
      socket.set_option(tcp::no_delay(true));
      std::make_shared<Session>(std::move(socket))->Start();
    }
    // Re-arms after a failed accept too, so one error does not stop the server.
    Accept(acceptor);
  });
}

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
  asio::io_context io(threads);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("%d\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  // Must precede run(), which returns at once when there is no work.
  Accept(acceptor);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
}
