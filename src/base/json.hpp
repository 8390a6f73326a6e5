// JSON through Boost.JSON (compiled into zof_base from its header-only form,
// so no separate Boost library package is needed).
#pragma once

#include <boost/json.hpp>

namespace zof {
namespace json = boost::json;
}
