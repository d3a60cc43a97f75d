#pragma once

#include "platform/error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

struct pg_result;

namespace platform::pg {

// An error the server reported for a statement. Carried as the typed cause of the statement's
// error, so a caller can tell a unique violation ("23505") from a lost connection.
struct ServerError {
  std::string severity;  // "ERROR", "FATAL", ...
  std::string sqlstate;  // five characters, e.g. "42P01"
  std::string message;   // the primary message
  std::string detail;    // may be empty
};

class Result;

// One row of a result, valid while its Result lives. Values come as text (or NULL); the typed
// getters check the column's type as the server declared it, so a column of the wrong type is an
// error naming the column rather than a silently converted value.
class Row {
 public:
  Row(const Result& result, std::size_t index) : result_(&result), index_(index) {}

  // The value's text, nullopt for NULL. Throws std::out_of_range for a column past the end.
  [[nodiscard]] const std::optional<std::string>& raw(std::size_t column) const;

  // T is std::string (text, varchar, char, name), std::int32_t (int4), std::int64_t (int8), bool,
  // double (float8), or std::optional of one of them (NULL gives nullopt; for the others NULL is
  // an error).
  template <class T>
  [[nodiscard]] std::expected<T, Error> get(std::string_view column) const;
  template <class T>
  [[nodiscard]] std::expected<T, Error> get(std::size_t column) const;

 private:
  const Result* result_;
  std::size_t index_;
};

class Result {
 public:
  struct Column {
    std::string name;
    unsigned int type_oid;
  };

  Result() = default;
  // Copies what the library returned; the caller still owns and clears it.
  static Result from(const pg_result* result);

  [[nodiscard]] const std::vector<Column>& columns() const { return columns_; }
  [[nodiscard]] std::optional<std::size_t> column_index(std::string_view name) const;
  [[nodiscard]] std::size_t size() const { return rows_; }
  [[nodiscard]] bool empty() const { return rows_ == 0; }
  [[nodiscard]] Row operator[](std::size_t row) const { return Row(*this, row); }
  // Rows written by INSERT, UPDATE, DELETE (and rows returned by SELECT); 0 when not reported.
  [[nodiscard]] std::uint64_t affected_rows() const { return affected_; }

  class iterator {
   public:
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Result* r, std::size_t i) : r_(r), i_(i) {}
    Row operator*() const { return Row(*r_, i_); }
    iterator& operator++() { ++i_; return *this; }
    iterator operator++(int) { auto old = *this; ++i_; return old; }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const Result* r_ = nullptr;
    std::size_t i_ = 0;
  };
  [[nodiscard]] iterator begin() const { return {this, 0}; }
  [[nodiscard]] iterator end() const { return {this, rows_}; }

 private:
  friend class Row;
  std::vector<Column> columns_;
  std::vector<std::optional<std::string>> cells_;  // row after row
  std::size_t rows_ = 0;
  std::uint64_t affected_ = 0;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
  using inner = T;
};

// Checks the column's type for T and reads the value; a NULL is reported as nullopt.
template <class T>
std::expected<std::optional<T>, Error> decode(const Result::Column& column,
                                              const std::optional<std::string>& value);
extern template std::expected<std::optional<std::string>, Error> decode<std::string>(
    const Result::Column&, const std::optional<std::string>&);
extern template std::expected<std::optional<std::int32_t>, Error> decode<std::int32_t>(
    const Result::Column&, const std::optional<std::string>&);
extern template std::expected<std::optional<std::int64_t>, Error> decode<std::int64_t>(
    const Result::Column&, const std::optional<std::string>&);
extern template std::expected<std::optional<bool>, Error> decode<bool>(
    const Result::Column&, const std::optional<std::string>&);
extern template std::expected<std::optional<double>, Error> decode<double>(
    const Result::Column&, const std::optional<std::string>&);

Error column_error(std::string_view column, std::string_view what);
}  // namespace detail

template <class T>
std::expected<T, Error> Row::get(std::size_t column) const {
  if (column >= result_->columns_.size()) {
    return std::unexpected(detail::column_error(std::to_string(column), "is past the last column"));
  }
  const auto& col = result_->columns_[column];
  const auto& value = raw(column);
  if constexpr (detail::is_optional<T>::value) {
    return detail::decode<typename detail::is_optional<T>::inner>(col, value);
  } else {
    auto decoded = detail::decode<T>(col, value);
    if (!decoded) return std::unexpected(std::move(decoded).error());
    if (!decoded->has_value()) return std::unexpected(detail::column_error(col.name, "is NULL"));
    return std::move(**decoded);
  }
}

template <class T>
std::expected<T, Error> Row::get(std::string_view column) const {
  auto index = result_->column_index(column);
  if (!index) return std::unexpected(detail::column_error(column, "is not in the result"));
  return get<T>(*index);
}

}  // namespace platform::pg
