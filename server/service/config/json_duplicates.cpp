/*
 * Finds repeated keys in JSON text, which a parsed value would otherwise collapse silently.
 * CheckDuplicateKeys drives boost::json's event-level basic_parser with a handler that ignores
 * every value and records each object's keys. The parse stops at the first repeat.
 */
#include "json_duplicates.h"

#include <boost/json/basic_parser_impl.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"

namespace torvik::service {
namespace {

using boost::json::string_view;
using boost::system::error_code;

// Keeps the keys seen so far at every open object; arrays push an empty level of their own
// so that the objects inside them start afresh.
struct DuplicateKeyHandler {
  // Every size limit is the largest size_t, so the parser refuses no text for its size.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // One set per open container: objects collect keys in theirs, and popping on close discards
  // them.
  std::vector<std::set<std::string>> levels;
  // Keys can arrive in parts; they build up here and are cleared once a key is accepted.
  std::string key;
  std::string duplicate;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) {
    levels.emplace_back();
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    levels.pop_back();
    return true;
  }
  bool on_object_begin(error_code&) {
    levels.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    levels.pop_back();
    return true;
  }
  bool on_string_part(string_view, std::size_t, error_code&) { return true; }
  bool on_string(string_view, std::size_t, error_code&) { return true; }
  bool on_key_part(string_view part, std::size_t, error_code&) {
    key.append(part.data(), part.size());
    return true;
  }
  // set::insert reports false for a key already in the current object, e.g. the second "a" in
  // {"a":1,"a":2}.
  bool on_key(string_view part, std::size_t, error_code& ec) {
    key.append(part.data(), part.size());
    if (!levels.back().insert(key).second) {
      duplicate = key;
      // The message names the key alone, not its path, so {"nodes":[{"id":"a","id":"b"}]} reports
      // only "id".
      ec = boost::json::error::syntax;  // stops the parse; `duplicate` tells why
      return false;
    }
    key.clear();
    return true;
  }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, string_view, error_code&) { return true; }
  bool on_uint64(std::uint64_t, string_view, error_code&) { return true; }
  bool on_double(double, string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

}  // namespace

Error CheckDuplicateKeys(std::string_view json) {
  boost::json::basic_parser<DuplicateKeyHandler> parser(boost::json::parse_options{});
  error_code ec;
  // more=false treats the text as complete; the error code is not examined, so any other syntax
  // error just ends the parse with no duplicate recorded and an empty Error is returned.
  parser.write_some(false, json.data(), json.size(), ec);
  if (!parser.handler().duplicate.empty()) {
    return Errorf("duplicate key %q", parser.handler().duplicate);
  }
  return Error();
}

}  // namespace torvik::service
