#include "engine/modules/travok/rec.hpp"

#include "engine/util/json_reader.hpp"

namespace pontra::modules::travok {

Result<Rec> read_rec(const json::Value& v) {
  Rec r;
  json::Record rec(v, "Rec", json::Form::object_or_array);
  rec.field("path", r.path, json::required)
      .field("stored", r.stored, json::required)
      .field("at", r.at, json::required)
      .field("reason", r.reason, json::required);
  return rec.finish(std::move(r));
}

json::Value rec_value(const Rec& r) {
  json::Value o = json::Value::object();
  o.add("path", json::Value(r.path));
  o.add("stored", json::Value(r.stored));
  o.add("at", json::Value(r.at));
  o.add("reason", json::Value(r.reason));
  return o;
}

}  // namespace pontra::modules::travok
