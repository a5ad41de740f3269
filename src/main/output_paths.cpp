/*
 * Finds out whether a JSON or HTML output would land on the input or on the other output. Each
 * path is reduced to an identity, and identities are compared first with the input, then with the
 * earlier output. The files are only looked up, not opened.
 */
#include "main/output_paths.hpp"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// A device or a pipe (/dev/null, /dev/stdout) holds nothing to destroy:
// such a file never clashes.
struct FileIdentity {
    // Stays true for a path that does not exist yet, since two outputs could still create the same
    // file there.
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
        const std::filesystem::path absolute = std::filesystem::absolute(path, error).lexically_normal();
        const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
        // weakly_canonical resolves the part of the path that exists and keeps the rest, so a file
        // still to be created can be compared too.
        identity.resolved = (error ? absolute : resolved).string();
    }
    return identity;
}

bool same_file(const FileIdentity& a, const FileIdentity& b)
{
    if (!a.holds_data || !b.holds_data) {
        return false;
    }
    // When both files exist their inodes decide, which also catches two hard links with different
    // paths.
    if (a.device_inode && b.device_inode) {
        return *a.device_inode == *b.device_inode;
    }
    // The empty path of standard input must match nothing.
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
    std::optional<std::pair<std::string, FileIdentity>> earlier;
    for (const auto& [option, path] : outputs) {
        if (!*path) {
            continue;
        }
        const FileIdentity output = identity_of(**path);
        if (input && same_file(output, *input)) {
            return clash_text(option, **path, "the recording itself");
        }
        // The list starts with --json, so a clash between the two outputs is reported against
        // --html.
        if (earlier && same_file(output, earlier->second)) {
            return clash_text(option, **path, "the same file as " + earlier->first);
        }
        earlier.emplace(option, output);
    }
    return std::nullopt;
}
