#include "shell/commands/journal.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "engine/host/handle.hpp"
#include "engine/journal/reader.hpp"
#include "engine/journal/writer.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "shell/commands/host_ask.hpp"
#include "shell/core/app.hpp"
#include "shell/core/app_state.hpp"
#include "shell/core/dispatch.hpp"

namespace pontra::commands {
namespace {

bool is_viewer(const json::Value& summary) {
  const json::Value* role = summary.find("role");
  return role != nullptr && role->as_string() == "viewer";
}

std::optional<std::uint64_t> started_of(const json::Value& summary) {
  const json::Value* started = summary.find("started");
  return started != nullptr ? started->as_u64() : std::nullopt;
}

std::filesystem::path journal_folder(const app::AppState& state) { return state.data_dir / "journal"; }

// Runs `job` on the blocking pool; a job that throws gives its text as the failure.
template <class T>
rt::Awaitable<Result<T>> on_pool(const Call& c, std::function<Result<T>()> job) {
  try {
    auto work = c.app().runtime()->spawn_blocking(std::move(job));
    Result<T> done = co_await std::move(work);
    co_return done;
  } catch (const std::exception& e) {
    co_return fail(std::string(e.what()));
  }
}

rt::Awaitable<Answer> journal_list(Call c) {
  auto p = c.obtain(st);
  if (!p) co_return p.error();
  app::AppState& state = *std::get<0>(*p);

  std::vector<json::Value> summaries;
  auto ask = ask_host<json::Value>(state, [](host::HostHandle& h) { return h.journal_list(); });
  auto host = co_await std::move(ask);
  if (host && *host) {
    if (json::Array* items = (**host).if_array()) summaries = std::move(*items);
  }
  drop_viewer_entries(summaries);

  std::function<Result<std::vector<json::Value>>()> job = [folder = journal_folder(state)] {
    return Result<std::vector<json::Value>>(journal::journal_files_list(folder));
  };
  auto listing = on_pool(c, std::move(job));
  auto local = co_await std::move(listing);
  if (local) append_viewer_entries(summaries, std::move(*local));

  sort_newest_first(summaries);
  co_return Answer::value(json::Value(std::move(summaries)));
}

// Page after page until a "next" that does not move on; a page's "error" ends it with that text.
rt::Awaitable<Answer> read_host_journal(app::AppState& state, std::string file) {
  json::Array entries;
  std::uint64_t index = 0;
  for (;;) {
    auto ask = ask_host<json::Value>(state, [&](host::HostHandle& h) { return h.journal_read(file, index); });
    auto page = co_await std::move(ask);
    if (!page || !*page) co_return Answer::error(std::string(journal::kNotFound));
    const json::Value& got = **page;
    if (const json::Value* error = got.find("error"); error != nullptr && error->is_string()) {
      co_return Answer::error(*error->if_string());
    }
    if (const json::Value* more = got.find("entries"); more != nullptr && more->is_array()) {
      for (const json::Value& e : *more->if_array()) entries.push_back(e);
    }
    const json::Value* next = got.find("next");
    const std::optional<std::uint64_t> at = next != nullptr ? next->as_u64() : std::nullopt;
    if (!at || *at <= index) break;
    index = *at;
  }
  co_return Answer::value(json::Value(std::move(entries)));
}

rt::Awaitable<Answer> journal_read(Call c) {
  auto p = c.obtain(st, key<std::string>("file"));
  if (!p) co_return p.error();
  auto& [state, file] = *p;
  if (!file.starts_with("v-")) {
    auto host_read = read_host_journal(*state, std::move(file));
    Answer answer = co_await std::move(host_read);
    co_return answer;
  }

  std::function<Result<std::vector<json::Value>>()> job = [folder = journal_folder(*state), file] {
    return journal::journal_file_read(folder, file);
  };
  auto reading = on_pool(c, std::move(job));
  auto entries = co_await std::move(reading);
  if (!entries) co_return Answer(std::move(entries).error());
  co_return Answer::value(json::Value(std::move(*entries)));
}

rt::Awaitable<Answer> journal_append(Call c) {
  auto p = c.obtain(st, key<std::string>("session"), key<std::uint64_t>("started"), key<json::Value>("head"),
                    key<json::Array>("entries"));
  if (!p) co_return p.error();
  auto& [state, session, started, head, entries] = *p;
  std::function<Result<bool>()> job = [folder = journal_folder(*state),
                                       name = journal::journal_file_name("viewer", started, session),
                                       head = std::move(head), entries = std::move(entries)]() -> Result<bool> {
    auto done = journal::journal_append_entries(folder, name, head, entries);
    if (!done) return fail(std::move(done).error());
    return true;
  };
  auto appending = on_pool(c, std::move(job));
  auto done = co_await std::move(appending);
  if (!done) co_return Answer(std::move(done).error());
  co_return Answer::null();
}

}  // namespace

void drop_viewer_entries(std::vector<json::Value>& host) { std::erase_if(host, is_viewer); }

void append_viewer_entries(std::vector<json::Value>& out, std::vector<json::Value> local) {
  for (json::Value& summary : local) {
    if (is_viewer(summary)) out.push_back(std::move(summary));
  }
}

void sort_newest_first(std::vector<json::Value>& summaries) {
  std::stable_sort(summaries.begin(), summaries.end(), [](const json::Value& a, const json::Value& b) {
    const auto sa = started_of(a), sb = started_of(b);
    if (!sb) return sa.has_value();
    return sa && *sa > *sb;
  });
}

void register_journal_commands(Registry& reg) {
  reg.async_task("journal_list", journal_list);
  reg.async_task("journal_read", journal_read);
  reg.async_task("journal_append", journal_append);
}

}  // namespace pontra::commands
