/*
 * Holds the name and display text of each sanitize error kind in one table, which both accessors
 * index by the kind's numeric value.
 */
#include "ledger/sanitize_error.hpp"

namespace ledger {
namespace {

#define VARIANT(name, text) detail::VariantRow<SanitizeError::Kind>{SanitizeError::Kind::name, #name, text}
constexpr std::array<detail::VariantRow<SanitizeError::Kind>, SanitizeError::kind_count> kRows{{
    VARIANT(IndexOutOfBounds, "index out of bounds"),
    VARIANT(ValueOutOfBounds, "value out of bounds"),
    VARIANT(InvalidValue, "invalid value"),
    VARIANT(TooManyValues, "too many values"),
    VARIANT(InvalidActionAccountsOrdering, "invalid action accounts ordering"),
}};
#undef VARIANT
// The accessors below find a row by position alone, so the rows must stand in the enum's order.
static_assert(detail::rows_in_declaration_order(kRows));

}  // namespace

std::string_view SanitizeError::name() const { return kRows[static_cast<std::size_t>(kind_)].name; }
std::string_view SanitizeError::text() const { return kRows[static_cast<std::size_t>(kind_)].text; }

}  // namespace ledger
