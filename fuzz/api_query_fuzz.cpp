// libFuzzer target for the control API's query readers: a query without
// escapes reads the same with every byte of its names and values
// percent-encoded, and an unknown parameter appended changes nothing.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "api/activity.hpp"

namespace api = vosh_daemon::api;

namespace {

// Leaves '&' and '=' as they are so the query still splits at the same places: "a=b" becomes
// "%61=%62".
std::string encode_all(std::string_view query) {
  std::string out;
  for (char c : query) {
    if (c == '&' || c == '=') {
      out += c;
    } else {
      // The cast gives 0 to 255 whatever the sign of char, so two hex digits are enough: byte 0xE9
      // becomes "%E9".
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

template <class Reader>
void check(Reader read, std::string_view query) {
  auto plain = read(query);
  // A '%' already there would be escaped again: "%41" becomes "%25%34%31", which decodes to the
  // text "%41", not to "A".
  if (query.find('%') == std::string_view::npos) {
    auto encoded = read(encode_all(query));
    if (plain.has_value() != encoded.has_value()) std::abort();
    if (!plain && plain.error() != encoded.error()) std::abort();
  }
  // Compares success or failure only; an empty query becomes "&fuzz_other=1", with nothing before
  // the '&'.
  auto more = read(std::string(query) + "&fuzz_other=1");
  if (plain.has_value() != more.has_value()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  check(api::read_log_query, query);
  check(api::read_activity_query, query);
  check(api::read_notifications_query, query);
  if (query.find('%') != std::string_view::npos) return 0;
  // The encoded result is dereferenced untested because check() has already aborted if only one of
  // the two forms was accepted.
  if (auto q = api::read_log_query(query);
      q && api::read_log_query(encode_all(query))->lines != q->lines) {
    std::abort();
  }
  if (auto q = api::read_activity_query(query);
      q && api::read_activity_query(encode_all(query))->limit != q->limit) {
    std::abort();
  }
  if (auto q = api::read_notifications_query(query);
      q && api::read_notifications_query(encode_all(query))->unread != q->unread) {
    std::abort();
  }
  return 0;
}
