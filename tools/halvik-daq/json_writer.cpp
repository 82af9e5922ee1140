/*
 * Builds indented JSON text in one string, appending as calls arrive. Each value call first goes
 * through member, which writes the separator, the indentation and, inside an object, the quoted
 * key. The begin and end calls push and pop a Level that records whether the container is an array
 * and whether it is still empty. Indentation is two spaces per open level, and close uses the
 * emptiness flag so that an empty container comes out as {} or [] on one line. Calls must nest
 * correctly, since close needs an open level.
 */
#include "json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace cli {

std::string jsonQuoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;  // UTF-8 passes through
        }
    }
  }
  return out + "\"";
}

void JsonWriter::member(std::string_view key) {
  // With no open level, the value is the document itself, so it gets no separator, indentation or
  // key.
  if (!levels_.empty()) {
    Level& level = levels_.back();
    out_ += level.empty ? "\n" : ",\n";
    level.empty = false;
    out_.append(2 * levels_.size(), ' ');
    if (!level.array) out_ += jsonQuoted(key) + ": ";
  }
}

void JsonWriter::close(char bracket) {
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty) {
    out_ += "\n";
    out_.append(2 * levels_.size(), ' ');
  }
  out_ += bracket;
  if (levels_.empty()) out_ += "\n";
}

void JsonWriter::beginObject(std::string_view key) {
  member(key);
  out_ += "{";
  levels_.push_back({false, true});
}

void JsonWriter::endObject() { close('}'); }

void JsonWriter::beginArray(std::string_view key) {
  member(key);
  out_ += "[";
  levels_.push_back({true, true});
}

void JsonWriter::endArray() { close(']'); }

void JsonWriter::text(std::string_view key, std::string_view value) {
  member(key);
  out_ += jsonQuoted(value);
}

void JsonWriter::number(std::string_view key, double value) {
  member(key);
  if (!std::isfinite(value)) {
    out_ += "null";
    return;
  }
  // The shortest text that reads back as the same double.
  char digits[32];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, result.ptr);
}

void JsonWriter::integer(std::string_view key, std::int64_t value) {
  member(key);
  out_ += std::to_string(value);
}

void JsonWriter::boolean(std::string_view key, bool value) {
  member(key);
  out_ += value ? "true" : "false";
}

void JsonWriter::null(std::string_view key) {
  member(key);
  out_ += "null";
}

}  // namespace cli
