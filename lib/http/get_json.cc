#include "lib/http/get_json.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string_view>

#include "absl/status/statusor.h"
#include "fmt/format.h"

namespace zintra::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// A peer answering more than this is not one of ours; stop before memory suffers.
constexpr uint64_t kMaxBodyBytes = 256ull << 20;

struct Url {
  std::string host;  // without IPv6 brackets
  std::string port;
  uint16_t port_num = 80;
  std::string host_header;
  std::string target;
};

absl::StatusOr<Url> ParseUrl(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return absl::InvalidArgumentError(fmt::format("parse \"{}\": missing scheme", url));
  }
  const std::string_view scheme = url.substr(0, scheme_end);
  if (scheme != "http") {
    return absl::InvalidArgumentError(fmt::format("unsupported protocol scheme \"{}\"", scheme));
  }
  std::string_view rest = url.substr(scheme_end + 3);
  const size_t path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  std::string_view target =
      path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  if (const size_t hash = target.find('#'); hash != std::string_view::npos) {
    target = target.substr(0, hash);
  }
  if (authority.find('@') != std::string_view::npos) {
    return absl::InvalidArgumentError(fmt::format("parse \"{}\": user info not supported", url));
  }
  Url u;
  u.host_header = std::string(authority);
  std::string_view port;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return absl::InvalidArgumentError(fmt::format("parse \"{}\": bad IPv6 address", url));
    }
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        return absl::InvalidArgumentError(fmt::format("parse \"{}\": bad port", url));
      }
      port = after.substr(1);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    u.host = std::string(authority.substr(0, colon));
    port = authority.substr(colon + 1);
  } else {
    u.host = std::string(authority);
  }
  uint32_t port_num = 80;
  if (!port.empty() && (std::from_chars(port.data(), port.data() + port.size(), port_num).ptr !=
                            port.data() + port.size() ||
                        port_num > 65535)) {
    return absl::InvalidArgumentError(fmt::format("parse \"{}\": invalid port \"{}\"", url, port));
  }
  if (u.host.empty()) {
    return absl::InvalidArgumentError(fmt::format("parse \"{}\": no host", url));
  }
  u.port_num = static_cast<uint16_t>(port_num);
  u.port = std::to_string(port_num);
  u.target =
      target.empty() ? "/" : (target[0] == '?' ? "/" + std::string(target) : std::string(target));
  return u;
}

// One request on a private io_context, run to completion on the calling thread. The
// stream's expiry is set once, so it bounds connect, write and read together.
class Fetch {
 public:
  Fetch(const Url& url, std::optional<std::chrono::steady_clock::time_point> deadline)
      : url_(url), deadline_(deadline), stream_(ioc_) {
    parser_.body_limit(kMaxBodyBytes);
  }

  beast::error_code Run(const tcp::resolver::results_type& endpoints) {
    if (deadline_) stream_.expires_at(*deadline_);
    stream_.async_connect(endpoints, [this](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return Finish(ec);
      req_ = {bhttp::verb::get, url_.target, 11};
      req_.set(bhttp::field::host, url_.host_header);
      req_.set(bhttp::field::user_agent, "zintra-agent");
      req_.set(bhttp::field::accept, "application/json");
      req_.set(bhttp::field::connection, "close");
      bhttp::async_write(stream_, req_, [this](beast::error_code ec, size_t) {
        if (ec) return Finish(ec);
        bhttp::async_read(stream_, buffer_, parser_,
                          [this](beast::error_code ec, size_t) { Finish(ec); });
      });
    });
    ioc_.run();
    return result_;
  }

  asio::io_context& ioc() { return ioc_; }
  const bhttp::response<bhttp::string_body>& response() { return parser_.get(); }

 private:
  void Finish(beast::error_code ec) {
    result_ = ec;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  const Url& url_;
  const std::optional<std::chrono::steady_clock::time_point> deadline_;
  asio::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  bhttp::request<bhttp::empty_body> req_;
  bhttp::response_parser<bhttp::string_body> parser_;
  beast::error_code result_;
};

absl::Status TransportError(const std::string& url, const beast::error_code& ec) {
  const std::string msg = fmt::format("Get \"{}\": {}", url, ec.message());
  if (ec == beast::error::timeout) return absl::DeadlineExceededError(msg);
  return absl::UnavailableError(msg);
}

}  // namespace

absl::Status GetJson(const std::string& url, nlohmann::json* out, int timeout_seconds) {
  const std::string full = url.starts_with("http") ? url : "http://" + url;
  absl::StatusOr<Url> u = ParseUrl(full);
  if (!u.ok()) return u.status();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout_seconds > 0) {
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  }
  Fetch fetch(*u, deadline);
  beast::error_code ec;
  tcp::resolver::results_type endpoints;
  tcp::resolver resolver(fetch.ioc());
  // Numeric addresses (the usual case: the local address) need no name service at all.
  const asio::ip::address addr = asio::ip::make_address(u->host, ec);
  if (!ec) {
    endpoints =
        tcp::resolver::results_type::create(tcp::endpoint(addr, u->port_num), u->host, u->port);
  } else {
    endpoints = resolver.resolve(u->host, u->port, ec);
    if (ec) return TransportError(full, ec);
  }
  ec = fetch.Run(endpoints);
  if (ec) return TransportError(full, ec);
  const auto& res = fetch.response();
  if (res.result_int() != 200) {
    return absl::UnknownError(fmt::format("return error code {}", res.result_int()));
  }
  // One JSON value, like a stream decoder: whatever follows it is not looked at.
  std::istringstream body(res.body());
  nlohmann::json value;
  try {
    body >> value;
  } catch (const nlohmann::json::exception& e) {
    return absl::InvalidArgumentError(e.what());
  }
  *out = std::move(value);
  return absl::OkStatus();
}

}  // namespace zintra::http
