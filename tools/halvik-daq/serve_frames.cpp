/*
 * Serializes instrument views and replies into compact JSON by appending to one string. Compact
 * writes comma-separated "key":value members. Nested objects and arrays are written by hand after
 * key(), and each nested object gets its own Compact, so its comma state starts fresh. Non-finite
 * numbers become null.
 */
#include "serve_frames.h"

#include <charconv>
#include <cmath>

#include "json_writer.h"

namespace cli {
namespace {

// Appends JSON members to one object without spaces.
class Compact {
 public:
  // The caller writes the opening brace; Compact only tracks whether a comma is due.
  explicit Compact(std::string& out) : out_(out) {}

  // Writes the separator, the quoted key and the colon; the value must be appended next.
  Compact& key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += jsonQuoted(k);
    out_ += ':';
    return *this;
  }
  Compact& text(std::string_view k, std::string_view v) {
    key(k);
    out_ += jsonQuoted(v);
    return *this;
  }
  Compact& number(std::string_view k, double v) {
    key(k);
    appendNumber(out_, v);
    return *this;
  }
  Compact& integer(std::string_view k, std::uint64_t v) {
    key(k);
    out_ += std::to_string(v);
    return *this;
  }
  Compact& boolean(std::string_view k, bool v) {
    key(k);
    out_ += v ? "true" : "false";
    return *this;
  }

  static void appendNumber(std::string& out, double v) {
    if (!std::isfinite(v)) {
      out += "null";
      return;
    }
    // 32 bytes hold the shortest text of any double, so to_chars does not run out of room.
    char text[32];
    // The shortest text that reads back as the same double.
    const auto r = std::to_chars(text, text + sizeof text, v);
    out.append(text, r.ptr);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// An absent value is sent as NaN, which appendNumber turns into null.
void optionalNumber(Compact& c, std::string_view k, const std::optional<double>& v) {
  c.number(k, v ? *v : NAN);
}

void instrumentObject(std::string& out, const InstrumentView& v, std::size_t index) {
  out += '{';
  Compact c(out);
  c.integer("index", index).text("name", v.name).text("label", v.label).text("model", v.model);
  c.text("serial", v.serial).text("unit", v.unit).boolean("simulated", v.simulated).number("rate", v.rateHz);
  // Rates are an array of numbers, each null if not finite.
  c.key("rates");
  out += '[';
  for (std::size_t i = 0; i < v.rates.size(); ++i) {
    if (i > 0) out += ',';
    Compact::appendNumber(out, v.rates[i]);
  }
  out += ']';
  c.integer("run", v.run).text("state", v.state);
  c.key("failure");
  // The failure object appears only in state "failed"; otherwise the member is null.
  if (v.state == "failed") {
    out += '{';
    Compact f(out);
    f.text("action", v.failedAction).text("status", v.statusName);
    f.key("code");
    // The code is a signed integer, so it is written directly; integer() takes unsigned values.
    out += std::to_string(v.failureStatus);
    f.text("text", v.failureText).text("meaning", v.failureMeaning);
    out += '}';
  } else {
    out += "null";
  }
  const LiveFigures& g = v.figures;
  c.integer("samples", g.samples);
  optionalNumber(c, "value", g.latest);
  c.number("valueTime", g.latestTime).integer("valueFlags", g.latestFlags);
  optionalNumber(c, "peak", g.peak);
  optionalNumber(c, "valley", g.valley);
  c.integer("flagsSeen", g.flagsSeen).number("achieved", v.achievedHz);
  c.integer("dropped", v.dropped).integer("invalid", v.invalid).number("tare", v.tareOffset);
  c.key("recording");
  // Without a recording the member is null.
  if (v.recording) {
    const InstrumentView::Recording& r = *v.recording;
    out += '{';
    Compact rc(out);
    rc.text("path", r.path).text("state", r.state).integer("written", r.written).integer("lost", r.lost);
    rc.integer("backlog", r.backlog).text("failure", r.failure);
    out += '}';
  } else {
    out += "null";
  }
  c.number("columnSeconds", v.columnSeconds);
  // [sequence, time, min, max] per column.
  c.key("columns");
  out += '[';
  for (std::size_t i = 0; i < v.columns.size(); ++i) {
    const PlotColumn& col = v.columns[i];
    if (i > 0) out += ',';
    out += '[';
    out += std::to_string(col.sequence);
    out += ',';
    Compact::appendNumber(out, col.time);
    out += ',';
    Compact::appendNumber(out, col.min);
    out += ',';
    Compact::appendNumber(out, col.max);
    out += ']';
  }
  // Closes the columns array and the instrument object opened at the top.
  out += "]}";
}

}  // namespace

// Builds {"type":"state","recordingDir":...,"instruments":[...]} with one object per view.
std::string stateFrame(std::span<const InstrumentView> views, std::string_view recordingDir) {
  std::string out = "{";
  Compact c(out);
  c.text("type", "state").text("recordingDir", recordingDir);
  c.key("instruments");
  out += '[';
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (i > 0) out += ',';
    // Each instrument's index is its position in views.
    instrumentObject(out, views[i], i);
  }
  out += "]}";
  return out;
}

std::string replyFrame(std::uint64_t id, bool ok, std::string_view text) {
  std::string out = "{";
  Compact c(out);
  c.text("type", "reply").integer("id", id).boolean("ok", ok).text("text", text);
  out += '}';
  return out;
}

}  // namespace cli
