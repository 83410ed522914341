/*
 * Resolves the per-user data folder from the environment and provides file helpers: writing a file
 * by renaming a fully written temporary over it, reading a whole file under a size cap, and
 * testing or removing a path only after resolving it to a regular file under a given folder.
 * remove_file_inside runs the containment test first, then resolves the path again for the
 * deletion. Failures come back as false or an empty optional.
 */
#include "platform/fs.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace murvex::platform::fs {

stdfs::path library_root() {
    // An empty value counts as unset and falls through to HOME.
    if (const char* dir = std::getenv("MURVEX_USER_DATA_DIR"); dir && *dir) return stdfs::path(dir);
    const char* home = std::getenv("HOME");
    // Without a usable HOME the result is /tmp/Library.
    return stdfs::path(home && *home ? home : "/tmp") / "Library";
}

bool atomic_write(const stdfs::path& target, std::string_view bytes, bool sync) {
    std::error_code ec;
    // Errors are ignored here; a missing folder shows up as the open below failing.
    if (target.has_parent_path()) stdfs::create_directories(target.parent_path(), ec);
    // A unique temporary name: several processes may write the same target.
    std::random_device rd;
    auto tmp = target;
    // Gives e.g. "x.json.tmp.4242.<random>" beside the target, so the rename stays within one
    // directory.
    tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(rd());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A signal interrupted the call before anything was written; retry the same range.
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write also fails, so the loop cannot spin without progress.
        if (n <= 0) {
            ::close(fd);
            stdfs::remove(tmp, ec);
            return false;
        }
        // Partial writes advance the offset: for 100 bytes, a first write of 60 leaves 40 written
        // from offset 60.
        done += static_cast<std::size_t>(n);
    }
    if (sync && ::fsync(fd) != 0) {
        ::close(fd);
        stdfs::remove(tmp, ec);
        return false;
    }
    ::close(fd);
    // rename replaces an existing target in one step, so readers see the old or the new content.
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        stdfs::remove(tmp, ec);
        return false;
    }
    return true;
}

std::optional<std::string> read_file(const stdfs::path& path, std::size_t max_bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data;
    char buf[65536];
    // The last short read sets failbit but leaves gcount() above zero, so its bytes are still
    // appended.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        data.append(buf, static_cast<std::size_t>(in.gcount()));
        // Checked per chunk, so reading stops soon after the cap; a file of exactly max_bytes is
        // accepted.
        if (data.size() > max_bytes) return std::nullopt;
    }
    return data;
}

bool is_regular_file_inside(const stdfs::path& path, const stdfs::path& folder) {
    std::error_code ec;
    // canonical follows symlinks and fails when the path does not exist.
    const auto real = stdfs::canonical(path, ec);
    if (ec) return false;
    const auto root = stdfs::canonical(folder, ec);
    if (ec) return false;
    if (!stdfs::is_regular_file(real, ec)) return false;
    auto rel = real.lexically_relative(root);
    // With root /lib, /lib/a/b.txt gives "a/b.txt" and passes; /other/x gives "../other/x" and the
    // folder itself gives "."; both fail.
    return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute() && rel != ".";
}

bool remove_file_inside(const stdfs::path& path, const stdfs::path& folder) {
    if (!is_regular_file_inside(path, folder)) return false;
    std::error_code ec;
    // The canonical path is removed, so for a symlink the file it resolves to goes, not the link.
    return stdfs::remove(stdfs::canonical(path, ec), ec);
}

}  // namespace murvex::platform::fs
