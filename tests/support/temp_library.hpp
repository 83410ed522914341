// A fresh Library root (MURVEX_USER_DATA_DIR) for one test, removed after it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace murvex::testkit {

// Sets an environment variable for the life of the object, then puts back what
// was there before (or removes it).
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

class TempLibrary {
public:
    TempLibrary();
    ~TempLibrary();
    TempLibrary(const TempLibrary&) = delete;
    TempLibrary& operator=(const TempLibrary&) = delete;
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
    std::optional<ScopedEnv> env_;
};

// A fresh empty folder, removed with the object.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "murvex-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Where tests leave files for people to look at (pictures, logs).
std::filesystem::path test_output_dir();

}  // namespace murvex::testkit
