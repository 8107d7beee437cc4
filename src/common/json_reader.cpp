#include "common/json.hpp"

#include <boost/json/error.hpp>
#include <boost/json/stream_parser.hpp>

#include <string>

namespace vesk {

namespace json = boost::json;

struct jsonValueReader::impl {
  explicit impl(std::size_t cap) : limit(cap) {}

  json::stream_parser parser;
  std::size_t limit;
  std::size_t taken = 0;
  bool done = false;

  failure overLimit() const {
    return fail("json: value exceeds the limit of " + std::to_string(limit) + " bytes");
  }
};

jsonValueReader::jsonValueReader(std::size_t limit) : impl_(std::make_unique<impl>(limit)) {}
jsonValueReader::~jsonValueReader() = default;
jsonValueReader::jsonValueReader(jsonValueReader&&) noexcept = default;
jsonValueReader& jsonValueReader::operator=(jsonValueReader&&) noexcept = default;

std::size_t jsonValueReader::remaining() const {
  return impl_->limit - impl_->taken;
}

result<jsonValueReader::step> jsonValueReader::feed(std::string_view bytes) {
  impl& st = *impl_;
  if (st.done) {
    return step{0, true};
  }
  std::string_view part = bytes.substr(0, st.limit - st.taken);
  json::error_code ec;
  // write_some stops at the end of the first value, so bytes after it stay unconsumed (white
  // space right after the value is taken with it).
  std::size_t n = st.parser.write_some(part.data(), part.size(), ec);
  if (ec) {
    return fail("json: " + ec.message());
  }
  st.taken += n;
  if (st.parser.done()) {
    st.done = true;
    return step{n, true};
  }
  if (bytes.size() > part.size()) {
    return st.overLimit();  // the value goes on past the limit
  }
  return step{n, false};
}

result<void> jsonValueReader::finish() {
  impl& st = *impl_;
  if (st.done) {
    return {};
  }
  json::error_code ec;
  // A number at the top level is only known to be complete at the end of its input.
  st.parser.finish(ec);
  if (!ec) {
    st.done = true;
    return {};
  }
  if (st.taken == st.limit) {
    return st.overLimit();
  }
  if (ec == json::error::incomplete) {
    return fail("json: unexpected end of input");
  }
  return fail("json: " + ec.message());
}

json::value jsonValueReader::release() {
  return impl_->parser.release();
}

result<json::value> parseOneValue(std::string_view body, std::size_t limit) {
  jsonValueReader reader(limit);
  auto st = reader.feed(body);
  if (!st) {
    return st.error();
  }
  if (!st->done) {
    if (auto end = reader.finish(); !end) {
      return end.error();
    }
  }
  return reader.release();
}

}  // namespace vesk
