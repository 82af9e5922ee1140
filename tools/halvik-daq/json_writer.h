// A small writer of indented JSON, for the metadata files the tool writes beside its data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Members are written in the order they are added. A key is needed inside an object and
// ignored inside an array. Texts are UTF-8 and escaped as JSON requires; a number that is not
// finite is written as null.
class JsonWriter {
 public:
  void beginObject(std::string_view key = {});
  void endObject();
  void beginArray(std::string_view key = {});
  void endArray();
  void text(std::string_view key, std::string_view value);
  void number(std::string_view key, double value);
  void integer(std::string_view key, std::int64_t value);
  void boolean(std::string_view key, bool value);
  void null(std::string_view key);

  // The document, ending with a line end once the outermost value is closed.
  const std::string& result() const { return out_; }

 private:
  void member(std::string_view key);
  void close(char bracket);

  std::string out_;
  struct Level {
    bool array;
    bool empty;
  };
  std::vector<Level> levels_;
};

// `text` as a JSON string, quotes included.
std::string jsonQuoted(std::string_view text);

}  // namespace cli
