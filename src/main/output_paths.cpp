/*
 * Decides from file metadata alone whether the output paths of a run can be used, without opening
 * or creating a file. The clash check turns the input and each output into an identity and
 * compares them pairwise; the writability check looks at the file, or at its folder when the file
 * is not there yet. Both go through --json before --html and stop at the first problem, returned
 * as text for the user, with nullopt meaning none. The answers describe the file system at the
 * moment of the call.
 */
#include "main/output_paths.hpp"

#include "common/errors.hpp"

#include <cerrno>
#include <system_error>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// A device or a pipe (/dev/null, /dev/stdout) holds nothing to destroy:
// such a file never clashes.
struct FileIdentity {
    // Stays true for a path that does not exist yet, so two outputs naming the same new file still
    // clash.
    bool holds_data = true;
    std::optional<std::pair<dev_t, ino_t>> device_inode;
    std::string resolved;  // empty for standard input
};

FileIdentity identity_of(const std::string& path)
{
    FileIdentity identity;
    struct stat status{};
    const bool exists = path == "-" ? ::fstat(STDIN_FILENO, &status) == 0 : ::stat(path.c_str(), &status) == 0;
    if (exists) {
        identity.holds_data = S_ISREG(status.st_mode);
        identity.device_inode = std::pair{status.st_dev, status.st_ino};
    }
    if (path != "-") {
        std::error_code error;
        // Works for files still to be created: weakly_canonical resolves the part of the path that
        // exists and keeps the rest. In /tmp, "out.json" and "./out.json" both become
        // /tmp/out.json.
        const std::filesystem::path absolute = std::filesystem::absolute(path, error).lexically_normal();
        const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
        identity.resolved = (error ? absolute : resolved).string();
    }
    return identity;
}

// Device and inode decide when both files exist, which also catches hard links under different
// names. Otherwise the resolved paths are compared, and an empty one, standard input, matches
// nothing.
bool same_file(const FileIdentity& a, const FileIdentity& b)
{
    if (!a.holds_data || !b.holds_data) {
        return false;
    }
    if (a.device_inode && b.device_inode) {
        return *a.device_inode == *b.device_inode;
    }
    return !a.resolved.empty() && a.resolved == b.resolved;
}

std::string clash_text(const std::string& option, const std::string& path, const std::string& other)
{
    return option + " names " + other + " (" + path +
           "): writing it would destroy what the other holds; give each file its own path";
}

}  // namespace

std::optional<std::string> output_path_clash(const std::optional<std::string>& input_path,
                                             const AnalysisArgs& analysis)
{
    std::vector<std::pair<std::string, const std::optional<std::string>*>> outputs = {
        {"--json", &analysis.json_path}, {"--html", &analysis.html_path}};
    std::optional<FileIdentity> input;
    if (input_path) {
        input = identity_of(*input_path);
    }
    // The output already accepted, kept with its option so that a clash can name it: with both on
    // one file, --html is refused as "the same file as --json".
    std::optional<std::pair<std::string, FileIdentity>> earlier;
    for (const auto& [option, path] : outputs) {
        if (!*path) {
            continue;
        }
        const FileIdentity output = identity_of(**path);
        if (input && same_file(output, *input)) {
            return clash_text(option, **path, "the recording itself");
        }
        if (earlier && same_file(output, earlier->second)) {
            return clash_text(option, **path, "the same file as " + earlier->first);
        }
        earlier.emplace(option, output);
    }
    return std::nullopt;
}

namespace {

// Nullopt when path can be written. An existing file needs write permission on itself; a missing
// one needs a folder that accepts a new entry.
std::optional<std::error_code> unwritable(const std::string& path)
{
    // Reads errno when called, so it must run right after the call that failed, before anything
    // else can change errno.
    const auto error = [] { return std::error_code(errno, std::system_category()); };
    struct stat status{};
    if (::stat(path.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            return std::make_error_code(std::errc::is_a_directory);
        }
        if (::access(path.c_str(), W_OK) != 0) {
            return error();
        }
        return std::nullopt;
    }
    // Only ENOENT leads on to the folder check; another error, such as a folder on the way that
    // may not be searched, is the answer itself.
    if (errno != ENOENT) {
        return error();
    }
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // A bare name such as "out.json" has an empty parent path, which stat would refuse; it means
    // the current folder.
    if (folder.empty()) {
        folder = ".";
    }
    if (::stat(folder.c_str(), &status) != 0) {
        return error();
    }
    if (!S_ISDIR(status.st_mode)) {
        return std::make_error_code(std::errc::not_a_directory);
    }
    // Creating a file in a folder takes both write and search permission on it.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        return error();
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> output_path_unwritable(const AnalysisArgs& analysis)
{
    for (const auto& [option, path] : {std::pair{"--json", &analysis.json_path}, {"--html", &analysis.html_path}}) {
        if (!*path) {
            continue;
        }
        if (auto error = unwritable(**path)) {
            return std::string(option) + " " + **path + " cannot be written: " + io_error_text(*error) +
                   "; give it a path in a folder that exists and that you may write to";
        }
    }
    return std::nullopt;
}
