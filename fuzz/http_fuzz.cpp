// libFuzzer target: everything a server sent as the answer to one HTTP request (status line, headers, a plain or
// chunked body), and the first line as a URL. A chunked body never decodes to more than it holds, and a URL that
// reads carries nothing that could split a request line or a Host header.

#include <algorithm>

#include "engine/net/http_message.hpp"
#include "fuzz_input.hpp"

using namespace pontra;

namespace {

bool splits_nothing(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto answer = fuzz::as_text(data, size);
  auto reply = net::read_http_answer(answer);
  auto parts = net::split_head_body(answer);
  PONTRA_FUZZ_CHECK(reply.has_value() || !reply.error().message.empty());
  if (parts) {
    PONTRA_FUZZ_CHECK(parts->head.size() + 4 + parts->body.size() == answer.size());
    (void)net::read_status(parts->head);
    if (net::is_chunked(parts->head)) PONTRA_FUZZ_CHECK(net::decode_chunked_body(parts->body).size() <= parts->body.size());
  } else {
    PONTRA_FUZZ_CHECK(!reply.has_value());
  }
  PONTRA_FUZZ_CHECK(net::decode_chunked_body(answer).size() <= answer.size());

  const auto url = answer.substr(0, std::min(answer.find('\n'), answer.size()));
  if (auto target = net::parse_http_url(url)) {
    PONTRA_FUZZ_CHECK(splits_nothing(target->authority) && splits_nothing(target->path));
    PONTRA_FUZZ_CHECK(target->host.size() <= target->authority.size());
    PONTRA_FUZZ_CHECK(net::is_header_value_safe(target->authority));
  }
  (void)net::is_valid_server_name(url);
  return 0;
}
