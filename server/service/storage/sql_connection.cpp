/*
 * Holds the engine-neutral half of the SQL layer: the shared error sentinels, a saturating
 * deadline, SqlRow's lenient readers, and the Query and Exec helpers. Exec runs through Query,
 * which runs through PrepareBound. Every text argument is checked as storable before the engine
 * prepares anything. Arguments are then bound by position from 1, and the statement is stepped to
 * its end, with each column copied as text or NULL.
 */
#include "service/storage/sql_connection.h"

#include <charconv>

#include "base/format.h"

namespace torvik::service {

const Error& SqlRetryable() {
  // A function-local static is built once on first call, so every engine and caller gets the same
  // object to wrap as a cause and compare with Error::Is.
  static const Error error = Error::New("transaction conflict");
  return error;
}

const Error& SqlUniqueViolation() {
  static const Error error = Error::New("unique constraint violated");
  return error;
}

TimePoint DeadlineAfter(Duration timeout) {
  const TimePoint now = std::chrono::steady_clock::now();
  if (timeout <= Duration::zero()) return now;
  // Comparing against max - now instead of adding first keeps now + timeout from overflowing, so
  // Duration::max() yields TimePoint::max().
  if (timeout >= TimePoint::max() - now) return TimePoint::max();
  return now + timeout;
}

bool SqlRow::IsNull(size_t column) const {
  return column >= values_.size() || std::holds_alternative<std::monostate>(values_[column]);
}

int64_t SqlRow::Int(size_t column) const {
  if (column >= values_.size()) return 0;
  if (const auto* number = std::get_if<int64_t>(&values_[column])) return *number;
  // Rows built by Query hold only strings and monostate, so this is the branch they take.
  // from_chars leaves value at 0 when the text does not start with a number, and stops at the
  // first non-digit, so "12x" gives 12.
  if (const auto* text = std::get_if<std::string>(&values_[column])) {
    int64_t value = 0;
    std::from_chars(text->data(), text->data() + text->size(), value);
    return value;
  }
  return 0;
}

std::string SqlRow::Text(size_t column) const {
  if (column >= values_.size()) return "";
  if (const auto* text = std::get_if<std::string>(&values_[column])) return *text;
  if (const auto* number = std::get_if<int64_t>(&values_[column])) return std::to_string(*number);
  return "";
}

namespace {

// PostgreSQL keeps only valid UTF-8 without NUL (libpq would cut a text at its NUL); SQLite
// is held to the same, so that both engines accept the same values.
bool StorableText(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == 0) return false;
    // The lead byte gives the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
    // 11110xxx is 4. Anything else, a stray continuation byte included, gives 0 and is refused.
    size_t length = byte < 0x80           ? 1
                    : (byte >> 5) == 0x6  ? 2
                    : (byte >> 4) == 0xe  ? 3
                    : (byte >> 3) == 0x1e ? 4
                                          : 0;
    if (length == 0 || i + length > text.size()) return false;
    // Masking strips the length marker: for C3 A9 that is 0xC3 & 0x1f = 0x03, and the loop then
    // makes (0x03 << 6) | 0x29 = 0xE9.
    uint32_t code = length == 1 ? byte : byte & (0x7f >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next >> 6) != 0x2) return false;
      code = (code << 6) | (next & 0x3f);
    }
    // No overlong forms, no surrogates, nothing above U+10FFFF.
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // kSmallest is indexed by length; C0 80 decodes to 0, below 0x80, so this overlong two-byte
    // form is refused.
    if (code < kSmallest[length] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) {
      return false;
    }
    i += length;
  }
  return true;
}

Result<std::unique_ptr<SqlStatement>> PrepareBound(SqlConnection& connection, std::string_view sql,
                                                   std::initializer_list<SqlArg> args) {
  int index = 1;
  for (const SqlArg& arg : args) {
    // Every argument is validated before Prepare, so a bad text fails without preparing anything;
    // the error counts parameters from 1, like the placeholders.
    if (const auto* text = std::get_if<std::string_view>(&arg); text && !StorableText(*text)) {
      return Errorf("text parameter %d holds a NUL byte or is not valid UTF-8", index);
    }
    ++index;
  }
  auto statement = connection.Prepare(sql);
  if (!statement) return statement.error();
  index = 1;
  // An argument holding nullptr falls to the last branch and binds NULL.
  for (const SqlArg& arg : args) {
    if (const auto* number = std::get_if<int64_t>(&arg)) {
      (*statement)->BindInt(index, *number);
    } else if (const auto* text = std::get_if<std::string_view>(&arg)) {
      (*statement)->BindText(index, *text);
    } else {
      (*statement)->BindNull(index);
    }
    ++index;
  }
  return statement;
}

}  // namespace

Result<std::vector<SqlRow>> Query(SqlConnection& connection, std::string_view sql,
                                  std::initializer_list<SqlArg> args) {
  auto statement = PrepareBound(connection, sql, args);
  if (!statement) return statement.error();
  std::vector<SqlRow> rows;
  for (;;) {
    auto more = (*statement)->Step();
    if (!more) return more.error();
    if (!*more) break;
    const int columns = (*statement)->ColumnCount();
    std::vector<SqlRow::Value> values;
    values.reserve(columns);
    // Columns are read only through ColumnText, so SqlRow::Int parses the decimal text later; NULL
    // becomes monostate so that IsNull can tell it from an empty string.
    for (int c = 0; c < columns; ++c) {
      if ((*statement)->ColumnIsNull(c)) {
        values.emplace_back(std::monostate());
      } else {
        values.emplace_back((*statement)->ColumnText(c));
      }
    }
    rows.emplace_back(std::move(values));
  }
  return rows;
}

Error Exec(SqlConnection& connection, std::string_view sql, std::initializer_list<SqlArg> args) {
  auto rows = Query(connection, sql, args);
  // The rows are discarded; on success the default Error comes back, which the tests treat as
  // false.
  return rows.error();
}

}  // namespace torvik::service
