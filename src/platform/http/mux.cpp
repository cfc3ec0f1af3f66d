#include "platform/http/mux.h"

#include "platform/http/clean_path.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include <fmt/format.h>

namespace wsgate::platform::http {

namespace beast = boost::beast;

namespace {

std::string htmlEscape(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&#34;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

}  // namespace

std::string_view TargetPath(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

std::string_view TargetQuery(std::string_view target) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = target.substr(question + 1);
  return query.substr(0, query.find('#'));
}

void Mux::Handle(std::string pattern, Handler handler) { routes_.emplace_back(std::move(pattern), std::move(handler)); }

const Handler* Mux::match(std::string_view path) const {
  const Handler* best = nullptr;
  std::size_t bestLength = 0;
  for (const auto& [pattern, handler] : routes_) {
    const bool matches = pattern.back() == '/' ? path.substr(0, pattern.size()) == pattern : path == pattern;
    if (matches && pattern.size() >= bestLength) {
      best = &handler;
      bestLength = pattern.size();
    }
  }
  return best;
}

boost::asio::awaitable<void> Mux::Serve(Exchange& exchange) const {
  const std::string_view target = exchange.request().target();
  const std::string_view path = TargetPath(target);
  if (exchange.request().method() != beast::http::verb::connect) {
    std::string clean = CleanPath(path);
    if (clean != path) {
      const std::string_view query = TargetQuery(target);
      if (!query.empty()) clean = fmt::format("{}?{}", clean, query);
      Response response{beast::http::status::moved_permanently, 11};
      response.set(beast::http::field::location, clean);
      if (exchange.request().method() == beast::http::verb::get) {
        response.set(beast::http::field::content_type, "text/html; charset=utf-8");
        response.body() = fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", htmlEscape(clean));
      }
      exchange.Respond(std::move(response));
      co_return;
    }
  }
  if (const Handler* handler = match(path)) {
    co_await (*handler)(exchange);
    co_return;
  }
  Response response{beast::http::status::not_found, 11};
  response.body() = "404 page not found\n";
  exchange.Respond(std::move(response));
}

}  // namespace wsgate::platform::http
