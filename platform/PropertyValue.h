// Values kept in the user defaults: text, raw bytes, dictionaries and arrays,
// nested freely. Dictionaries are ordered by key, so their iteration order
// (and the file written from them) does not depend on insertion history.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::platform {

class PropertyValue;
using Bytes = std::vector<std::uint8_t>;
using PropertyDictionary = std::map<std::string, PropertyValue>;
using PropertyArray = std::vector<PropertyValue>;

class PropertyValue {
  public:
    enum class Kind { text, bytes, dictionary, array };

    PropertyValue() : v_(std::string()) {}
    PropertyValue(std::string text) : v_(std::move(text)) {}
    PropertyValue(const char *text) : v_(std::string(text)) {}
    PropertyValue(Bytes bytes) : v_(std::move(bytes)) {}
    PropertyValue(PropertyDictionary dict) : v_(std::move(dict)) {}
    PropertyValue(PropertyArray array) : v_(std::move(array)) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }

    // Each accessor returns nullptr when the value is of another kind.
    const std::string *text() const { return std::get_if<std::string>(&v_); }
    const Bytes *bytes() const { return std::get_if<Bytes>(&v_); }
    const PropertyDictionary *dictionary() const { return std::get_if<PropertyDictionary>(&v_); }
    PropertyDictionary *dictionary() { return std::get_if<PropertyDictionary>(&v_); }
    const PropertyArray *array() const { return std::get_if<PropertyArray>(&v_); }
    PropertyArray *array() { return std::get_if<PropertyArray>(&v_); }

    bool operator==(const PropertyValue &other) const { return v_ == other.v_; }

  private:
    // The alternatives' order matches Kind.
    std::variant<std::string, Bytes, PropertyDictionary, PropertyArray> v_;
};

const char *kindName(PropertyValue::Kind kind);

}  // namespace corvane::platform
