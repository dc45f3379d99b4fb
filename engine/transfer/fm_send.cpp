#include "engine/transfer/fm_send.hpp"

#include <algorithm>
#include <utility>

#include "engine/protocol/host_msg.hpp"
#include "engine/rt/async.hpp"
#include "engine/transfer/records.hpp"
#include "engine/util/json_writer.hpp"

namespace pontra::transfer {

std::uint32_t fm_take_xid(ClipShared& clip) { return kFmIdOffset + clip_take_id(clip); }

json::Value fm_sorted(json::Object members) {
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  json::Object out;
  for (auto& m : members) {
    if (!out.empty() && out.back().key == m.key) {
      out.back().value = std::move(m.value);
    } else {
      out.push_back(std::move(m));
    }
  }
  return json::Value(std::move(out));
}

json::Value fm_entry_value(const session::FileEntry& e) {
  json::Object o;
  o.emplace_back("dir", json::Value(e.dir));
  o.emplace_back("i", json::Value(e.i));
  o.emplace_back("path", json::Value(e.path));
  o.emplace_back("size", json::Value(e.size));
  return json::Value(std::move(o));
}

json::Value fm_entries_value(const std::vector<session::FileEntry>& entries) {
  json::Array a;
  a.reserve(entries.size());
  for (const auto& e : entries) a.push_back(fm_entry_value(e));
  return json::Value(std::move(a));
}

rt::Awaitable<void> fm_send_json(ClipShared& clip, json::Value value) {
  session::HostMsg msg(session::host_msg::Json{std::move(value)});
  co_await clip_send_status(clip, std::move(msg));
}

rt::Awaitable<void> fm_send_error(ClipShared& clip, std::uint32_t id, std::string code) {
  json::Object o;
  o.emplace_back("code", json::Value(std::move(code)));
  o.emplace_back("id", json::Value(id));
  o.emplace_back("t", json::Value("fm_err"));
  json::Value value(std::move(o));
  co_await fm_send_json(clip, std::move(value));
}

rt::Awaitable<void> fm_send_list_parts(ClipShared& clip, json::Value message, std::string key) {
  json::Value id;
  if (const auto* v = message.find("id")) id = *v;
  json::Array list;
  if (auto* v = message.find(key); v != nullptr && v->is_array()) list = std::move(*v->if_array());
  json::Array batch;
  std::size_t used = 0;
  for (auto& element : list) {
    const auto cost = json::write(element).size() + 1;
    if (!batch.empty() && used + cost >= kFmPartBytes) {
      json::Object part;
      part.emplace_back("id", id);
      part.emplace_back(key, json::Value(std::exchange(batch, {})));
      part.emplace_back("t", json::Value("fm_part"));
      json::Value value(std::move(part));
      co_await fm_send_json(clip, std::move(value));
      used = 0;
    }
    batch.push_back(std::move(element));
    used += cost;
  }
  if (auto* v = message.find(key)) {
    *v = json::Value(std::move(batch));
  } else {
    message.add(key, json::Value(std::move(batch)));
  }
  co_await fm_send_json(clip, std::move(message));
}

void fm_transfer_record(ClipShared& clip, std::uint32_t id, std::string_view dir,
                        const std::vector<session::FileEntry>& files, std::string_view state, std::string_view path,
                        std::uint64_t done, std::uint64_t total) {
  std::vector<std::pair<std::string, std::uint64_t>> list;
  if (state == "start") list = transfer_file_list(files);
  if (state != "progress") {
    auto rec = transfer_record(id, dir, state, list, done, total);
    json::Object members = std::move(*rec.if_object());
    members.emplace_back("path", json::Value(std::string(path)));
    members.emplace_back("via", json::Value("fm"));
    clip_record_push(clip, PendingRecord{clip_wall_ms(clip), fm_sorted(std::move(members))});
  }
  transfer_event_emit(clip, id, dir, "files", std::move(list), done, total, state);
}

void fm_record_op(ClipShared& clip, std::string_view op, json::Value value) {
  if (auto* o = value.if_object()) {
    json::Object members = std::move(*o);
    members.emplace_back("op", json::Value(std::string(op)));
    members.emplace_back("via", json::Value("fm"));
    value = fm_sorted(std::move(members));
  }
  clip_record_push(clip, PendingRecord{clip_wall_ms(clip), std::move(value)});
}

void fm_op_event(ClipShared& clip, std::string_view op, std::vector<std::string> paths) {
  const auto id = fm_take_xid(clip);
  std::vector<std::pair<std::string, std::uint64_t>> names;
  names.reserve(paths.size());
  for (auto& p : paths) names.emplace_back(std::move(p), 0);
  transfer_event_emit(clip, id, op == "browse" ? "from_host" : "to_host", "fm", std::move(names), 0, 0, op);
}

void fm_first_browse_event(ClipShared& clip, const std::string& path) {
  if (clip.browse_announced.exchange(true)) return;
  fm_op_event(clip, "browse", {path});
}

}  // namespace pontra::transfer
