// Per-bundle user defaults: one JSON object per bundle identifier under
// `<Library>/Preferences/<identifier>.json`, re-read on every access so that
// other processes' writes are seen.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace murvex::platform::defaults {

class UserDefaults {
public:
    explicit UserDefaults(std::string bundle_identifier);
    std::optional<nlohmann::json> get(const std::string& key) const;
    bool set(const std::string& key, const nlohmann::json& value);
    bool remove(const std::string& key);
    std::filesystem::path path() const;

private:
    nlohmann::ordered_json read() const;
    std::string identifier_;
};

// The defaults of the running bundle ("murvex" outside a bundle).
UserDefaults standard();

}  // namespace murvex::platform::defaults
