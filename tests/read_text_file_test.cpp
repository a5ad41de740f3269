/*
 * Checks the size limit and the failure texts of read_text_file on ordinary files, devices and a
 * pipe, then two small text helpers, edit_distance and tag_problem. TempFile supplies files with
 * known bytes, and the rest runs through tables of cases.
 */
#include "common/read_text_file.hpp"
#include "common/text_checks.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace {

// A file of content under the temporary folder, removed at the end.
class TempFile {
public:
    explicit TempFile(const std::string& content)
    {
        // mkstemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/yux-text-file-XXXXXX";
        const int fd = ::mkstemp(name);
        EXPECT_GE(fd, 0);
        ::close(fd);
        path_ = name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // it, so the content can be read once the constructor returns.
        std::ofstream(path_, std::ios::binary) << content;
    }
    ~TempFile() { ::unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

TEST(TextFile, SizeLimit)
{
    // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9.
    const TempFile ten("0123456789");
    struct Case {
        std::string path;
        size_t max_bytes;
        bool read;
    } cases[] = {
        {ten.path(), 10, true},
        {ten.path(), 9, false},
        {ten.path(), 0, false},
        // A device that never ends stops at the limit too.
        {"/dev/zero", 1000, false},
        {"/dev/null", 0, true},
    };
    for (const auto& c : cases) {
        auto text = read_text_file(c.path, c.max_bytes);
        EXPECT_EQ(text.has_value(), c.read) << c.path << " " << c.max_bytes;
        if (!text) {
            EXPECT_EQ(text.error().kind, TextFileError::Kind::too_large) << c.path;
        }
    }
    EXPECT_EQ(*read_text_file(ten.path(), 10), "0123456789");
}

TEST(TextFile, PipeReadUpToTheLimit)
{
    // The same 100 bytes are read once exactly at the limit and once with the limit one byte
    // short.
    for (const size_t max_bytes : {size_t{100}, size_t{99}}) {
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        const std::string content(100, '7');
        // 100 bytes fit into the pipe's buffer, so this write returns although nobody reads yet.
        // The write end is closed before the read, as the reader would otherwise wait for more
        // instead of seeing the end.
        ASSERT_EQ(::write(ends[1], content.data(), content.size()), 100);
        ::close(ends[1]);
        auto text = read_text_file("/dev/fd/" + std::to_string(ends[0]), max_bytes);
        ::close(ends[0]);
        if (max_bytes == 100) {
            ASSERT_TRUE(text.has_value());
            EXPECT_EQ(*text, content);
        } else {
            ASSERT_FALSE(text.has_value());
            EXPECT_EQ(text.error().kind, TextFileError::Kind::too_large);
        }
    }
}

TEST(TextFile, FailureTexts)
{
    // In UTF-8 the byte e9 opens a three-byte sequence, and the line feed after it cannot continue
    // one.
    const TempFile latin1("caf\xe9\n");
    struct Case {
        std::string path;
        std::string text;
    } cases[] = {
        {"/nonexistent/sizes.txt", "No such file or directory (os error 2)"},
        {latin1.path(), "stream did not contain valid UTF-8"},
        {"/dev/zero", "it holds more than 64 MiB (67108864 bytes), the most a frame size table or script may hold"},
    };
    for (const auto& c : cases) {
        // No limit is passed, so the /dev/zero row also pins the default: 64 × 1024 × 1024 =
        // 67108864 bytes.
        auto text = read_text_file(c.path);
        ASSERT_FALSE(text.has_value()) << c.path;
        EXPECT_EQ(text_file_failure_text(text.error()), c.text);
    }
    EXPECT_EQ(text_file_failure_text({TextFileError::Kind::too_large, ""}, 1000),
              "it holds more than 1000 bytes, the most a frame size table or script may hold");
}

TEST(EditDistance, WorkedCases)
{
    // Swapping two neighbours costs one edit, but a swapped pair may not be edited again. So "ca"
    // to "abc" costs 3, where swapping to "ac" and then inserting b would cost 2.
    struct Case {
        const char* a;
        const char* b;
        size_t distance;
    } cases[] = {
        {"", "", 0},         {"", "abc", 3},          {"fps", "fps", 0},        {"--fp", "--fps", 1},
        {"recevier", "receiver", 1},  // two neighbours swapped
        {"--fsp", "--fps", 1},        {"sender", "snder", 1},     {"kitten", "sitting", 3},
        {"--bogus", "--help", 5},     {"ca", "abc", 3},           // no edit of a swapped pair
    };
    for (const auto& c : cases) {
        EXPECT_EQ(edit_distance(c.a, c.b), c.distance) << c.a << " " << c.b;
        // The distance must not depend on which text comes first.
        EXPECT_EQ(edit_distance(c.b, c.a), c.distance) << c.b << " " << c.a;
    }
}

TEST(TagProblem, OnlyLineBreaksAreRefused)
{
    // Commas, tabs, quotes and other control bytes are allowed in a tag.
    for (const char* tag : {"", "lab1,", "a\tb", "\xc3\xa9", "x\x01y", "a\"b"}) {
        EXPECT_FALSE(tag_problem(tag).has_value()) << tag;
    }
    for (const char* tag : {"\n", "a\nb", "a\r", "\r\n"}) {
        EXPECT_TRUE(tag_problem(tag).has_value()) << tag;
    }
}
