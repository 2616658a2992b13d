// Test-only: what the tests read from JSON objects.
#pragma once

#include <string>
#include <vector>

#include <boost/json/object.hpp>

namespace json_test {

/// The object's keys, in their order.
inline std::vector<std::string> keys_of(const boost::json::object& obj)
{
    std::vector<std::string> out;
    for (const auto& kv : obj)
        out.emplace_back(kv.key());
    return out;
}

} // namespace json_test
