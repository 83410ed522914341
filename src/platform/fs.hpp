// File helpers shared by every package.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace murvex::platform::fs {

namespace stdfs = std::filesystem;

// `$HOME/Library`, or MURVEX_USER_DATA_DIR when set.
stdfs::path library_root();

// Writes to a unique sibling temporary file, flushes (and fsyncs when `sync`),
// then renames over `target`. Creates the parent folder. False on failure.
bool atomic_write(const stdfs::path& target, std::string_view bytes, bool sync = true);

// The whole file, or none when it cannot be read or is larger than `max_bytes`.
std::optional<std::string> read_file(const stdfs::path& path, std::size_t max_bytes = 64 << 20);

// True when `path` resolves (symlinks followed) to a regular file inside `folder`.
bool is_regular_file_inside(const stdfs::path& path, const stdfs::path& folder);

// Removes `path` only when it is a regular file inside `folder`.
bool remove_file_inside(const stdfs::path& path, const stdfs::path& folder);

}  // namespace murvex::platform::fs
