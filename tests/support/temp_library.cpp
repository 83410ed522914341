/*
 * Scoped test resources: folders made by mkdtemp and removed recursively on destruction, and
 * ScopedEnv, which sets a variable and later restores or unsets it; TempLibrary combines both.
 */
#include "temp_library.hpp"

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace murvex::testkit {

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp fills in the XXXXXX in place and creates the folder for the owner only.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    // An unset variable leaves previous_ empty, so the destructor unsets it rather than setting an
    // empty value.
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (previous_) ::setenv(name_.c_str(), previous_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

TempLibrary::TempLibrary() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "murvex-lib-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    env_.emplace("MURVEX_USER_DATA_DIR", root_.string());
}

TempLibrary::~TempLibrary() {
    // The variable is restored before its folder is removed.
    env_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

std::filesystem::path test_output_dir() {
    std::filesystem::path dir = MURVEX_TEST_OUTPUT_DIR;
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace murvex::testkit
