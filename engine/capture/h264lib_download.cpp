#include "engine/capture/h264lib_download.hpp"

#include <bzlib.h>
#include <fmt/format.h>

#include <charconv>

#include "engine/capture/openh264_lib.hpp"
#include "engine/log/log.hpp"
#include "engine/net/https.hpp"
#include "engine/util/fs.hpp"

namespace pontra::capture {
namespace {

constexpr std::string_view kDownloadTarget = "h264lib";

std::string download_url(const H264DownloadConfig& c, std::string_view file_name) {
  const bool v6 = c.host.find(':') != std::string::npos;
  std::string url = fmt::format("https://{}{}{}", v6 ? "[" : "", c.host, v6 ? "]" : "");
  if (c.port != 443) url += fmt::format(":{}", c.port);
  return fmt::format("{}/{}.bz2", url, file_name);
}

std::string fetch_failure_text(const net::HttpsError& e) {
  switch (e.kind) {
    case net::HttpsErrorKind::no_address:
      return "brak adresu";
    case net::HttpsErrorKind::too_large:
      return "odpowiedz za duza";
    case net::HttpsErrorKind::no_header:
    case net::HttpsErrorKind::bad_header:
      return "brak naglowkow";
    case net::HttpsErrorKind::bad_length:
      return "brak Content-Length";
    default:
      return e.message;
  }
}

}  // namespace

Result<std::vector<std::uint8_t>> bz2_decompress(std::span<const std::uint8_t> input, std::size_t max_output) {
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return fail("bzip2: cannot start the decoder");
  std::vector<std::uint8_t> out;
  s.next_in = const_cast<char*>(reinterpret_cast<const char*>(input.data()));
  s.avail_in = static_cast<unsigned>(input.size());
  char chunk[65536];
  int rc = BZ_OK;
  while (rc == BZ_OK) {
    s.next_out = chunk;
    s.avail_out = sizeof chunk;
    rc = BZ2_bzDecompress(&s);
    const std::size_t produced = sizeof chunk - s.avail_out;
    if (out.size() + produced > max_output) {
      BZ2_bzDecompressEnd(&s);
      return fail(fmt::format("bzip2: output larger than {} B", max_output));
    }
    out.insert(out.end(), chunk, chunk + produced);
    // The decoder wants more input but there is none left: the stream was cut short.
    if (rc == BZ_OK && s.avail_in == 0 && produced == 0) rc = BZ_UNEXPECTED_EOF;
  }
  BZ2_bzDecompressEnd(&s);
  switch (rc) {
    case BZ_STREAM_END:
      return out;
    case BZ_DATA_ERROR_MAGIC:
      return fail("bzip2: bz2 header missing");
    case BZ_UNEXPECTED_EOF:
      return fail("decompression not finished but EOF reached");
    case BZ_MEM_ERROR:
      return fail("bzip2: out of memory");
    default:
      return fail("bzip2: invalid data");
  }
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const std::size_t first = value.find_first_not_of(ws);
  if (first == std::string_view::npos) return std::nullopt;
  value = value.substr(first, value.find_last_not_of(ws) - first + 1);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || p != value.data() + value.size()) return std::nullopt;
  return n;
}

Result<std::filesystem::path> H264Lib::download(std::string_view file_name, std::string_view digest) {
  // Without a folder of our own to put it in, fetching it would be for nothing.
  const std::optional<std::filesystem::path> codecs = codecs_dir();
  if (!codecs) return fail(std::string(kOpenH264NoDataDir));
  const H264DownloadConfig& c = config_.download;
  net::HttpsOptions options;
  options.anchors = c.anchors;
  options.user_agent = c.user_agent;
  options.connect_timeout = c.connect_timeout;
  options.read_timeout = c.read_timeout;
  options.deadline = c.deadline;
  options.max_header_bytes = std::min<std::size_t>(16 * 1024, c.max_response_bytes);
  options.max_body_bytes = c.max_response_bytes;

  auto response = net::https_get(download_url(c, file_name), options);
  if (!response) return fail(fetch_failure_text(response.error()));
  if (response->status != 200) return fail(response->status_line());

  const auto length_header = response->header("content-length");
  const auto declared = length_header ? parse_content_length(*length_header) : std::nullopt;
  if (!declared) return fail("brak Content-Length");
  const std::size_t received = response->body.size();
  if (*declared > c.max_declared_bytes || *declared != received || !response->complete)
    return fail(fmt::format("niepelna odpowiedz {} z {} B", received, *declared));

  auto library = bz2_decompress(response->body, c.max_library_bytes);
  if (!library) return fail("bz2: " + library.error().message);
  const std::string got = sha256_hex(*library);
  if (got != digest) return fail("zly SHA-256 " + got);

  const std::filesystem::path& dir = *codecs;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(net::error_text(ec), ec.value());
  const std::filesystem::path final_path = dir / std::string(file_name);
  // Private (0600 whatever the umask: the loader refuses a file others may change), written under the one name
  // ".part" that the next start removes if this process ends before the rename, flushed, then renamed in.
  util::AtomicWriteOptions write;
  write.temp_path = std::filesystem::path(final_path) += ".part";
  if (auto written = util::write_file_atomic(
          final_path, std::string_view(reinterpret_cast<const char*>(library->data()), library->size()), write);
      !written) {
    return fail(written.error());
  }
  log::info(kDownloadTarget, "OpenH264 {} pobrany od Cisco ({} B)", kOpenH264Version, library->size());
  return final_path;
}

void H264Lib::download_task(std::string file_name, std::string digest) {
  auto outcome = download(file_name, digest);
  std::optional<std::string> version;
  if (outcome) {
    if (auto lib = open(*outcome, digest)) version = usable_version(*lib, *outcome);
  }
  if (!outcome) {
    const std::string& text = outcome.error().message;
    log::info(kDownloadTarget,
              "OpenH264: pobranie od Cisco nieudane ({}) - zostaja kodery systemowe, ponowna proba za 10 min", text);
    std::lock_guard lock(mu_);
    download_error_ = text;
    retry_at_ = config_.clock->now() + config_.download.retry_after;
  } else if (version) {
    std::lock_guard lock(mu_);
    path_ = Source{*outcome, false, std::move(*version)};
    download_error_.reset();
  } else {
    // The file came but does not open: fetching it again at once would give the same file.
    std::lock_guard lock(mu_);
    retry_at_ = config_.clock->now() + config_.download.retry_after;
  }
  downloading_.store(false);
}

}  // namespace pontra::capture
