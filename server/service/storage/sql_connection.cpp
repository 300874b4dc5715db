#include "service/storage/sql_connection.h"

#include <charconv>

#include "base/format.h"

namespace torvik::service {

const Error& SqlRetryable() {
  static const Error error = Error::New("transaction conflict");
  return error;
}

const Error& SqlUniqueViolation() {
  static const Error error = Error::New("unique constraint violated");
  return error;
}

bool SqlRow::IsNull(size_t column) const {
  return column >= values_.size() || std::holds_alternative<std::monostate>(values_[column]);
}

int64_t SqlRow::Int(size_t column) const {
  if (column >= values_.size()) return 0;
  if (const auto* number = std::get_if<int64_t>(&values_[column])) return *number;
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

Result<std::unique_ptr<SqlStatement>> PrepareBound(SqlConnection& connection, std::string_view sql,
                                                   std::initializer_list<SqlArg> args) {
  auto statement = connection.Prepare(sql);
  if (!statement) return statement.error();
  int index = 1;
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
  return rows.error();
}

}  // namespace torvik::service
