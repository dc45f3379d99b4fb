#include "engine/transfer/rel_path.hpp"

namespace pontra::transfer {

std::optional<std::filesystem::path> rel_path_check(std::string_view text) {
  if (text.empty() || text.size() > kRelPathMaxBytes) return std::nullopt;
  if (text.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return std::nullopt;
  std::filesystem::path out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = text.find('/', start);
    const auto piece = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
    out /= std::filesystem::path(std::string(piece));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace pontra::transfer
