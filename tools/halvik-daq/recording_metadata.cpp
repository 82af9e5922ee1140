/*
 * Builds the JSON metadata file that accompanies a CSV recording, plus the UTC timestamp text it
 * uses and a routine that writes a text file. metadataJson emits the keys of RecordingMetadata in
 * a fixed order through JsonWriter's begin/end calls, which must pair. While finished is false the
 * JSON says the recording is running and carries no end figures.
 */
#include "recording_metadata.h"

#include <cstdio>

#include "instrument.h"
#include "json_writer.h"

namespace cli {

std::string utcTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Flooring to milliseconds first makes subseconds() count milliseconds; for example,
  // 12:34:56.7899 shows as .789. floor rather than truncation keeps the date right for times
  // before the epoch.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss time{ms - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

std::string metadataPathFor(const std::string& dataPath) { return dataPath + ".json"; }

std::string metadataJson(const RecordingMetadata& m) {
  const HalvikDaqDeviceInfo& i = m.info;
  JsonWriter j;
  j.beginObject();
  j.text("format", "halvik-daq CSV");
  j.integer("format_version", 1);
  j.text("data_file", m.dataFile);
  j.beginArray("columns");
  const struct {
    const char* name;
    const char* unit;
    const char* meaning;
  } columns[] = {
      {"time_s", "s", "time since the start of acquisition"},
      {"value", i.unit, "the scaled value, tare offset subtracted"},
      {"raw", "count", "the converter code"},
      {"flags", "", "bits: 1 alarm, 2 samples lost before this one, 4 simulated, 8 out of range, 16 not finite"},
  };
  for (const auto& c : columns) {
    j.beginObject();
    j.text("name", c.name);
    // An empty unit is written as JSON null rather than an empty string; this also applies to the
    // value column when the instrument's unit is empty.
    if (c.unit[0] != '\0') {
      j.text("unit", c.unit);
    } else {
      j.null("unit");
    }
    j.text("meaning", c.meaning);
    j.endObject();
  }
  j.endArray();

  j.beginObject("instrument");
  j.text("model", i.model);
  j.text("vendor", i.vendor);
  j.text("serial", i.serial);
  char firmware[32];
  std::snprintf(firmware, sizeof firmware, "%u.%u.%u", static_cast<unsigned>(i.firmware_major),
                static_cast<unsigned>(i.firmware_minor), static_cast<unsigned>(i.firmware_patch));
  j.text("firmware", firmware);
  j.text("resource", i.resource);
  j.boolean("simulated", i.simulated != 0);
  j.endObject();

  j.number("sample_rate_hz", i.sample_rate_hz);
  j.text("unit", i.unit);
  j.text("scaling", scalingName(i.active_scaling));
  // The scale source takes tedsApplied into account, so a nameplate read from TEDS is reported as
  // such.
  const ScaleSource source = scaleSource(i, m.sensor, m.tedsApplied);
  j.text("scale_source", scaleSourceText(source));
  j.integer("gain", i.gain);
  // There are three cases: the simulator's scale with only its unit, a configured nameplate tagged
  // as coming from the TEDS or the instrument, or null when neither applies.
  if (source == ScaleSource::SimulatorScale) {
    // The simulator's scale has no sensitivity or range to record, only its unit.
    j.beginObject("nameplate");
    j.text("source", "simulator");
    j.text("unit", i.unit);
    j.endObject();
  } else if (m.sensor.configured) {
    j.beginObject("nameplate");
    j.text("source", source == ScaleSource::TedsNameplate ? "TEDS" : "instrument");
    j.text("unit", halvik_daq_unit_symbol(m.sensor.unit_code));
    j.integer("unit_code", m.sensor.unit_code);
    j.number("sensitivity_mv_per_v", m.sensor.sensitivity);
    j.number("range", m.sensor.range);
    j.integer("sensor_type", m.sensor.sensor_type);
    j.integer("serial_number", m.sensor.serial_number);
    j.endObject();
  } else {
    j.null("nameplate");
  }
  j.number("tare_offset", i.tare_offset);
  j.text("start_time_utc", utcTimestamp(m.started));
  j.text("sdk_version", halvik_daq_sdk_version());
  j.integer("interface_version", halvik_daq_abi_version());

  j.boolean("finished", m.finished);
  // End figures appear only once finished is set, and the session's counters only when haveStats
  // is also set.
  if (m.finished) {
    j.integer("samples_written", static_cast<std::int64_t>(m.samplesWritten));
    if (m.haveStats) {
      j.integer("samples_received", static_cast<std::int64_t>(m.stats.samples_received));
      j.integer("samples_dropped", static_cast<std::int64_t>(m.stats.samples_dropped));
      j.integer("samples_invalid", static_cast<std::int64_t>(m.stats.samples_invalid));
    }
    j.text("ended_by", m.endedBy);
  }
  j.endObject();
  return j.result();
}

bool writeTextFile(const std::string& path, const std::string& text) {
  // Binary mode writes the text byte for byte without newline translation, and "w" replaces any
  // existing content.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose runs even after a short write, and its failure counts too, since buffered bytes only
  // reach the file there.
  return (std::fclose(f) == 0) && written;
}

}  // namespace cli
