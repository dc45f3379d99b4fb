// Reading the report document through the strict JSON reader and its record rules.

#include "engine/report/document.hpp"

#include <fmt/format.h>

#include "engine/util/json.hpp"

namespace pontra::report {
namespace {

using json::Form;
using json::Record;
using json::Value;

Result<Technician> read_technician(const Value& v) {
  Technician t;
  Record rec(v, "Technician", Form::object_or_array);
  rec.field("name", t.name).field("company", t.company).field("contact", t.contact).field("logo", t.logo);
  return rec.finish(std::move(t));
}

Result<Client> read_client(const Value& v) {
  Client c;
  Record rec(v, "Client", Form::object_or_array);
  rec.field("computer", c.computer).field("id", c.id).field("os", c.os);
  return rec.finish(std::move(c));
}

Result<ReportPerm> read_perm(const Value& v) {
  ReportPerm p;
  Record rec(v, "ReportPerm", Form::object_or_array);
  rec.field("input", p.input).field("clipboard", p.clipboard).field("files", p.files).field("audio", p.audio).field("recording", p.recording);
  return rec.finish(p);
}

Result<Session> read_session(const Value& v) {
  Session s;
  Record rec(v, "Session", Form::object_or_array);
  rec.field("started_at", s.started_at)
      .field("ended_at", s.ended_at)
      .field("viewer", s.viewer)
      .field("perm", s.perm, read_perm)
      .field("finance_events", s.finance_events);
  return rec.finish(std::move(s));
}

Result<Diagnostic> read_diagnostic(const Value& v) {
  Diagnostic d;
  Record rec(v, "Diagnostic", Form::object_or_array);
  rec.field("area", d.area).field("result", d.result).field("verdict", d.verdict).field("next", d.next);
  return rec.finish(std::move(d));
}

Result<FileItem> read_file(const Value& v) {
  FileItem f;
  Record rec(v, "FileItem", Form::object_or_array);
  rec.field("name", f.name).field("size", f.size).field("dir", f.dir);
  return rec.finish(std::move(f));
}

Result<CommandItem> read_command(const Value& v) {
  CommandItem c;
  Record rec(v, "CommandItem", Form::object_or_array);
  rec.field("cmd", c.cmd).field("result", c.result).field("at", c.at);
  return rec.finish(std::move(c));
}

Result<ToolRun> read_tool(const Value& v) {
  ToolRun t;
  Record rec(v, "ToolRun", Form::object_or_array);
  rec.field("app", t.app).field("version", t.version).field("time", t.time).field("files", t.files);
  return rec.finish(std::move(t));
}

Result<Screenshot> read_screenshot(const Value& v) {
  Screenshot s;
  Record rec(v, "Screenshot", Form::object_or_array);
  rec.field("image", s.image).field("caption", s.caption).field("at", s.at);
  return rec.finish(std::move(s));
}

// Any JSON number, narrowed to single precision.
Result<float> read_f32(const Value& v) {
  auto d = json::read_f64(v);
  if (!d) return fail(std::move(d).error());
  return static_cast<float>(*d);
}

Result<Section> read_section(const Value& v) {
  Section s;
  Record rec(v, "Section", Form::object_or_array);
  rec.field("title", s.title)
      .field("head", s.head)
      .field("rows", s.rows)
      .field("widths", s.widths, json::list_of(read_f32));
  return rec.finish(std::move(s));
}

// An object of texts; a key given twice keeps its later value.
Result<std::map<std::string, std::string, std::less<>>> read_labels(const Value& v) {
  const json::Object* o = v.if_object();
  if (!o) return fail(json::invalid_type(v, "a map"));
  std::map<std::string, std::string, std::less<>> out;
  for (const json::Member& m : *o) {
    auto s = json::read_string(m.value);
    if (!s) return fail(std::move(s).error());
    out.insert_or_assign(m.key, std::move(*s));
  }
  return out;
}

Result<std::pair<std::string, std::string>> read_pair(const Value& v) {
  const json::Array* a = v.if_array();
  if (!a) return fail(json::invalid_type(v, "a tuple of size 2"));
  if (a->size() != 2) return fail(fmt::format("invalid length {}, expected a tuple of size 2", a->size()));
  auto first = json::read_string((*a)[0]);
  if (!first) return fail(std::move(first).error());
  auto second = json::read_string((*a)[1]);
  if (!second) return fail(std::move(second).error());
  return std::pair{std::move(*first), std::move(*second)};
}

Result<Report> read_document(const Value& v) {
  Report r;
  Record rec(v, "Report", Form::object_or_array);
  rec.field("lang", r.lang)
      .field("number", r.number)
      .field("created_at", r.created_at)
      .field("utc_offset_min", r.utc_offset_min)
      .field("technician", r.technician, read_technician)
      .field("client", r.client, read_client)
      .field("session", r.session, read_session)
      .field("diagnostics", r.diagnostics, json::list_of(read_diagnostic))
      .field("files", r.files, json::list_of(read_file))
      .field("commands", r.commands, json::list_of(read_command))
      .field("tools", r.tools, json::list_of(read_tool))
      .field("note", r.note)
      .field("problem", r.problem)
      .field("recommendations", r.recommendations)
      .field("screenshots", r.screenshots, json::list_of(read_screenshot))
      .field("labels", r.labels, read_labels)
      .field("extra", r.extra, json::list_of(read_pair))
      .field("sections", r.sections, json::list_of(read_section))
      .field("summary", r.summary);
  return rec.finish(std::move(r));
}

}  // namespace

Result<Report> read_report(std::string_view text) {
  json::ReadOptions options;
  options.max_bytes = kMaxReportBytes;
  auto value = json::parse(text, options);
  if (!value) return fail(std::move(value).error());
  return read_document(*value);
}

}  // namespace pontra::report
