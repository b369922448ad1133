#pragma once
// The admin endpoints: the fixed pages under /-/, /metrics, the PAC file, the static routes and
// "not found", chosen by the request path alone.

#include <cstddef>

#include "admin/response.hpp"
#include "admin/state.hpp"

namespace oxbrow::admin {

// The most a route-explanation body may hold.
inline constexpr std::size_t ROUTE_EXPLAIN_BODY_LIMIT = 16384;

// How reading the request's body went.
enum class BodyRead { Complete, TooLarge, Failed };

Response admin_routes(const AdminState& state, const Request& request, BodyRead body);

}  // namespace oxbrow::admin
