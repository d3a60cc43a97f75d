#include "platform/http/message.hpp"

#include <algorithm>

namespace platform::http {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

void Headers::add(std::string name, std::string value) {
  fields_.push_back(Header{std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value) {
  const auto first = std::find_if(fields_.begin(), fields_.end(),
                                  [&](const Header& h) { return same_name(h.name, name); });
  if (first == fields_.end()) {
    add(std::move(name), std::move(value));
    return;
  }
  const auto index = first - fields_.begin();
  std::erase_if(fields_, [&](const Header& h) { return same_name(h.name, name); });
  fields_.insert(fields_.begin() + index, Header{std::move(name), std::move(value)});
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (const auto& h : fields_) {
    if (same_name(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::find_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : fields_) {
    if (same_name(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

Request Request::get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

Request Request::post(std::string url, std::string body) {
  Request r;
  r.method = Method::post;
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

Request&& Request::with_header(std::string name, std::string value) && {
  headers.add(std::move(name), std::move(value));
  return std::move(*this);
}

Request&& Request::with_timeout(std::chrono::milliseconds t) && {
  timeout = t;
  return std::move(*this);
}

Request&& Request::with_idle_timeout(std::chrono::seconds t) && {
  idle_timeout = t;
  return std::move(*this);
}

Request&& Request::with_max_body_bytes(std::size_t cap) && {
  max_body_bytes = cap;
  return std::move(*this);
}

Request&& Request::with_version(HttpVersion v) && {
  version = v;
  return std::move(*this);
}

}  // namespace platform::http
